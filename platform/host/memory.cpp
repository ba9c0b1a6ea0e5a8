/*
 * Backs Win32 local memory with the C heap, so LocalFree can release LocalAlloc's blocks.
 */
#include <cstdlib>

#include "host/win32_host.h"

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  // Zero bytes are requested as one, so null means failure.
  void* memory = (flags & LMEM_ZEROINIT) != 0 ? std::calloc(1, bytes == 0 ? 1 : bytes)
                                              : std::malloc(bytes == 0 ? 1 : bytes);
  if (memory == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return memory;
}

HLOCAL LocalFree(HLOCAL memory) {
  std::free(memory);
  return nullptr;
}

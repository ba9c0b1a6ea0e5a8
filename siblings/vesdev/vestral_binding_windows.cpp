// Windows: VESTRAL.DLL as the process has it loaded, else from this library's own folder by its
// full path; never from the current directory or the search path.
#include "vestral_binding.h"

#include <windows.h>

#include <cstring>

namespace {

constexpr char kVestral[] = "VESTRAL.DLL";

}  // namespace

void* OpenVestral() {
  HMODULE loaded = nullptr;
  if (GetModuleHandleExA(0, kVestral, &loaded) != 0) return loaded;
  HMODULE self = nullptr;
  if (GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCSTR>(&OpenVestral), &self) == 0) {
    return nullptr;
  }
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(self, path, sizeof path);
  if (length == 0 || length >= sizeof path) return nullptr;
  std::size_t folder = length;
  while (folder > 0 && path[folder - 1] != '\\' && path[folder - 1] != '/') --folder;
  if (folder == 0 || folder + sizeof kVestral > sizeof path) return nullptr;
  std::memcpy(path + folder, kVestral, sizeof kVestral);
  return LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

VestralSymbol FindInVestral(void* library, const char* name) {
  return reinterpret_cast<VestralSymbol>(GetProcAddress(static_cast<HMODULE>(library), name));
}

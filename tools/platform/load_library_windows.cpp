// Windows: VESTRAL.DLL and VESDEV.DLL from the tool's own folder, by their full paths, so that
// no other folder (the current one least of all) is searched for them.
#include "platform/load_library.h"

#include <windows.h>

#include "device_library.h"
#include "vestral_library.h"

const char* Library::FileName() { return "VESTRAL.DLL"; }
const char* DeviceLibrary::FileName() { return "VESDEV.DLL"; }

void* OpenToolLibrary(const char* name, std::string& error) {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string file = name;
  if (length > 0 && length < sizeof path) {
    std::string folder(path, length);
    const std::size_t slash = folder.find_last_of("\\/");
    if (slash != std::string::npos) file = folder.substr(0, slash + 1) + name;
  }
  void* handle =
      reinterpret_cast<void*>(LoadLibraryExA(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
  if (handle == nullptr) {
    error = "cannot load " + file + " (error " + std::to_string(GetLastError()) + ")";
  }
  return handle;
}

LibrarySymbol FindInLibrary(void* handle, const char* name) {
  return reinterpret_cast<LibrarySymbol>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

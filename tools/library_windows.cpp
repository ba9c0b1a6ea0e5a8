// Windows: VESTRAL.DLL from the tool's own folder, by its full path, so that no other folder
// (the current one least of all) is searched for it.
#include <windows.h>

#include "library.h"

const char* Library::FileName() { return "VESTRAL.DLL"; }

bool Library::Open(std::string& error) {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string file = FileName();
  if (length > 0 && length < sizeof path) {
    std::string folder(path, length);
    const std::size_t slash = folder.find_last_of("\\/");
    if (slash != std::string::npos) file = folder.substr(0, slash + 1) + FileName();
  }
  handle_ =
      reinterpret_cast<void*>(LoadLibraryExA(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
  if (handle_ == nullptr) {
    error = "cannot load " + file + " (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  return true;
}

Library::Symbol Library::Find(const char* name) {
  return reinterpret_cast<Symbol>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

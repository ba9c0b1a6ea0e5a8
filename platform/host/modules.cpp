#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "host/win32_host.h"

namespace {

// The sibling library is loaded from beside this library (or from the path the environment
// names), never by a search that would take a file planted in the working directory.
std::string SiblingPath() {
  if (const char* configured = std::getenv("VESTRAL_HOST_VESFIL")) return configured;
  Dl_info self = {};
  if (::dladdr(reinterpret_cast<void*>(&SiblingPath), &self) != 0 && self.dli_fname != nullptr) {
    std::string directory(self.dli_fname);
    const std::size_t slash = directory.rfind('/');
    directory = slash == std::string::npos ? "." : directory.substr(0, slash);
    return directory + "/libvesfil.so";
  }
  return "libvesfil.so";
}

}  // namespace

HMODULE LoadLibraryA(LPCSTR fileName) {
  if (fileName == nullptr || ::strcasecmp(fileName, "VESFIL.DLL") != 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  void* module = ::dlopen(SiblingPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) SetLastError(ERROR_MOD_NOT_FOUND);
  return static_cast<HMODULE>(module);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  if (module == nullptr || procName == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* symbol = ::dlsym(module, procName);
  if (symbol == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) { return module != nullptr && ::dlclose(module) == 0; }

// Modules: the host's shared objects under the Win32 names the library asks for. The one module
// the library loads, "VESFIL.DLL", is the host's libvesfil.so.
#include <dlfcn.h>
#include <link.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "host/win32_host.h"

namespace {

constexpr char kSiblingName[] = "VESFIL.DLL";
constexpr char kSiblingFile[] = "libvesfil.so";

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}
std::string BaseNameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ExecutablePath() {
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return std::string();
  return std::string(path, static_cast<std::size_t>(length));
}

HMODULE Open(const std::string& path) {
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  return static_cast<HMODULE>(module);
}

}  // namespace

HMODULE LoadLibraryExA(LPCSTR fileName, HANDLE /*file*/, DWORD flags) {
  if (fileName == nullptr || ::strcasecmp(BaseNameOf(fileName).c_str(), kSiblingName) != 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  HMODULE module = nullptr;
  const std::string directory = DirectoryOf(fileName);
  if (!directory.empty()) {
    module = Open(directory + "/" + kSiblingFile);
  } else if (const char* configured = std::getenv("VESTRAL_HOST_VESFIL")) {
    module = Open(configured);
  } else {
    // Without a search flag a bare name takes the standard search, as on Windows: the
    // application's folder, the system's, and then the working directory.
    const bool standard =
        (flags & (LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32)) == 0;
    if (standard || (flags & LOAD_LIBRARY_SEARCH_APPLICATION_DIR) != 0) {
      const std::string application = DirectoryOf(ExecutablePath());
      if (!application.empty()) module = Open(application + "/" + kSiblingFile);
    }
    // The system's own search (the loader's cache and library folders), which never looks in
    // the working directory.
    if (module == nullptr && (standard || (flags & LOAD_LIBRARY_SEARCH_SYSTEM32) != 0)) {
      module = Open(kSiblingFile);
    }
    if (module == nullptr && standard) {
      char working[4096];
      if (::getcwd(working, sizeof working) != nullptr) {
        module = Open(std::string(working) + "/" + kSiblingFile);
      }
    }
  }
  if (module == nullptr) SetLastError(ERROR_MOD_NOT_FOUND);
  return module;
}

BOOL GetModuleHandleExA(DWORD flags, LPCSTR name, HMODULE* module) {
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *module = nullptr;
  Dl_info info = {};
  if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) == 0 ||
      ::dladdr(static_cast<const void*>(name), &info) == 0 || info.dli_fname == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  // The main program is known to the loader by an empty name: its handle is that of dlopen(0).
  void* handle = ::dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) handle = ::dlopen(nullptr, RTLD_LAZY);
  if (handle == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  if ((flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) != 0) ::dlclose(handle);
  *module = static_cast<HMODULE>(handle);
  return TRUE;
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
  std::string path;
  link_map* map = nullptr;
  if (module != nullptr && ::dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr &&
      map->l_name != nullptr) {
    path = map->l_name;
  }
  if (path.empty()) path = ExecutablePath();
  if (fileName == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // As on Windows: a name that does not fit is cut, ended with a NUL, and the whole size
  // returned.
  if (path.size() >= size) {
    std::memcpy(fileName, path.data(), size - 1);
    fileName[size - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(fileName, path.c_str(), path.size() + 1);
  return static_cast<DWORD>(path.size());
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

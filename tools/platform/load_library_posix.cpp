// The Linux port: libvestral.so and libvesdev.so by their sonames, from the library folder beside
// the tool's own folder (../lib where it is installed, the build folder's top in a build tree) or
// from that folder itself, else wherever the dynamic loader finds it. The path is worked out here,
// not left to a run path: a dlopen made through a sanitizer's interceptor does not see the tool's
// run path.
#include "platform/load_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include "device_library.h"
#include "vestral_library.h"

namespace {

std::string ToolFolder() {
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  const std::string tool(path, static_cast<std::size_t>(length));
  const std::size_t slash = tool.rfind('/');
  return slash == std::string::npos ? std::string() : tool.substr(0, slash);
}

}  // namespace

const char* Library::FileName() { return VESTRAL_LIBRARY_FILE; }
const char* DeviceLibrary::FileName() { return VESDEV_LIBRARY_FILE; }

void* OpenToolLibrary(const char* file, std::string& error) {
  const std::string folder = ToolFolder();
  if (!folder.empty()) {
    for (const char* beside : {"/../" VESTRAL_INSTALLED_LIBDIR "/", "/../", "/"}) {
      const std::string path = folder + beside + file;
      if (::access(path.c_str(), F_OK) != 0) continue;
      if (void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
      error = std::string("cannot load ") + path + ": " + ::dlerror();
      return nullptr;
    }
  }
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    error = std::string("cannot load ") + file +
            (why != nullptr ? ": " + std::string(why) : std::string());
  }
  return handle;
}

LibrarySymbol FindInLibrary(void* handle, const char* name) {
  return reinterpret_cast<LibrarySymbol>(::dlsym(handle, name));
}

// Linux: libvestral.so of this major version, already in the process or from this library's
// own folder by its full path.
#include "vestral_binding.h"

#include <dlfcn.h>

#include <string>

void* OpenVestral() {
  if (void* loaded = ::dlopen(VESDEV_VESTRAL_FILE, RTLD_NOW | RTLD_NOLOAD)) return loaded;
  Dl_info self = {};
  if (::dladdr(reinterpret_cast<void*>(&OpenVestral), &self) == 0 || self.dli_fname == nullptr) {
    return nullptr;
  }
  const std::string path = self.dli_fname;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return nullptr;
  return ::dlopen((path.substr(0, slash + 1) + VESDEV_VESTRAL_FILE).c_str(), RTLD_NOW | RTLD_LOCAL);
}

VestralSymbol FindInVestral(void* library, const char* name) {
  return reinterpret_cast<VestralSymbol>(::dlsym(library, name));
}

// Linux: libvestral.so of this major version, already in the process or from this library's
// own folder by its full path.
#include "vestral_binding.h"

#include <dlfcn.h>

#include <string>

namespace {

// Finds the library, then fills the caller's table export by export; the handle stays open, so the
// pointers remain valid.
void* Open() {
  // RTLD_NOLOAD loads nothing: it gives a handle only if the library is already in the process.
  if (void* loaded = ::dlopen(VESDEV_VESTRAL_FILE, RTLD_NOW | RTLD_NOLOAD)) return loaded;
  Dl_info self = {};
  if (::dladdr(reinterpret_cast<void*>(&BindVestral), &self) == 0 || self.dli_fname == nullptr) {
    return nullptr;
  }
  const std::string path = self.dli_fname;
  const std::size_t slash = path.rfind('/');
  // A bare file name would send dlopen to the search path.
  if (slash == std::string::npos) return nullptr;
  // The slash is kept: "/opt/a/x.so" gives the folder "/opt/a/".
  return ::dlopen((path.substr(0, slash + 1) + VESDEV_VESTRAL_FILE).c_str(), RTLD_NOW | RTLD_LOCAL);
}

template <class Function>
bool Find(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  return function != nullptr;
}

}  // namespace

bool BindVestral(VestralExports& exports) {
  void* library = Open();
  // Stops at the first missing export, leaving later fields unset, so the table counts only on
  // true.
  return library != nullptr && Find(library, "ZNTouchReset", exports.touchReset) &&
         Find(library, "ZNTouchBit", exports.touchBit) &&
         Find(library, "ZNTouchByte", exports.touchByte) &&
         Find(library, "ZNBlockIO", exports.blockIO) &&
         Find(library, "ZNMivelLevel", exports.level);
}

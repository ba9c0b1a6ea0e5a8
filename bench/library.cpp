#include "library.h"

#include <dlfcn.h>

#include <stdexcept>

namespace bench {
namespace {

template <class Function>
void Find(void* handle, const char* name, Function& into) {
  into = reinterpret_cast<Function>(::dlsym(handle, name));
  if (into == nullptr) throw std::runtime_error(std::string("the library has no ") + name);
}

}  // namespace

Library::Library(const std::string& path, const std::string& devicePath) {
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw std::runtime_error("cannot load " + path + ": " + ::dlerror());
  try {
#define VESTRAL_BENCH_FIND(name) Find(handle_, #name, name);
    VESTRAL_EXPORTS(VESTRAL_BENCH_FIND)
#undef VESTRAL_BENCH_FIND
    // It takes VESTRAL's exports from the process: the library loaded above.
    devices_ = ::dlopen(devicePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (devices_ == nullptr) {
      throw std::runtime_error("cannot load " + devicePath + ": " + ::dlerror());
    }
#define VESTRAL_BENCH_FIND(name) Find(devices_, #name, name);
    VESDEV_EXPORTS(VESTRAL_BENCH_FIND)
#undef VESTRAL_BENCH_FIND
  } catch (...) {
    if (devices_ != nullptr) ::dlclose(devices_);
    ::dlclose(handle_);
    throw;
  }
}

Library::~Library() {
  ::dlclose(devices_);
  ::dlclose(handle_);
}

}  // namespace bench

// The Linux port: libvestral.so by its soname, found as the dynamic loader finds any library
// (the tool's run path points at its own lib folder, in the build tree or where it is installed).
#include <dlfcn.h>

#include "library.h"

const char* Library::FileName() { return VESTRAL_LIBRARY_FILE; }

bool Library::Open(std::string& error) {
  handle_ = ::dlopen(FileName(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = ::dlerror();
    error =
        std::string("cannot load ") + FileName() + (why != nullptr ? ": " + std::string(why) : "");
    return false;
  }
  return true;
}

Library::Symbol Library::Find(const char* name) {
  return reinterpret_cast<Symbol>(::dlsym(handle_, name));
}

void Library::Close() { ::dlclose(handle_); }

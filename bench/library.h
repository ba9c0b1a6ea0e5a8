// The library as a caller program has it: libvestral.so loaded with dlopen, its exports found
// by name, and after it libvesdev.so, the device layer over it. The benchmark measures the
// product as it ships, not a build of its own.
#pragma once

#include <string>

#include "vesdev.h"

namespace bench {

class Library {
 public:
  // Loads the library at `path`, then the device library at `devicePath`; throws
  // std::runtime_error when one of them or an export is missing.
  Library(const std::string& path, const std::string& devicePath);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Every export of both (vestral.h's VESTRAL_EXPORTS, vesdev.h's VESDEV_EXPORTS), by its name.
#define VESTRAL_BENCH_FIELD(name) decltype(&::name) name = nullptr;
  VESTRAL_EXPORTS(VESTRAL_BENCH_FIELD)
  VESDEV_EXPORTS(VESTRAL_BENCH_FIELD)
#undef VESTRAL_BENCH_FIELD

 private:
  void* handle_ = nullptr;
  void* devices_ = nullptr;
};

}  // namespace bench

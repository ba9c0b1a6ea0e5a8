// The library as a caller program has it: libvestral.so loaded with dlopen, its exports found
// by name. The benchmark measures the product as it ships, not a build of its own.
#pragma once

#include <string>

#include "vestral.h"

namespace bench {

class Library {
 public:
  // Loads the library at `path`; throws std::runtime_error when it or an export is missing.
  explicit Library(const std::string& path);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  decltype(&ZNExtendedStartSession) startSession = nullptr;
  decltype(&ZNEndSession) endSession = nullptr;
  decltype(&ZNSetup) setup = nullptr;
  decltype(&ZNClose) close = nullptr;
  decltype(&ZNMivelCom) mivelCom = nullptr;
  decltype(&ZNTouchReset) touchReset = nullptr;
  decltype(&ZNTouchBit) touchBit = nullptr;
  decltype(&ZNTouchByte) touchByte = nullptr;
  decltype(&ZNBlockIO) blockIO = nullptr;
  decltype(&ZNFirst) first = nullptr;
  decltype(&ZNNext) next = nullptr;

 private:
  void* handle_ = nullptr;
};

}  // namespace bench

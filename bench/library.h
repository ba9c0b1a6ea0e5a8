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
  decltype(&VesdevReadTemperatures) readTemperatures = nullptr;

 private:
  void* handle_ = nullptr;
  void* devices_ = nullptr;
};

}  // namespace bench

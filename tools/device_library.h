// VESDEV, the device layer (temperature sensors, memories, the table of families), as this tool
// uses it: loaded at run time from beside VESTRAL, once the first command that needs it asks.
// It uses the VESTRAL that the tool has loaded, so it must come second.
#pragma once

#include <string>

#include "vesdev.h"

class DeviceLibrary {
 public:
  DeviceLibrary() = default;
  DeviceLibrary(const DeviceLibrary&) = delete;
  DeviceLibrary& operator=(const DeviceLibrary&) = delete;

  // Loads the library the first time; later calls give the first one's outcome.
  bool Load(std::string& error);
  bool loaded() const { return loaded_; }
  // "libvesdev.so.N" or "VESDEV.DLL".
  static const char* FileName();

  // The family's record; kind VESDEV_KIND_UNKNOWN and an empty name when the library does not
  // know it or is not loaded.
  VesdevFamilyInfo Family(int code) const;

  // Every export of the library (vesdev.h's VESDEV_EXPORTS), by its name.
#define VESDEV_TOOL_FIELD(name) decltype(&::name) name = nullptr;
  VESDEV_EXPORTS(VESDEV_TOOL_FIELD)
#undef VESDEV_TOOL_FIELD

 private:
  bool tried_ = false;
  bool loaded_ = false;
  std::string error_;
};

// A device's status as vesdev.h's VESDEV_STATUSES has it: as JSON and the metrics name it
// ("crc_error"), and in words for a person ("crc error"); "unknown" for a status not in it.
const char* StatusKey(int status);
const char* StatusWords(int status);

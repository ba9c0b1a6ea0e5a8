#include "device_library.h"

#include "platform/load_library.h"

bool DeviceLibrary::Load(std::string& error) {
  if (!tried_) {
    tried_ = true;
    void* handle = OpenToolLibrary(FileName(), error_);
    bool complete = handle != nullptr;
#define VESDEV_TOOL_FIND(name)                                             \
  if (complete) {                                                          \
    name = reinterpret_cast<decltype(name)>(FindInLibrary(handle, #name)); \
    if (name == nullptr) {                                                 \
      error_ = std::string(FileName()) + " does not export " + #name;      \
      complete = false;                                                    \
    }                                                                      \
  }
    VESDEV_TOOL_EXPORTS(VESDEV_TOOL_FIND)
#undef VESDEV_TOOL_FIND
    loaded_ = complete;
  }
  if (!loaded_) error = error_;
  return loaded_;
}

VesdevFamilyInfo DeviceLibrary::Family(int code) const {
  VesdevFamilyInfo info{};
  if (loaded_ && VesdevFamily(code, &info) < 0) info = VesdevFamilyInfo{};
  info.name[sizeof info.name - 1] = '\0';
  return info;
}

const char* StatusName(int status) {
  switch (status) {
    case VESDEV_OK:
      return "ok";
    case VESDEV_CRC_ERROR:
      return "crc error";
    case VESDEV_NOT_CONVERTED:
      return "not converted";
    case VESDEV_ABSENT:
      return "absent";
    case VESDEV_BUS_ERROR:
      return "bus error";
    case VESDEV_VERIFY_FAILED:
      return "verify failed";
    case VESDEV_NOT_SUPPORTED:
      return "not supported";
    case VESDEV_SHORTED:
      return "shorted";
  }
  return "unknown";
}

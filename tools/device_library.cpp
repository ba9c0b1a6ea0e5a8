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
    VESDEV_EXPORTS(VESDEV_TOOL_FIND)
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

namespace {

struct StatusRow {
  int value;
  const char* key;
  const char* words;
};
#define VESDEV_STATUS_ROW(name, value, key, words) {value, key, words},
constexpr StatusRow kStatuses[] = {VESDEV_STATUSES(VESDEV_STATUS_ROW)};
#undef VESDEV_STATUS_ROW

const StatusRow* StatusOf(int status) {
  for (const StatusRow& row : kStatuses) {
    if (row.value == status) return &row;
  }
  return nullptr;
}

}  // namespace

const char* StatusKey(int status) {
  const StatusRow* row = StatusOf(status);
  return row != nullptr ? row->key : "unknown";
}

const char* StatusWords(int status) {
  const StatusRow* row = StatusOf(status);
  return row != nullptr ? row->words : "unknown";
}

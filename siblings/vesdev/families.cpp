// The table of families: what a device is, from its family code.
#include <cstring>
#include <iterator>

#include "device_exports.h"

namespace {

struct Family {
  std::int32_t code;
  std::int32_t kind;
  std::int32_t memoryBytes;
  std::int32_t pageBytes;
  const char* name;
};

// In order of their codes.
constexpr Family kFamilies[] = {
    {0x10, VESDEV_KIND_TEMPERATURE, 0, 0, "temperature sensor, half degrees and counts"},
    {0x1D, VESDEV_KIND_COUNTER, 512, 32, "RAM, 4 kbit, with two pulse counters"},
    {0x22, VESDEV_KIND_TEMPERATURE, 0, 0, "temperature sensor, 9 to 12 bits"},
    {0x23, VESDEV_KIND_MEMORY, 512, 32, "EEPROM, 4 kbit (16 pages of 32 bytes)"},
    {0x28, VESDEV_KIND_TEMPERATURE, 0, 0, "temperature sensor, 9 to 12 bits"},
    {0x29, VESDEV_KIND_SWITCH, 0, 0, "switch, 8 channels"},
    {0x2D, VESDEV_KIND_MEMORY, 128, 32, "EEPROM, 1 kbit (4 pages of 32 bytes)"},
    {0x3A, VESDEV_KIND_SWITCH, 0, 0, "switch, 2 channels"},
};

void Fill(const Family& family, VesdevFamilyInfo& info) {
  info = VesdevFamilyInfo{};
  info.family = family.code;
  info.kind = family.kind;
  info.memoryBytes = family.memoryBytes;
  info.pageBytes = family.pageBytes;
  std::strncpy(info.name, family.name, sizeof info.name - 1);
}

}  // namespace

static_assert(sizeof(VesdevFamilyInfo) == 64);

const VesdevFamilyInfo* FamilyOf(std::uint8_t code, VesdevFamilyInfo& info) {
  for (const Family& family : kFamilies) {
    if (family.code == code) {
      Fill(family, info);
      return &info;
    }
  }
  return nullptr;
}

extern "C" VESDEV_EXPORT std::int32_t VESDEV_CALL VesdevFamily(std::int32_t family,
                                                               VesdevFamilyInfo* info) {
  if (info == nullptr || family < 0 || family > 255) return VESDEV_BAD_ARGUMENT;
  if (FamilyOf(static_cast<std::uint8_t>(family), *info) != nullptr) return 1;
  *info = VesdevFamilyInfo{};
  info->family = family;
  return 0;
}

extern "C" VESDEV_EXPORT std::int32_t VESDEV_CALL VesdevFamilyAt(std::int32_t index,
                                                                 VesdevFamilyInfo* info) {
  if (info == nullptr || index < 0) return VESDEV_BAD_ARGUMENT;
  if (index >= static_cast<std::int32_t>(std::size(kFamilies))) return 0;
  Fill(kFamilies[index], *info);
  return 1;
}

// Counters: family 0x1D, whose pages 14 and 15 count the pulses on its inputs. A read memory
// with counter from a page's last byte gives that byte, the page's counter, four zero bytes and
// a CRC16 over the command and all of it: each part is checked.
#include <algorithm>

#include "device_bus.h"
#include "device_exports.h"

namespace {

constexpr std::uint8_t kReadWithCounter = 0xA5;
constexpr std::int32_t kPages = 16;
constexpr std::int32_t kPageBytes = 32;
// The page's last byte, the counter, the zero bytes, the CRC16.
constexpr std::size_t kAnswerBytes = 1 + 4 + 4 + 2;

// VESDEV_OK with the counter, VESDEV_ABSENT, VESDEV_CRC_ERROR, or a negative code.
std::int32_t ReadOnce(const DeviceBus& bus, Identity id, std::int32_t page, std::uint32_t& count) {
  const std::int32_t address = page * kPageBytes + kPageBytes - 1;
  const Bytes command = {kReadWithCounter, static_cast<std::uint8_t>(address),
                         static_cast<std::uint8_t>(address >> 8)};
  Bytes answer;
  const int status = bus.Exchange(id, command, kAnswerBytes, answer);
  if (status != VESDEV_OK) return status;
  Bytes checked = command;
  checked.insert(checked.end(), answer.begin(), answer.end() - 2);
  const auto crc = static_cast<std::uint16_t>(~VesdevCrc16(checked.data(), checked.size(), 0));
  const auto sent = static_cast<std::uint16_t>(answer[9] | answer[10] << 8);
  if (crc != sent ||
      !std::all_of(answer.begin() + 5, answer.begin() + 9, [](std::uint8_t b) { return b == 0; })) {
    return VESDEV_CRC_ERROR;
  }
  count = static_cast<std::uint32_t>(answer[1]) | static_cast<std::uint32_t>(answer[2]) << 8 |
          static_cast<std::uint32_t>(answer[3]) << 16 | static_cast<std::uint32_t>(answer[4]) << 24;
  return VESDEV_OK;
}

}  // namespace

extern "C" VESDEV_EXPORT std::int32_t VESDEV_CALL VesdevReadCounter(std::int32_t session,
                                                                    const std::uint8_t* id,
                                                                    std::int32_t page,
                                                                    std::uint32_t* count) {
  if (!IdentityValid(id) || count == nullptr || page < 0 || page >= kPages) {
    return VESDEV_BAD_ARGUMENT;
  }
  VesdevFamilyInfo info;
  if (FamilyOf(id[0], info) == nullptr || info.kind != VESDEV_KIND_COUNTER) {
    return VESDEV_NOT_SUPPORTED;
  }
  const VestralExports* vestral = Vestral();
  if (vestral == nullptr) return VESDEV_NO_LIBRARY;
  const DeviceBus bus{*vestral, session};
  std::uint32_t read = 0;
  std::int32_t status = ReadOnce(bus, id, page, read);
  if (status == VESDEV_CRC_ERROR) status = ReadOnce(bus, id, page, read);
  if (status == VESDEV_OK) *count = read;
  return status;
}

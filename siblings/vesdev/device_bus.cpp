#include "device_bus.h"

#include <algorithm>

#include "device_clock.h"

namespace {

constexpr std::int32_t kChangeNow = 0;
constexpr std::int32_t kAfterNextByte = 2;
constexpr std::int32_t kNormal = 0;
constexpr std::int32_t kStrongPullUp = 1;
constexpr std::uint8_t kSearch = 0xF0;

}  // namespace

bool IdentityValid(Identity id) { return id != nullptr && VesdevCrc8(id, 8) == 0 && id[0] != 0; }

int DeviceBus::Block(Bytes& bytes) const {
  const int result =
      vestral.ZNBlockIO(session, bytes.data(), static_cast<std::int32_t>(bytes.size()));
  if (result != kNoDevice) return result;
  // ZNBlockIO gives the same code for a reset that no device answered, for one that found the
  // bus shorted and for one that the adapter did not answer at all. A reset of its own tells
  // them apart: a silent adapter or a shorted bus is a failure of the call, not a bus without
  // devices.
  const int reset = vestral.ZNTouchReset(session);
  if (reset == VESTRAL_BUS_SHORTED) return VESDEV_BUS_SHORTED;
  return reset < 0 ? reset : kNoDevice;
}

Bytes DeviceBus::Select(Identity id) {
  Bytes bytes(9);
  bytes[0] = 0x55;
  std::copy(id, id + 8, bytes.begin() + 1);
  return bytes;
}

int DeviceBus::Exchange(Identity id, const Bytes& sent, std::size_t reads, Bytes& answer) const {
  Bytes bytes = Select(id);
  bytes.insert(bytes.end(), sent.begin(), sent.end());
  const std::size_t head = bytes.size();
  bytes.resize(head + reads, 0xFF);
  const int result = Block(bytes);
  if (result == kNoDevice) return VESDEV_ABSENT;
  if (result < 0) return result;
  answer.assign(bytes.begin() + static_cast<std::ptrdiff_t>(head), bytes.end());
  // Nothing but 1s: no device drove a single slot low.
  if (std::all_of(answer.begin(), answer.end(), [](std::uint8_t b) { return b == 0xFF; })) {
    return VESDEV_ABSENT;
  }
  return VESDEV_OK;
}

int DeviceBus::PoweredByte(std::uint8_t byte, std::uint32_t milliseconds) const {
  int result = vestral.ZNMivelLevel(session, 0, kStrongPullUp, kAfterNextByte);
  if (result < 0) return result;
  result = vestral.ZNTouchByte(session, byte);
  if (result < 0) return result;
  SleepMilliseconds(milliseconds);
  result = vestral.ZNMivelLevel(session, 0, kNormal, kChangeNow);
  return result < 0 ? result : 1;
}

int DeviceBus::ReadBit() const { return vestral.ZNTouchBit(session, 1); }

int DeviceBus::ReadByte() const { return vestral.ZNTouchByte(session, 0xFF); }

// The search, slot by slot in a block: for each identity bit a read slot of the bit, one of its
// complement, and a write of the identity's own bit, which every device that differs leaves at.
// The device is there when, at every bit, some device answered with the identity's value.
int DeviceBus::Present(Identity id) const {
  Bytes bytes(1 + 24, 0);
  bytes[0] = kSearch;
  for (int n = 0; n < 64; ++n) {
    const int bit = (id[n / 8] >> (n % 8)) & 1;
    for (int k = 0; k < 3; ++k) {
      const int slot = 3 * n + k;
      const int value = k < 2 ? 1 : bit;
      bytes[1 + static_cast<std::size_t>(slot / 8)] |=
          static_cast<std::uint8_t>(value << (slot % 8));
    }
  }
  const int result = Block(bytes);
  if (result == kNoDevice) return 0;
  if (result < 0) return result;
  for (int n = 0; n < 64; ++n) {
    const int bit = (id[n / 8] >> (n % 8)) & 1;
    const int slot = 3 * n + (bit == 1 ? 1 : 0);  // the slot that the device pulls low
    if (((bytes[1 + static_cast<std::size_t>(slot / 8)] >> (slot % 8)) & 1) != 0) return 0;
  }
  return 1;
}

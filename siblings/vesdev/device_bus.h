// The steps that the device functions are made of, over the bus exports of one session.
#pragma once

#include <cstdint>
#include <vector>

#include "device_exports.h"
#include "vestral_binding.h"

using Bytes = std::vector<std::uint8_t>;
using Identity = const std::uint8_t*;  // 8 bytes

// VESTRAL's result of a reset that nothing answered, through ZNBlockIO.
constexpr int kNoDevice = VESTRAL_NO_DEVICE_AT_RESET;

bool IdentityValid(Identity id);

// The failures after which the session can do nothing more in this call (on a shorted bus no
// device can answer).
inline bool Fatal(int result) {
  return result == VESTRAL_INVALID_SESSION || result == VESTRAL_PORT_NOT_SET_UP ||
         result == VESTRAL_NOT_SUPPORTED || result == VESDEV_BUS_SHORTED;
}

struct DeviceBus {
  const VestralExports& vestral;
  std::int32_t session;

  // A reset, then the bytes; they are replaced by what the bus answered. The result of
  // ZNBlockIO: the length, kNoDevice when no device answered the reset, VESDEV_BUS_SHORTED
  // when the bus is shorted, or another negative code (also for a reset that the adapter did
  // not answer).
  int Block(Bytes& bytes) const;
  // 0x55 and the identity.
  static Bytes Select(Identity id);
  // A reset, the device selected, the bytes `sent`, then `reads` read slots of bytes, whose
  // answer goes into `answer`: VESDEV_OK, VESDEV_ABSENT (nothing answered the reset, or the
  // device sent nothing but 1s), or a negative code.
  int Exchange(Identity id, const Bytes& sent, std::size_t reads, Bytes& answer) const;
  // The byte, then the strong pull-up for `milliseconds` with nothing else on the bus, then the
  // normal level again. 1, or the negative result of the call that failed.
  int PoweredByte(std::uint8_t byte, std::uint32_t milliseconds) const;
  // A read slot: 0 or 1, or a negative code.
  int ReadBit() const;
  // Eight read slots: the byte, or a negative code.
  int ReadByte() const;
  // Whether the device answers a search for its identity alone: 1 yes, 0 no (also when nothing
  // answers the reset), or a negative code.
  int Present(Identity id) const;
};

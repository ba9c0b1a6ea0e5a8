// Addressable switches: family 0x3A (two channels) and 0x29 (eight). Every answer is checked as
// the switch gives it: a complement, a CRC16, the 0xAA that confirms a write; and a write is
// read back before it counts as done.
#include <algorithm>
#include <cstring>

#include "device_bus.h"
#include "device_exports.h"

namespace {

constexpr std::uint8_t kAccessRead = 0xF5;
constexpr std::uint8_t kAccessWrite = 0x5A;
constexpr std::uint8_t kReadRegisters = 0xF0;
constexpr std::uint8_t kResetActivity = 0xC3;
constexpr std::uint8_t kConfirmed = 0xAA;
// The 0x29's registers, 0x88 to 0x8F: pins, output latches, activity latches, search mask,
// search polarity, control and status, two reserved.
constexpr std::uint16_t kRegisters = 0x88;
constexpr std::size_t kRegisterBytes = 8;
// A channel-access read sends a CRC16 after every 32 samples.
constexpr std::int32_t kSampleRun = 32;
constexpr std::int32_t kMostSamples = 1024;

bool TwoChannels(Identity id) { return id[0] == 0x3A; }

std::int32_t Check(Identity id) {
  if (!IdentityValid(id)) return VESDEV_BAD_ARGUMENT;
  VesdevFamilyInfo info;
  if (FamilyOf(id[0], info) == nullptr || info.kind != VESDEV_KIND_SWITCH) {
    return VESDEV_NOT_SUPPORTED;
  }
  return 0;
}

// The complement of the CRC16 that ends `bytes`, least significant byte first, holds.
bool CrcHolds(const std::uint8_t* bytes, std::size_t length, std::uint16_t start = 0) {
  if (length < 2) return false;
  const std::uint16_t crc = VesdevCrc16(bytes, length - 2, start);
  const auto sent = static_cast<std::uint16_t>(bytes[length - 2] | bytes[length - 1] << 8);
  return static_cast<std::uint16_t>(~crc) == sent;
}

// A 0x3A's PIO byte: the high nibble is the low one's complement.
bool ComplementHolds(std::uint8_t byte) { return (byte >> 4) == (~byte & 0x0F); }

// The pins (bit 0 and 1) and latches of a 0x3A's PIO byte: channel 0 in bits 0 (pin) and 1
// (latch), channel 1 in bits 2 and 3.
std::uint8_t PinsOf(std::uint8_t pio) {
  return static_cast<std::uint8_t>((pio & 1) | ((pio >> 1) & 2));
}
std::uint8_t LatchesOf(std::uint8_t pio) {
  return static_cast<std::uint8_t>(((pio >> 1) & 1) | ((pio >> 2) & 2));
}

void FillTwoChannels(std::uint8_t pio, VesdevSwitch& state) {
  state = VesdevSwitch{};
  state.channels = 2;
  state.pins = PinsOf(pio);
  state.latches = LatchesOf(pio);
  state.on = static_cast<std::uint8_t>(~state.latches & 3);
}

// One try of reading the state: VESDEV_OK, VESDEV_ABSENT, VESDEV_CRC_ERROR (its check failed),
// or a negative code.
std::int32_t ReadOnce(const DeviceBus& bus, Identity id, VesdevSwitch& state) {
  Bytes answer;
  if (TwoChannels(id)) {
    const int status = bus.Exchange(id, {kAccessRead}, 1, answer);
    if (status != VESDEV_OK) return status;
    if (!ComplementHolds(answer[0])) return VESDEV_CRC_ERROR;
    FillTwoChannels(answer[0], state);
    return VESDEV_OK;
  }
  const Bytes command = {kReadRegisters, static_cast<std::uint8_t>(kRegisters),
                         static_cast<std::uint8_t>(kRegisters >> 8)};
  const int status = bus.Exchange(id, command, kRegisterBytes + 2, answer);
  if (status != VESDEV_OK) return status;
  Bytes checked = command;
  checked.insert(checked.end(), answer.begin(), answer.end());
  if (!CrcHolds(checked.data(), checked.size())) return VESDEV_CRC_ERROR;
  state = VesdevSwitch{};
  state.channels = 8;
  state.pins = answer[0];
  state.latches = answer[1];
  state.on = static_cast<std::uint8_t>(~answer[1]);
  state.activity = answer[2];
  state.searchMask = answer[3];
  state.searchPolarity = answer[4];
  state.status = answer[5];
  return VESDEV_OK;
}

std::int32_t ReadState(const DeviceBus& bus, Identity id, VesdevSwitch& state) {
  const std::int32_t status = ReadOnce(bus, id, state);
  return status == VESDEV_CRC_ERROR ? ReadOnce(bus, id, state) : status;
}

// The write of the latches and its confirmation: VESDEV_OK, VESDEV_VERIFY_FAILED (the switch
// did not confirm it: a wrong complement heard, or the write refused), VESDEV_ABSENT, or a
// negative code.
std::int32_t WriteLatches(const DeviceBus& bus, Identity id, std::uint8_t latches,
                          std::uint8_t turnedOn) {
  const std::uint8_t written =
      TwoChannels(id) ? static_cast<std::uint8_t>(0xFC | latches) : latches;
  Bytes answer;
  const int status =
      bus.Exchange(id, {kAccessWrite, written, static_cast<std::uint8_t>(~written)}, 2, answer);
  if (status == VESDEV_ABSENT) return VESDEV_VERIFY_FAILED;  // it sent 1s: no confirmation
  if (status != VESDEV_OK) return status;
  if (answer[0] != kConfirmed) return VESDEV_VERIFY_FAILED;
  // The pins that the switch gives after its confirmation: the channel turned on pulls its pin
  // low.
  std::uint8_t pins = answer[1];
  if (TwoChannels(id)) {
    if (!ComplementHolds(answer[1]) || LatchesOf(answer[1]) != latches) {
      return VESDEV_VERIFY_FAILED;
    }
    pins = PinsOf(answer[1]);
  }
  return (pins & turnedOn) == 0 ? VESDEV_OK : VESDEV_VERIFY_FAILED;
}

// Samples in runs of 32, each with its CRC16 (the first over the command as well).
std::int32_t SampleEight(const DeviceBus& bus, Identity id, std::uint8_t* pins,
                         std::int32_t count) {
  const std::int32_t runs = (count + kSampleRun - 1) / kSampleRun;
  Bytes answer;
  const int status =
      bus.Exchange(id, {kAccessRead}, static_cast<std::size_t>(runs) * (kSampleRun + 2), answer);
  if (status != VESDEV_OK) return status;
  Bytes first = {kAccessRead};
  first.insert(first.end(), answer.begin(), answer.begin() + kSampleRun + 2);
  if (!CrcHolds(first.data(), first.size())) return VESDEV_CRC_ERROR;
  for (std::int32_t run = 1; run < runs; ++run) {
    if (!CrcHolds(answer.data() + run * (kSampleRun + 2), kSampleRun + 2)) {
      return VESDEV_CRC_ERROR;
    }
  }
  for (std::int32_t i = 0; i < count; ++i) {
    const auto run = static_cast<std::size_t>(i / kSampleRun);
    pins[i] = answer[run * (kSampleRun + 2) + static_cast<std::size_t>(i % kSampleRun)];
  }
  return VESDEV_OK;
}

std::int32_t SampleTwo(const DeviceBus& bus, Identity id, std::uint8_t* pins, std::int32_t count) {
  Bytes answer;
  const int status = bus.Exchange(id, {kAccessRead}, static_cast<std::size_t>(count), answer);
  if (status != VESDEV_OK) return status;
  if (!std::all_of(answer.begin(), answer.end(), ComplementHolds)) return VESDEV_CRC_ERROR;
  std::transform(answer.begin(), answer.end(), pins, PinsOf);
  return VESDEV_OK;
}

}  // namespace

static_assert(sizeof(VesdevSwitch) == 16);

extern "C" VESDEV_EXPORT std::int32_t VESDEV_CALL VesdevReadSwitch(std::int32_t session,
                                                                   const std::uint8_t* id,
                                                                   VesdevSwitch* state) {
  if (state == nullptr) return VESDEV_BAD_ARGUMENT;
  if (const std::int32_t checked = Check(id); checked != 0) return checked;
  const VestralExports* vestral = Vestral();
  if (vestral == nullptr) return VESDEV_NO_LIBRARY;
  VesdevSwitch read{};
  const std::int32_t status = ReadState(DeviceBus{*vestral, session}, id, read);
  if (status == VESDEV_OK) *state = read;
  return status;
}

extern "C" VESDEV_EXPORT std::int32_t VESDEV_CALL VesdevSetSwitch(std::int32_t session,
                                                                  const std::uint8_t* id,
                                                                  std::int32_t channel,
                                                                  std::int32_t on,
                                                                  VesdevSwitch* state) {
  if (const std::int32_t checked = Check(id); checked != 0) return checked;
  const std::int32_t channels = TwoChannels(id) ? 2 : 8;
  if (channel < 0 || channel >= channels || (on != 0 && on != 1)) return VESDEV_BAD_ARGUMENT;
  const VestralExports* vestral = Vestral();
  if (vestral == nullptr) return VESDEV_NO_LIBRARY;
  const DeviceBus bus{*vestral, session};

  VesdevSwitch before{};
  std::int32_t status = ReadState(bus, id, before);
  if (status != VESDEV_OK) return status;
  const auto bit = static_cast<std::uint8_t>(1u << channel);
  const auto latches =
      static_cast<std::uint8_t>(on != 0 ? before.latches & ~bit : before.latches | bit);
  const std::uint8_t turnedOn = on != 0 ? bit : 0;
  status = WriteLatches(bus, id, latches, turnedOn);
  if (status < 0 || status == VESDEV_ABSENT) return status;
  const std::int32_t written = status;

  // Read back: the latches as written, and the channel turned on pulling its pin low.
  VesdevSwitch after{};
  status = ReadState(bus, id, after);
  if (status != VESDEV_OK) return status;
  if (state != nullptr) *state = after;
  if (written != VESDEV_OK || after.latches != latches || (after.pins & turnedOn) != 0) {
    return VESDEV_VERIFY_FAILED;
  }
  return VESDEV_OK;
}

extern "C" VESDEV_EXPORT std::int32_t VESDEV_CALL VesdevSampleSwitch(std::int32_t session,
                                                                     const std::uint8_t* id,
                                                                     std::uint8_t* pins,
                                                                     std::int32_t count) {
  if (pins == nullptr || count < 1 || count > kMostSamples) return VESDEV_BAD_ARGUMENT;
  if (const std::int32_t checked = Check(id); checked != 0) return checked;
  const VestralExports* vestral = Vestral();
  if (vestral == nullptr) return VESDEV_NO_LIBRARY;
  const DeviceBus bus{*vestral, session};
  const auto sample = TwoChannels(id) ? SampleTwo : SampleEight;
  const std::int32_t status = sample(bus, id, pins, count);
  return status == VESDEV_CRC_ERROR ? sample(bus, id, pins, count) : status;
}

extern "C" VESDEV_EXPORT std::int32_t VESDEV_CALL VesdevResetActivity(std::int32_t session,
                                                                      const std::uint8_t* id) {
  if (const std::int32_t checked = Check(id); checked != 0) return checked;
  if (TwoChannels(id)) return VESDEV_NOT_SUPPORTED;
  const VestralExports* vestral = Vestral();
  if (vestral == nullptr) return VESDEV_NO_LIBRARY;
  Bytes answer;
  const int status = DeviceBus{*vestral, session}.Exchange(id, {kResetActivity}, 1, answer);
  if (status == VESDEV_ABSENT) return VESDEV_VERIFY_FAILED;
  if (status != VESDEV_OK) return status;
  return answer[0] == kConfirmed ? VESDEV_OK : VESDEV_VERIFY_FAILED;
}

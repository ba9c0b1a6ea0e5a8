// Memories: reads checked by the device's presence and by a second read; writes through the
// scratchpad in the parts the device copies (0x2D: whole 8-byte rows, 0x23: runs within a
// 32-byte page), each read back before it is copied and its copy confirmed, and all the rows
// written read back last.
#include <algorithm>
#include <cstring>
#include <vector>

#include "device_bus.h"
#include "device_exports.h"

namespace {

constexpr std::uint8_t kReadMemory = 0xF0;
constexpr std::uint8_t kWriteScratchpad = 0x0F;
constexpr std::uint8_t kReadScratchpad = 0xAA;
constexpr std::uint8_t kCopyScratchpad = 0x55;
// Once a copy is done the memory answers read slots with 0 and 1 in turn.
constexpr int kCopyConfirmed = 0xAA;
// A copy takes up to 10 ms; the pull-up stays a little longer.
constexpr std::uint32_t kCopyMs = 11;

// What one copy of the family's scratchpad takes: at most `bytes`, within one part of that
// size; with `wholeRows`, only the whole part, written from its start.
struct Scratchpad {
  std::int32_t bytes;
  bool wholeRows;
};

Scratchpad ScratchpadOf(std::uint8_t family) {
  return family == 0x2D ? Scratchpad{8, true} : Scratchpad{32, false};
}

// The checks every memory call makes: a status or code to give back, or 0 to go on (with the
// memory's size).
std::int32_t Check(const std::uint8_t* id, std::int32_t address, const void* buffer,
                   std::int32_t length, std::int32_t& size) {
  if (!IdentityValid(id) || address < 0 || length < 0 || (length > 0 && buffer == nullptr)) {
    return VESDEV_BAD_ARGUMENT;
  }
  VesdevFamilyInfo info;
  if (FamilyOf(id[0], info) == nullptr || info.kind != VESDEV_KIND_MEMORY) {
    return VESDEV_NOT_SUPPORTED;
  }
  size = info.memoryBytes;
  if (address > size || length > size - address) return VESDEV_BAD_ARGUMENT;
  return 0;
}

Bytes Command(Identity id, std::uint8_t command, std::int32_t address) {
  Bytes bytes = DeviceBus::Select(id);
  bytes.insert(bytes.end(), {command, static_cast<std::uint8_t>(address),
                             static_cast<std::uint8_t>(address >> 8)});
  return bytes;
}

// One read of the memory: VESDEV_OK with the bytes in `into`, VESDEV_ABSENT, or a negative code.
std::int32_t ReadOnce(const DeviceBus& bus, Identity id, std::int32_t address, std::int32_t length,
                      Bytes& into) {
  Bytes bytes = Command(id, kReadMemory, address);
  const std::size_t head = bytes.size();
  bytes.resize(head + static_cast<std::size_t>(length), 0xFF);
  const int result = bus.Block(bytes);
  if (result == kNoDevice) return VESDEV_ABSENT;
  if (result < 0) return result;
  into.assign(bytes.begin() + static_cast<std::ptrdiff_t>(head), bytes.end());
  return VESDEV_OK;
}

// Two reads that agree (a third one settles a difference).
std::int32_t ReadAgreed(const DeviceBus& bus, Identity id, std::int32_t address,
                        std::int32_t length, Bytes& into) {
  Bytes first;
  Bytes second;
  std::int32_t status = ReadOnce(bus, id, address, length, first);
  if (status != VESDEV_OK) return status;
  status = ReadOnce(bus, id, address, length, second);
  if (status != VESDEV_OK) return status;
  if (first != second) {
    // The third read settles it: it must agree with one of the two.
    Bytes third;
    status = ReadOnce(bus, id, address, length, third);
    if (status != VESDEV_OK) return status;
    if (third != first && third != second) return VESDEV_VERIFY_FAILED;
    second = third;
  }
  into = std::move(second);
  return VESDEV_OK;
}

std::int32_t ReadChecked(const DeviceBus& bus, Identity id, std::int32_t address,
                         std::int32_t length, Bytes& into) {
  const int present = bus.Present(id);
  if (present < 0) return present;
  if (present == 0) return VESDEV_ABSENT;
  return ReadAgreed(bus, id, address, length, into);
}

// One part into the scratchpad and back: VESDEV_OK with its end-and-status byte,
// VESDEV_VERIFY_FAILED, VESDEV_ABSENT, or a negative code.
std::int32_t WritePart(const DeviceBus& bus, Identity id, std::int32_t address,
                       const std::uint8_t* data, std::int32_t length, std::uint8_t& endStatus) {
  Bytes bytes = Command(id, kWriteScratchpad, address);
  bytes.insert(bytes.end(), data, data + length);
  int result = bus.Block(bytes);
  if (result == kNoDevice) return VESDEV_ABSENT;
  if (result < 0) return result;
  Bytes back = DeviceBus::Select(id);
  back.push_back(kReadScratchpad);
  const std::size_t head = back.size();
  back.resize(head + 3 + static_cast<std::size_t>(length), 0xFF);
  result = bus.Block(back);
  if (result == kNoDevice) return VESDEV_ABSENT;
  if (result < 0) return result;
  const std::uint8_t* answer = back.data() + head;
  if (std::all_of(back.begin() + static_cast<std::ptrdiff_t>(head), back.end(),
                  [](std::uint8_t b) { return b == 0xFF; })) {
    return VESDEV_ABSENT;
  }
  if ((answer[0] | answer[1] << 8) != address || std::memcmp(answer + 3, data, length) != 0) {
    return VESDEV_VERIFY_FAILED;
  }
  endStatus = answer[2];
  return VESDEV_OK;
}

// The copy of the scratchpad, authorized by what it read back as, with the pull-up while the
// memory programs: 1 confirmed, 0 not (refused, or without the power for it), a status
// (VESDEV_ABSENT) or a negative code.
std::int32_t CopyPart(const DeviceBus& bus, Identity id, std::int32_t address,
                      std::uint8_t endStatus) {
  Bytes copy = Command(id, kCopyScratchpad, address);
  const int result = bus.Block(copy);
  if (result == kNoDevice) return VESDEV_ABSENT;
  if (result < 0) return result;
  const int powered = bus.PoweredByte(endStatus, kCopyMs);
  if (powered < 0) return powered;
  const int confirmation = bus.ReadByte();
  if (confirmation < 0) return confirmation;
  return confirmation == kCopyConfirmed ? 1 : 0;
}

}  // namespace

extern "C" VESDEV_EXPORT std::int32_t VESDEV_CALL VesdevReadMemory(std::int32_t session,
                                                                   const std::uint8_t* id,
                                                                   std::int32_t address,
                                                                   std::uint8_t* buffer,
                                                                   std::int32_t length) {
  std::int32_t size = 0;
  if (const std::int32_t checked = Check(id, address, buffer, length, size); checked != 0) {
    return checked;
  }
  if (length == 0) return VESDEV_OK;
  const VestralExports* vestral = Vestral();
  if (vestral == nullptr) return VESDEV_NO_LIBRARY;
  Bytes read;
  const std::int32_t status = ReadChecked(DeviceBus{*vestral, session}, id, address, length, read);
  if (status == VESDEV_OK) std::memcpy(buffer, read.data(), read.size());
  return status;
}

extern "C" VESDEV_EXPORT std::int32_t VESDEV_CALL
VesdevWriteMemoryReport(std::int32_t session, const std::uint8_t* id, std::int32_t address,
                        const std::uint8_t* data, std::int32_t length, VesdevWriteReport* report) {
  VesdevWriteReport outcome{};
  outcome.at = -1;
  const auto give = [&](std::int32_t status) {
    if (report != nullptr) *report = outcome;
    return status;
  };
  std::int32_t size = 0;
  if (const std::int32_t checked = Check(id, address, data, length, size); checked != 0) {
    return give(checked);
  }
  if (length == 0) return give(VESDEV_OK);
  const VestralExports* vestral = Vestral();
  if (vestral == nullptr) return give(VESDEV_NO_LIBRARY);
  const DeviceBus bus{*vestral, session};
  const Scratchpad scratchpad = ScratchpadOf(id[0]);

  // The image of what the rows written will hold: for whole rows, from the start of the first
  // to the end of the last, with what the rows at the ends hold besides.
  const std::int32_t end = address + length;
  const std::int32_t from = scratchpad.wholeRows ? address - address % scratchpad.bytes : address;
  const std::int32_t to = scratchpad.wholeRows
                              ? end + (scratchpad.bytes - end % scratchpad.bytes) % scratchpad.bytes
                              : end;
  Bytes image(static_cast<std::size_t>(to - from));
  if (scratchpad.wholeRows) {
    std::vector<std::int32_t> ends = {from};
    if (to - scratchpad.bytes != from) ends.push_back(to - scratchpad.bytes);
    for (const std::int32_t row : ends) {
      if (row >= address && row + scratchpad.bytes <= end) continue;  // covered whole
      Bytes kept;
      const std::int32_t status = ReadAgreed(bus, id, row, scratchpad.bytes, kept);
      if (status != VESDEV_OK) return give(status);
      std::copy(kept.begin(), kept.end(), image.begin() + (row - from));
    }
  }
  std::copy(data, data + length, image.begin() + (address - from));

  // Part by part; the first that does not go through ends the writing.
  for (std::int32_t at = from; at < to && outcome.stopped == VESDEV_STOPPED_NOWHERE;) {
    const std::int32_t part = std::min(scratchpad.bytes - at % scratchpad.bytes, to - at);
    const std::uint8_t* bytes = image.data() + (at - from);
    std::uint8_t endStatus = 0;
    std::int32_t status = WritePart(bus, id, at, bytes, part, endStatus);
    if (status == VESDEV_VERIFY_FAILED) status = WritePart(bus, id, at, bytes, part, endStatus);
    if (status == VESDEV_VERIFY_FAILED) {
      outcome.stopped = VESDEV_STOPPED_SCRATCHPAD;
      break;
    }
    if (status != VESDEV_OK) return give(status);
    status = CopyPart(bus, id, at, endStatus);
    if (status < 0 || status == VESDEV_ABSENT) return give(status);
    if (status == 0) outcome.stopped = VESDEV_STOPPED_COPY;
    at += part;
  }

  // What the memory holds now: all of it must be as asked, whatever stopped the writing.
  Bytes back;
  const std::int32_t status = ReadOnce(bus, id, from, to - from, back);
  if (status != VESDEV_OK) return give(status);
  const auto differs = std::mismatch(image.begin(), image.end(), back.begin());
  if (differs.first == image.end()) {
    outcome = VesdevWriteReport{};
    outcome.verified = length;
    outcome.at = -1;
    return give(VESDEV_OK);
  }
  if (outcome.stopped == VESDEV_STOPPED_NOWHERE) outcome.stopped = VESDEV_STOPPED_MEMORY;
  const auto first = static_cast<std::int32_t>(differs.first - image.begin());
  outcome.at = from + first;
  outcome.verified = std::clamp(outcome.at - address, 0, length);
  outcome.count = std::min<std::int32_t>(sizeof outcome.expected, to - outcome.at);
  std::copy_n(image.begin() + first, outcome.count, outcome.expected);
  std::copy_n(back.begin() + first, outcome.count, outcome.found);
  return give(VESDEV_VERIFY_FAILED);
}

extern "C" VESDEV_EXPORT std::int32_t VESDEV_CALL VesdevWriteMemory(std::int32_t session,
                                                                    const std::uint8_t* id,
                                                                    std::int32_t address,
                                                                    const std::uint8_t* data,
                                                                    std::int32_t length) {
  return VesdevWriteMemoryReport(session, id, address, data, length, nullptr);
}

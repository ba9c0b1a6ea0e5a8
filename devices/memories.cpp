// Memories: reads checked by the device's presence and by a second read, writes row by row of
// the 8-byte scratchpad, each read back before it is copied, the whole range read back last.
#include <algorithm>
#include <cstring>

#include "device_bus.h"
#include "exports.h"

namespace {

constexpr std::uint8_t kReadMemory = 0xF0;
constexpr std::uint8_t kWriteScratchpad = 0x0F;
constexpr std::uint8_t kReadScratchpad = 0xAA;
constexpr std::uint8_t kCopyScratchpad = 0x55;
constexpr int kRowBytes = 8;
// A copy takes up to 10 ms; the pull-up stays a little longer.
constexpr std::uint32_t kCopyMs = 11;

// The checks every memory call makes: a status or code to give back, or 0 to go on (with the
// memory's size).
std::int32_t Check(const std::uint8_t* id, std::int32_t address, const void* buffer,
                   std::int32_t length, std::int32_t& size) {
  // The id is validated before its first byte is used to look up the family. A null buffer is
  // accepted only with a length of zero.
  if (!IdentityValid(id) || address < 0 || length < 0 || (length > 0 && buffer == nullptr)) {
    return VESDEV_BAD_ARGUMENT;
  }
  VesdevFamilyInfo info;
  if (FamilyOf(id[0], info) == nullptr || info.kind != VESDEV_KIND_MEMORY) {
    return VESDEV_NOT_SUPPORTED;
  }
  size = info.memoryBytes;
  // Compares against the room left instead of adding address and length, which could overflow.
  // With a size of 128 and address 120, a length of 8 passes and 9 is refused; address 128 passes
  // only with length 0.
  if (address > size || length > size - address) return VESDEV_BAD_ARGUMENT;
  return 0;
}

// Starts a block with the selection of the device, then the command and the address, low byte
// first: 0x0123 goes out as 0x23, 0x01. Callers append their data or the room for an answer.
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
  // The 0xFF bytes hold the places of the answer: Block works in place, and what it leaves after
  // the head is the memory's content.
  bytes.resize(head + static_cast<std::size_t>(length), 0xFF);
  const int result = bus.Block(bytes);
  // No device is told apart from other failures before the general test, so callers see
  // VESDEV_ABSENT. `into` is left alone on any failure.
  if (result == kNoDevice) return VESDEV_ABSENT;
  if (result < 0) return result;
  into.assign(bytes.begin() + static_cast<std::ptrdiff_t>(head), bytes.end());
  return VESDEV_OK;
}

// Reads the range twice and accepts it when both agree, with a third read to break a tie. `into`
// changes only on success, so a caller never gets half-checked bytes.
std::int32_t ReadChecked(const DeviceBus& bus, Identity id, std::int32_t address,
                         std::int32_t length, Bytes& into) {
  // Presence has to be asked first: with nobody answering, two reads of all 0xFF would agree and
  // pass for data.
  const int present = bus.Present(id);
  if (present < 0) return present;
  if (present == 0) return VESDEV_ABSENT;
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
    // Whichever earlier read the third one matched, it holds the agreed bytes. Reads A, B, A give
    // A; A, B, C fail above.
    second = third;
  }
  into = std::move(second);
  return VESDEV_OK;
}

// One row into the scratchpad and back: VESDEV_OK with its end-and-status byte,
// VESDEV_VERIFY_FAILED, VESDEV_ABSENT, or a negative code.
std::int32_t WriteRow(const DeviceBus& bus, Identity id, std::int32_t address,
                      const std::uint8_t* data, std::int32_t length, std::uint8_t& endStatus) {
  // Fills only the scratchpad; the memory itself changes with the later copy, so a row that fails
  // here can be sent again.
  Bytes bytes = Command(id, kWriteScratchpad, address);
  bytes.insert(bytes.end(), data, data + length);
  int result = bus.Block(bytes);
  if (result == kNoDevice) return VESDEV_ABSENT;
  if (result < 0) return result;
  Bytes back = DeviceBus::Select(id);
  back.push_back(kReadScratchpad);
  const std::size_t head = back.size();
  // The answer has three bytes ahead of the data: the address, low then high, and the
  // end-and-status byte.
  back.resize(head + 3 + static_cast<std::size_t>(length), 0xFF);
  result = bus.Block(back);
  if (result == kNoDevice) return VESDEV_ABSENT;
  if (result < 0) return result;
  const std::uint8_t* answer = back.data() + head;
  // Nothing but 0xFF means that nobody answered. A row of 0xFF data is not mistaken for this at an
  // address such as 0x0010, because the address bytes come back as 0x10, 0x00.
  if (std::all_of(back.begin() + static_cast<std::ptrdiff_t>(head), back.end(),
                  [](std::uint8_t b) { return b == 0xFF; })) {
    return VESDEV_ABSENT;
  }
  // Both the address and the data must come back as sent, since the copy relies on the two
  // together.
  if ((answer[0] | answer[1] << 8) != address || std::memcmp(answer + 3, data, length) != 0) {
    return VESDEV_VERIFY_FAILED;
  }
  endStatus = answer[2];
  return VESDEV_OK;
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
  // An empty read succeeds once its arguments pass, without needing the library or the device.
  if (length == 0) return VESDEV_OK;
  const VestralExports* vestral = Vestral();
  if (vestral == nullptr) return VESDEV_NO_LIBRARY;
  Bytes read;
  const std::int32_t status = ReadChecked(DeviceBus{*vestral, session}, id, address, length, read);
  // The caller's buffer is written only after the checked read has succeeded.
  if (status == VESDEV_OK) std::memcpy(buffer, read.data(), read.size());
  return status;
}

// Writes row by row and stops at the first failure, so rows already copied keep their new content
// when an error comes back.
extern "C" VESDEV_EXPORT std::int32_t VESDEV_CALL VesdevWriteMemory(std::int32_t session,
                                                                    const std::uint8_t* id,
                                                                    std::int32_t address,
                                                                    const std::uint8_t* data,
                                                                    std::int32_t length) {
  std::int32_t size = 0;
  if (const std::int32_t checked = Check(id, address, data, length, size); checked != 0) {
    return checked;
  }
  if (length == 0) return VESDEV_OK;
  const VestralExports* vestral = Vestral();
  if (vestral == nullptr) return VESDEV_NO_LIBRARY;
  const DeviceBus bus{*vestral, session};
  for (std::int32_t at = address; at < address + length;) {
    // A row never crosses an 8-byte boundary. Ten bytes from address 5 go as 3 bytes at 5 and 7
    // bytes at 8.
    const std::int32_t row = std::min(kRowBytes - at % kRowBytes, address + length - at);
    const std::uint8_t* bytes = data + (at - address);
    std::uint8_t endStatus = 0;
    std::int32_t status = WriteRow(bus, id, at, bytes, row, endStatus);
    // One more try, and only for a mismatch; an absent device or a bus error ends the write at
    // once.
    if (status == VESDEV_VERIFY_FAILED) status = WriteRow(bus, id, at, bytes, row, endStatus);
    if (status != VESDEV_OK) return status;
    Bytes copy = Command(id, kCopyScratchpad, at);
    const int result = bus.Block(copy);
    if (result == kNoDevice) return VESDEV_ABSENT;
    if (result < 0) return result;
    // The copy command is completed by the end-and-status byte the device itself reported. It goes
    // separately because PoweredByte also takes the time the copy needs, 11 ms.
    const int powered = bus.PoweredByte(endStatus, kCopyMs);
    if (powered < 0) return powered;
    at += row;
  }
  Bytes back;
  // The rows were verified in the scratchpad only, so this read checks what the copies left in
  // memory. A single read is enough here, as it is compared with the data the caller gave.
  const std::int32_t status = ReadOnce(bus, id, address, length, back);
  if (status != VESDEV_OK) return status;
  return std::memcmp(back.data(), data, static_cast<std::size_t>(length)) == 0
             ? VESDEV_OK
             : VESDEV_VERIFY_FAILED;
}

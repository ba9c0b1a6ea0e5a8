// A device on the simulated Mivel bus: a 64-bit identity, an alarm flag, a small memory, and
// the state machine that follows the bus slot by slot.
//
// Command set (our own; enough to give byte and block transfers a meaning). After a bus
// reset every device waits for an identity command:
//   0x33 read identity   the device sends its 8 identity bytes (wired-AND if several answer)
//   0x55 select          8 identity bytes follow; only the device with that identity stays
//   0xCC select all      every device stays
//   0xF0 search          the bit-by-bit identity search (bit, complement, direction chosen)
//   0xEC alarm search    the same, only devices with the alarm flag take part
// A selected device then takes one memory command:
//   0xAA read memory     address byte; then the device sends memory from there (wrapping)
//   0x0F write memory    address byte; then every byte written is stored (wrapping)
//   0x44 clear alarm     the alarm flag drops
// Anything else makes the device wait silently for the next reset.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace sim {

using Identity = std::array<std::uint8_t, 8>;

constexpr std::size_t kMemorySize = 32;

// CRC-8, polynomial x^8+x^5+x^4+1, least significant bit first, start 0.
std::uint8_t Crc8(const std::uint8_t* data, std::size_t length);
// Family code, 48-bit serial number (bytes 1-6, least significant first) and the CRC.
Identity MakeIdentity(std::uint8_t family, std::uint64_t serial);
bool IdentityValid(const Identity& id);
// "28.A1B2C3D4E5F6.9C" style: family, serial bytes 6..1, CRC, all hexadecimal.
std::string FormatIdentity(const Identity& id);
// Accepts the format above, or 16 hexadecimal digits of bytes 0..7 in order.
std::optional<Identity> ParseIdentity(const std::string& text);

class Device {
 public:
  explicit Device(const Identity& id, bool alarm = false) : id_(id), alarm_(alarm) {}

  const Identity& id() const { return id_; }
  bool alarm() const { return alarm_; }
  void set_alarm(bool alarm) { alarm_ = alarm; }
  std::array<std::uint8_t, kMemorySize>& memory() { return memory_; }
  const std::array<std::uint8_t, kMemorySize>& memory() const { return memory_; }

  void Reset();
  // The level the device puts on the bus in the next slot: false pulls low, true releases.
  bool Output() const;
  // The level the slot ended with (the master's bit AND every output).
  void Observe(bool level);

 private:
  enum class State {
    kIdentityCommand,
    kReadIdentity,
    kSelect,
    kSearch,
    kMemoryCommand,
    kAddress,
    kReadMemory,
    kWriteMemory,
    kIdle,
  };
  bool IdentityBit(int n) const { return (id_[n / 8] >> (n % 8)) & 1; }
  void TakeIdentityCommand(std::uint8_t command);
  void TakeMemoryCommand(std::uint8_t command);

  Identity id_;
  bool alarm_;
  std::array<std::uint8_t, kMemorySize> memory_{};
  State state_ = State::kIdle;
  int bit_ = 0;             // bits done in the current byte or identity walk
  std::uint8_t shift_ = 0;  // byte being assembled
  int searchPhase_ = 0;     // 0 bit, 1 complement, 2 direction
  bool selectMatches_ = true;
  std::uint8_t memoryCommand_ = 0;
  std::uint8_t address_ = 0;
};

}  // namespace sim

/*
 * Builds, checks and reads identities, and runs the state machine with which a device follows the
 * bus. Reset starts a round; then, for each slot, Output tells what the device puts on the bus,
 * and Observe takes the level that resulted and moves on. Output changes nothing, so both see the
 * same state_ and bit_. Once selected, a plain device is served here, while the other models go on
 * through TakeFunction, TakeArgument and SendMore.
 */
#include "device.h"

#include <cctype>
#include <cstdio>

namespace sim {

// Shifting right takes the low bit first, so 0x8C is the polynomial with its bits reversed. The
// single byte 0x01 gives 0x5E.
std::uint8_t Crc8(const std::uint8_t* data, std::size_t length) {
  std::uint8_t crc = 0;
  for (std::size_t i = 0; i < length; ++i) {
    std::uint8_t byte = data[i];
    for (int bit = 0; bit < 8; ++bit) {
      const bool mix = ((crc ^ byte) & 1) != 0;
      crc = static_cast<std::uint8_t>(crc >> 1);
      if (mix) crc ^= 0x8C;
      byte = static_cast<std::uint8_t>(byte >> 1);
    }
  }
  return crc;
}

// Serial bits above the 48th are dropped; 0x010203 puts 03, 02, 01 in bytes 1 to 3.
Identity MakeIdentity(std::uint8_t family, std::uint64_t serial) {
  Identity id{};
  id[0] = family;
  for (int i = 0; i < 6; ++i) id[1 + i] = static_cast<std::uint8_t>(serial >> (8 * i));
  id[7] = Crc8(id.data(), 7);
  return id;
}

// Running the CRC over data followed by its own CRC gives 0.
bool IdentityValid(const Identity& id) { return Crc8(id.data(), id.size()) == 0; }

std::string FormatIdentity(const Identity& id) {
  char text[24];
  std::snprintf(text, sizeof text, "%02X.%02X%02X%02X%02X%02X%02X.%02X", id[0], id[6], id[5], id[4],
                id[3], id[2], id[1], id[7]);
  return text;
}

static int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Checks the form only; the CRC is left to IdentityValid.
std::optional<Identity> ParseIdentity(const std::string& text) {
  std::string digits;
  std::size_t dots = 0;
  for (char c : text) {
    if (c == '.') {
      ++dots;
      continue;
    }
    if (HexDigit(c) < 0) return std::nullopt;
    digits += c;
  }
  if (digits.size() != 16 || (dots != 0 && dots != 2)) return std::nullopt;
  Identity id{};
  for (std::size_t i = 0; i < 8; ++i) {
    id[i] = static_cast<std::uint8_t>(HexDigit(digits[2 * i]) * 16 + HexDigit(digits[2 * i + 1]));
  }
  if (dots == 2) {
    // Dotted form: family, serial most significant byte first, CRC.
    if (text.find('.') != 2 || text.rfind('.') != 15) return std::nullopt;
    // The serial is turned round: in "28.A1B2C3D4E5F6.9C", A1 goes to byte 6 and F6 to byte 1.
    Identity ordered{};
    ordered[0] = id[0];
    for (int i = 0; i < 6; ++i) ordered[1 + i] = id[6 - i];
    ordered[7] = id[7];
    id = ordered;
  }
  return id;
}

bool Device::Reset(Micros at) {
  // Time goes first, since it may end a job and so change the state tested next.
  Traffic(at);
  // A memory that is programming does not hear the bus.
  if (state_ == State::kProgramming) return false;
  // Runs while state_ and bit_ still show where the reset cut in.
  if (model_ == Model::kMemory) ResetHeard();
  stream_ = Stream::kNone;
  state_ = State::kIdentityCommand;
  bit_ = 0;
  shift_ = 0;
  return true;
}

bool Device::Output() const {
  switch (state_) {
    case State::kReadIdentity:
      return IdentityBit(bit_);
    case State::kSearch:
      // A device with a 1 here sends 1 then 0, one with a 0 sends 0 then 1. If both kinds take
      // part, the master reads 0 twice and has to choose.
      if (searchPhase_ == 0) return IdentityBit(bit_);
      if (searchPhase_ == 1) return !IdentityBit(bit_);
      return true;
    case State::kReadMemory:
      return ((memory_[address_] >> bit_) & 1) != 0;
    case State::kSend:
      return outIndex_ >= out_.size() || ((out_[outIndex_] >> bit_) & 1) != 0;
    case State::kConverting:
      return busPowered_ || job_ != Job::kConversion;
    case State::kPowerRead:
      return !busPowered_;
    case State::kCopyDone:
      return (bit_ & 1) != 0;
    default:
      return true;
  }
}

void Device::Observe(bool level, Micros at) {
  switch (state_) {
    case State::kFunction:
    case State::kReceive:
    case State::kIdentityCommand:
    case State::kMemoryCommand:
    case State::kAddress:
    case State::kWriteMemory: {
      if (level) shift_ = static_cast<std::uint8_t>(shift_ | (1u << bit_));
      if (++bit_ < 8) return;
      const std::uint8_t byte = shift_;
      // Cleared before the byte is handled, so that the state it leads to starts at bit 0.
      bit_ = 0;
      shift_ = 0;
      if (state_ == State::kFunction) {
        TakeFunction(byte, at);
      } else if (state_ == State::kReceive) {
        TakeArgument(byte, at);
      } else if (state_ == State::kIdentityCommand) {
        TakeIdentityCommand(byte);
      } else if (state_ == State::kMemoryCommand) {
        TakeMemoryCommand(byte);
      } else if (state_ == State::kAddress) {
        address_ = static_cast<std::uint8_t>(byte % kMemorySize);
        state_ = memoryCommand_ == 0xAA ? State::kReadMemory : State::kWriteMemory;
      } else {
        memory_[address_] = byte;
        address_ = static_cast<std::uint8_t>((address_ + 1) % kMemorySize);
      }
      return;
    }
    case State::kReadIdentity:
      // The level is not compared, so several devices answering at once all stay to the end.
      if (++bit_ == 64) {
        bit_ = 0;
        state_ = Selected();
      }
      return;
    case State::kSelect:
      if (level != IdentityBit(bit_)) selectMatches_ = false;
      if (++bit_ == 64) {
        bit_ = 0;
        state_ = selectMatches_ ? Selected() : State::kIdle;
      }
      return;
    case State::kSend:
      if (++bit_ == 8) {
        bit_ = 0;
        // Without a stream the index stays past the end, and Output sends 1s.
        if (++outIndex_ >= out_.size() && stream_ != Stream::kNone) SendMore();
      }
      return;
    case State::kConverting:
    case State::kPowerRead:
    case State::kProgramming:
      // Slots do not move these states on; Reset or the job's end does.
      return;
    case State::kCopyDone:
      bit_ = (bit_ + 1) % 8;
      return;
    case State::kSearch:
      // The first two slots only send; the third carries the master's direction, and a device
      // whose bit differs drops out until the next reset.
      if (searchPhase_ < 2) {
        ++searchPhase_;
        return;
      }
      searchPhase_ = 0;
      if (level != IdentityBit(bit_)) {
        state_ = State::kIdle;
        return;
      }
      if (++bit_ == 64) {
        bit_ = 0;
        state_ = Selected();
      }
      return;
    case State::kReadMemory:
      if (++bit_ == 8) {
        bit_ = 0;
        address_ = static_cast<std::uint8_t>((address_ + 1) % kMemorySize);
      }
      return;
    case State::kIdle:
      return;
  }
}

void Device::TakeIdentityCommand(std::uint8_t command) {
  switch (command) {
    case 0x33:
      state_ = State::kReadIdentity;
      break;
    case 0x55:
      // Set anew each time, or a mismatch in an earlier select would still count.
      selectMatches_ = true;
      state_ = State::kSelect;
      break;
    case 0xCC:
      state_ = Selected();
      break;
    case 0xEC:
    case 0xF0:
      searchPhase_ = 0;
      state_ = (command == 0xF0 || alarm_) ? State::kSearch : State::kIdle;
      break;
    default:
      state_ = State::kIdle;
  }
}

void Device::TakeMemoryCommand(std::uint8_t command) {
  switch (command) {
    case 0xAA:
    case 0x0F:
      // Kept because the address byte comes next for both commands, and only then does Observe
      // choose between reading and writing.
      memoryCommand_ = command;
      state_ = State::kAddress;
      break;
    case 0x44:
      alarm_ = false;
      state_ = State::kIdle;
      break;
    default:
      state_ = State::kIdle;
  }
}

}  // namespace sim

// The thermometers and memories of the simulated bus: their function commands after a
// selection, their scratchpads, and the commands that take time and power.
//
// Thermometers (0x10, 0x22, 0x28):
//   0x44 convert: takes 93.75, 187.5, 375 or 750 ms at 9 to 12 bits (0x10: 750 ms); read slots
//        answer 0 until it is done from a sensor with a supply of its own, 1 from one powered by
//        the bus. The reading is the set temperature rounded to the resolution, with the bits
//        below it set to 1 (they are undefined).
//   0xBE read the scratchpad: temperature (2 bytes, LSB first), high and low alarm,
//        configuration (0x28, 0x22: bits 6-5 resolution, bits 4-0 ones; 0x10: 0xFF), 0xFF, two
//        more (0x10: count remain, count per degree 16; others 0x0C 0x10), CRC.
//   0x4E write the high and low alarm bytes and (not 0x10) the configuration byte.
//   0x48 copy them to the EEPROM: 10 ms.
//   0xB4 read the supply: read slots answer 0 from a sensor powered by the bus.
//   Power-on state: 85.0 degrees (0x0550; 0x10: 0x00AA, count remain 0x0C), the alarm and
//   configuration bytes from the EEPROM.
// Memories (0x2D: 128 bytes, an 8-byte scratchpad; 0x23: 512 bytes, a 32-byte scratchpad, one
// page of the memory):
//   0xF0 TA1 TA2: sends the memory from that address to its end, then 1s.
//   0x0F TA1 TA2 data: the data goes into the scratchpad from offset TA mod its size on; bytes
//        past its end are dropped. The end-and-status byte (E/S) then holds the offset of the
//        last byte written (bits 4-0), the partial flag PF (bit 5: no whole byte written since
//        the address, or a reset came in the middle of a byte) and AA (bit 7: copied), which
//        the write clears.
//   0xAA: sends TA1 TA2, E/S and the scratchpad from offset TA to E, then 1s.
//   0x55 TA1 TA2 E/S: the copy, authorized when the three match the scratchpad's own and PF is
//        clear; a 0x2D copies only a whole row, written from its start (offset 0 to 7). It
//        copies the bytes from TA to E into the memory, taking 10 ms, during which the memory
//        answers no reset and, powered by the bus, needs the strong pull-up; then read slots
//        answer 0 and 1 in turn (0xAA) until the next reset, and AA is set. An unauthorized
//        copy does nothing: read slots answer 1.
//   A write-protected memory takes and confirms the copy and keeps its contents.
//   Power-on state: the scratchpad 0xFF, E/S 0x20 (PF).
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "device.h"

namespace sim {

namespace {

constexpr std::uint8_t kHighAlarm = 0x4B;
constexpr std::uint8_t kLowAlarm = 0x46;
constexpr std::uint8_t kPartialByte = 0x20;
constexpr std::uint8_t kCopied = 0x80;
constexpr std::uint8_t kEndOffset = 0x1F;

bool IsThermometer(std::uint8_t family) {
  return family == 0x10 || family == 0x22 || family == 0x28;
}

std::size_t MemoryBytes(std::uint8_t family) {
  return family == 0x2D ? 128 : family == 0x23 ? 512 : 0;
}

std::uint8_t Configuration(int bits) {
  return static_cast<std::uint8_t>(((std::clamp(bits, 9, 12) - 9) << 5) | 0x1F);
}

}  // namespace

Device Device::ForFamily(const Identity& id, bool alarm) {
  Device device(id, alarm);
  if (IsThermometer(id[0])) {
    device.model_ = Model::kThermometer;
    device.eepromSettings_ = {kHighAlarm, kLowAlarm, Configuration(12)};
    device.PowerOn(nullptr);
  } else if (MemoryBytes(id[0]) > 0) {
    device.model_ = Model::kMemory;
    device.contents_.assign(MemoryBytes(id[0]), 0xFF);
    device.PowerOn(nullptr);
  } else if (id[0] == 0x3A || id[0] == 0x29) {
    device.model_ = Model::kSwitch;
  } else if (id[0] == 0x1D) {
    device.model_ = Model::kCounter;
    device.contents_.assign(512, 0x00);
  }
  return device;
}

int Device::ThermometerBits() const { return id_[0] == 0x10 ? 12 : ((settings_[2] >> 5) & 3) + 9; }

int Device::resolution() const { return id_[0] == 0x10 ? 9 : ((settings_[2] >> 5) & 3) + 9; }

void Device::set_resolution(int bits) {
  if (id_[0] == 0x10) return;
  settings_[2] = Configuration(bits);
  eepromSettings_[2] = settings_[2];
}

std::array<std::uint8_t, 9> Device::Scratchpad() const {
  std::array<std::uint8_t, 9> bytes = {temperatureLow_,
                                       temperatureHigh_,
                                       settings_[0],
                                       settings_[1],
                                       settings_[2],
                                       0xFF,
                                       0x0C,
                                       0x10,
                                       0};
  if (id_[0] == 0x10) {
    bytes[4] = 0xFF;
    bytes[6] = countRemain_;
  }
  bytes[8] = Crc8(bytes.data(), 8);
  return bytes;
}

std::string Device::TakeNote() {
  std::string note;
  note.swap(note_);
  return note;
}

void Device::Send(std::vector<std::uint8_t> bytes) {
  out_ = std::move(bytes);
  outIndex_ = 0;
  stream_ = Stream::kNone;
  state_ = State::kSend;
}

void Device::TakeFunction(std::uint8_t command, Micros at) {
  function_ = command;
  in_.clear();
  state_ = State::kIdle;
  if (model_ == Model::kSwitch || model_ == Model::kCounter) {
    TakeSwitchFunction(command);
    return;
  }
  if (model_ == Model::kThermometer) {
    switch (command) {
      case 0x44:
        StartJob(Job::kConversion, at, kConversionMicros[ThermometerBits() - 9]);
        state_ = State::kConverting;
        return;
      case 0xBE: {
        const auto bytes = Scratchpad();
        Send({bytes.begin(), bytes.end()});
        return;
      }
      case 0x4E:
        state_ = State::kReceive;
        return;
      case 0x48:
        StartJob(Job::kScratchpadCopy, at, kCopyMicros);
        return;
      case 0xB4:
        state_ = State::kPowerRead;
        return;
      default:
        return;
    }
  }
  switch (command) {
    case 0xF0:
    case 0x0F:
    case 0x55:
      state_ = State::kReceive;
      return;
    case 0xAA: {
      std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(target_),
                                         static_cast<std::uint8_t>(target_ >> 8), endStatus_};
      if (scratchpadBytesWritten_ > 0) {
        const std::size_t from = target_ % ScratchpadBytes();
        for (std::size_t offset = from; offset <= (endStatus_ & kEndOffset); ++offset) {
          bytes.push_back(scratchpad_[offset]);
        }
      }
      Send(std::move(bytes));
      return;
    }
    default:
      return;
  }
}

void Device::TakeArgument(std::uint8_t byte, Micros at) {
  if (model_ == Model::kSwitch || model_ == Model::kCounter) {
    TakeSwitchArgument(byte);
    return;
  }
  in_.push_back(byte);
  const std::size_t count = in_.size();
  if (model_ == Model::kThermometer) {  // 0x4E
    const std::size_t needed = id_[0] == 0x10 ? 2 : 3;
    if (count < needed) return;
    settings_[0] = in_[0];
    settings_[1] = in_[1];
    if (needed == 3) settings_[2] = static_cast<std::uint8_t>((in_[2] & 0x60) | 0x1F);
    state_ = State::kIdle;
    return;
  }
  const std::uint16_t address = count >= 2 ? static_cast<std::uint16_t>(in_[0] | in_[1] << 8) : 0;
  switch (function_) {
    case 0xF0:
      if (count == 2) {
        std::vector<std::uint8_t> bytes;
        if (address < contents_.size()) bytes.assign(contents_.begin() + address, contents_.end());
        Send(std::move(bytes));
      }
      return;
    case 0x0F:
      if (count == 2) {
        target_ = address;
        endStatus_ = static_cast<std::uint8_t>(kPartialByte | (address % ScratchpadBytes()));
        scratchpadBytesWritten_ = 0;
      } else if (const std::size_t offset = target_ % ScratchpadBytes() + count - 3;
                 offset < ScratchpadBytes()) {
        scratchpad_[offset] = byte;
        endStatus_ = static_cast<std::uint8_t>(offset);
        ++scratchpadBytesWritten_;
      }
      return;
    case 0x55:
      if (count < 3) return;
      state_ = State::kIdle;
      if (CopyAuthorized(address, in_[2])) {
        StartJob(Job::kMemoryCopy, at, kCopyMicros);
        state_ = State::kProgramming;
      }
      return;
    default:
      state_ = State::kIdle;
  }
}

std::size_t Device::ScratchpadBytes() const { return id_[0] == 0x2D ? 8 : 32; }

bool Device::CopyAuthorized(std::uint16_t address, std::uint8_t endStatus) const {
  if (address != target_ || endStatus != endStatus_ || (endStatus_ & kPartialByte) != 0 ||
      scratchpadBytesWritten_ == 0) {
    return false;
  }
  // A 0x2D copies whole rows only.
  return id_[0] != 0x2D || ((target_ & 7) == 0 && (endStatus_ & kEndOffset) == 7);
}

void Device::ResetHeard() {
  if (state_ == State::kReceive && function_ == 0x0F && in_.size() >= 2 && bit_ != 0) {
    endStatus_ = static_cast<std::uint8_t>(endStatus_ | kPartialByte);
  }
}

void Device::StartJob(Job job, Micros at, Micros length) {
  job_ = job;
  jobStart_ = at;
  jobEnd_ = at + length;
  jobSawPower_ = false;
  jobPoweredUntil_ = at;
}

void Device::Traffic(Micros at) {
  if (job_ == Job::kNone) return;
  if (!busPowered_ || (jobSawPower_ && jobPoweredUntil_ >= jobEnd_)) {
    if (at >= jobEnd_) FinishJob();
    if (!busPowered_ || job_ == Job::kNone) return;
  }
  PowerOn(jobSawPower_ ? "power lost: bus traffic before the command was done"
                       : "power lost: no strong pull-up after the command");
}

void Device::PullUp(Micros, Micros until) {
  if (job_ == Job::kNone || !busPowered_ || jobSawPower_) return;
  jobSawPower_ = true;
  jobPoweredUntil_ = until;
}

void Device::PullUpEnded(Micros at) {
  if (job_ == Job::kNone || !busPowered_) return;
  if (!jobSawPower_) {
    PowerOn("power lost: no strong pull-up after the command");
    return;
  }
  if (at >= jobPoweredUntil_) return;
  jobPoweredUntil_ = at;
  if (at >= jobEnd_) {
    FinishJob();
  } else {
    PowerOn("power lost: the strong pull-up ended before the command was done");
  }
}

void Device::FinishJob() {
  const Job job = job_;
  job_ = Job::kNone;
  char text[96];
  switch (job) {
    case Job::kConversion:
      Convert();
      ++conversions_;
      std::snprintf(text, sizeof text, "conversion done (%.4f degrees)", temperature_);
      note_ = text;
      return;
    case Job::kScratchpadCopy:
      eepromSettings_ = settings_;
      note_ = "alarm and configuration bytes copied to the EEPROM";
      return;
    case Job::kMemoryCopy: {
      const std::size_t base = target_ - target_ % ScratchpadBytes();
      for (std::size_t offset = target_ % ScratchpadBytes(); offset <= (endStatus_ & kEndOffset);
           ++offset) {
        if (!writeProtected_ && base + offset < contents_.size()) {
          contents_[base + offset] = scratchpad_[offset];
        }
      }
      ++copies_;
      endStatus_ = static_cast<std::uint8_t>(endStatus_ | kCopied);
      state_ = State::kCopyDone;
      bit_ = 0;
      std::snprintf(text, sizeof text, "scratchpad copied to the memory at 0x%03X%s", target_,
                    writeProtected_ ? " (write-protected: not taken)" : "");
      note_ = text;
      return;
    }
    case Job::kNone:
      return;
  }
}

void Device::Convert() {
  const double celsius = std::clamp(temperature_, -55.0, 125.0);
  const long sixteenths = std::lround(celsius * 16);
  long raw;
  if (id_[0] == 0x10) {
    // Half degrees, and the count remain that the finer value takes back out:
    // degrees - 0.25 + (16 - remain) / 16 = sixteenths / 16.
    const long degrees = static_cast<long>(std::floor(static_cast<double>(sixteenths + 4) / 16.0));
    countRemain_ = static_cast<std::uint8_t>(16 * degrees + 12 - sixteenths);
    raw = static_cast<long>(std::floor(static_cast<double>(sixteenths + 4) / 8.0));
  } else {
    const long step = 1L << (12 - ThermometerBits());
    raw = std::lround(static_cast<double>(sixteenths) / static_cast<double>(step)) * step;
    raw |= step - 1;
  }
  const auto value = static_cast<std::uint16_t>(raw);
  temperatureLow_ = static_cast<std::uint8_t>(value);
  temperatureHigh_ = static_cast<std::uint8_t>(value >> 8);
}

void Device::PowerOn(const char* why) {
  if (why != nullptr) {
    note_ = why;
    ++powerLosses_;
  }
  job_ = Job::kNone;
  state_ = State::kIdle;
  if (model_ == Model::kThermometer) {
    const std::uint16_t value = id_[0] == 0x10 ? 0x00AA : 0x0550;
    temperatureLow_ = static_cast<std::uint8_t>(value);
    temperatureHigh_ = static_cast<std::uint8_t>(value >> 8);
    countRemain_ = 0x0C;
    settings_ = eepromSettings_;
  } else if (model_ == Model::kMemory) {
    scratchpad_.fill(0xFF);
    target_ = 0;
    endStatus_ = kPartialByte;
    scratchpadBytesWritten_ = 0;
  }
}

}  // namespace sim

// The switches and counters of the simulated bus: their function commands after a selection.
//
// Switches: a channel's output latch 0 makes its output conduct and pull its pin low; 1 leaves
// the pin to what is wired to it (high, unless a load holds it low). Power-on: latches 1.
// Family 0x3A (two channels):
//   0xF5 PIO access read: a byte per read, sampled as it is sent: bit 0 channel 0's pin, bit 1
//        its latch, bits 2 and 3 channel 1's; the high nibble the complement of the low one.
//   0x5A PIO access write: a byte (bit 0 channel 0's latch, bit 1 channel 1's) and its
//        complement; when the complement holds, the latches are set and the switch sends 0xAA
//        and a PIO byte as 0xF5 sends it, then takes another byte and complement. A complement
//        that does not hold ends the command: nothing is set, read slots answer 1.
// Family 0x29 (eight channels):
//   0xF5 channel-access read: a byte of the pins per read, sampled as it is sent, and after
//        every 32 the complement of their CRC16 (the first run's over 0xF5 as well).
//   0x5A channel-access write: the latches and their complement, as for 0x3A; the switch
//        sends 0xAA and its pins.
//   0xF0 TA1 TA2 read PIO registers, from 0x88 to 0x8F: pins, output latches, activity latches
//        (the pins that changed their level since they were reset), conditional search mask
//        and polarity, control and status, two reserved (0xFF); then the complement of the
//        CRC16 over the command, the address and the bytes sent, then 1s. An address outside
//        0x88 to 0x8F ends the command.
//   0xC3 reset the activity latches: read slots answer 0xAA.
// Family 0x1D (512 bytes of RAM in 16 pages of 32, a 32-bit counter a page; pages 14 and 15
// count the pulses on the two inputs):
//   0xA5 TA1 TA2 read memory with counter: the page from TA to its end, its counter (least
//        significant byte first), four zero bytes and the complement of the CRC16 over the
//        command, the address and all that; then the next pages the same way, each with its
//        CRC16 from 0, to the end of the memory, then 1s.
//   0xF0 TA1 TA2 read memory: from TA to the end, then 1s.
// Faults: a stuck switch confirms its writes and keeps its latches; damaged checks flip a bit
// of the CRC16s (of a 0x3A's complements) sent.
#include "device.h"

namespace sim {

namespace {

constexpr std::uint8_t kConfirmed = 0xAA;
constexpr std::uint16_t kFirstRegister = 0x88;
constexpr std::uint16_t kLastRegister = 0x8F;
constexpr int kSampleRun = 32;
constexpr std::size_t kPageBytes = 32;
constexpr std::size_t kPages = 16;

std::uint16_t Crc16(const std::vector<std::uint8_t>& bytes, std::uint16_t crc = 0) {
  for (const std::uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
  }
  return crc;
}

}  // namespace

std::uint8_t Device::pins() const {
  const std::uint8_t mask = channels() == 2 ? 0x03 : 0xFF;
  return static_cast<std::uint8_t>(latches_ & ~heldLow_ & mask);
}

void Device::set_latches(std::uint8_t latches) {
  const std::uint8_t before = pins();
  latches_ = channels() == 2 ? static_cast<std::uint8_t>(latches | 0xFC) : latches;
  if (id_[0] == 0x29) activity_ = static_cast<std::uint8_t>(activity_ | (before ^ pins()));
}

void Device::set_held_low(std::uint8_t pins) {
  const std::uint8_t before = this->pins();
  heldLow_ = pins;
  if (id_[0] == 0x29) activity_ = static_cast<std::uint8_t>(activity_ | (before ^ this->pins()));
}

void Device::Pulse(int input, std::uint32_t pulses) {
  const std::size_t page = input == 0 ? 14 : 15;
  counters_[page] += pulses;
}

std::uint8_t Device::PioByte() const {
  const std::uint8_t pin = pins();
  const auto low = static_cast<std::uint8_t>((pin & 1) | (latches_ & 1) << 1 | (pin & 2) << 1 |
                                             (latches_ & 2) << 2);
  return static_cast<std::uint8_t>(low | (~low & 0x0F) << 4);
}

void Device::SendCrc(std::vector<std::uint8_t>& bytes, std::uint16_t crc) {
  auto sent = static_cast<std::uint16_t>(~crc);
  if (damagedChecks_ != 0) {
    sent ^= 1;
    if (damagedChecks_ > 0) --damagedChecks_;
  }
  bytes.push_back(static_cast<std::uint8_t>(sent));
  bytes.push_back(static_cast<std::uint8_t>(sent >> 8));
}

std::vector<std::uint8_t> Device::CounterPage(std::size_t page, std::size_t from,
                                              std::vector<std::uint8_t> head) {
  std::vector<std::uint8_t> bytes(
      contents_.begin() + static_cast<std::ptrdiff_t>(page * kPageBytes + from),
      contents_.begin() + static_cast<std::ptrdiff_t>((page + 1) * kPageBytes));
  for (int shift = 0; shift < 32; shift += 8) {
    bytes.push_back(static_cast<std::uint8_t>(counters_[page] >> shift));
  }
  bytes.insert(bytes.end(), 4, 0x00);
  head.insert(head.end(), bytes.begin(), bytes.end());
  SendCrc(bytes, Crc16(head));
  return bytes;
}

void Device::TakeSwitchFunction(std::uint8_t command) {
  const bool eight = id_[0] == 0x29;
  if (model_ == Model::kCounter) {
    if (command == 0xA5 || command == 0xF0) state_ = State::kReceive;
    return;
  }
  switch (command) {
    case 0xF5:
      stream_ = eight ? Stream::kChannels : Stream::kPio;
      runCrc_ = Crc16({command});
      runBytes_ = 0;
      SendMore();
      return;
    case 0x5A:
      state_ = State::kReceive;
      return;
    case 0xF0:
      if (eight) state_ = State::kReceive;
      return;
    case 0xC3:
      if (!eight) return;
      activity_ = 0;
      Send({kConfirmed});
      stream_ = Stream::kConfirmations;
      return;
    default:
      return;
  }
}

void Device::TakeSwitchArgument(std::uint8_t byte) {
  in_.push_back(byte);
  if (in_.size() < 2) return;
  state_ = State::kIdle;
  const auto address = static_cast<std::uint16_t>(in_[0] | in_[1] << 8);
  if (model_ == Model::kCounter) {
    if (address >= contents_.size()) return;
    if (function_ == 0xF0) {
      Send({contents_.begin() + address, contents_.end()});
      return;
    }
    page_ = address / kPageBytes;
    Send(CounterPage(page_, address % kPageBytes, {function_, in_[0], in_[1]}));
    stream_ = Stream::kPages;
    return;
  }
  if (function_ == 0xF0) {
    if (address < kFirstRegister || address > kLastRegister) return;
    const std::uint8_t registers[] = {pins(), latches_, activity_, 0x00, 0x00, 0x00, 0xFF, 0xFF};
    std::vector<std::uint8_t> bytes(registers + (address - kFirstRegister), std::end(registers));
    std::vector<std::uint8_t> covered = {function_, in_[0], in_[1]};
    covered.insert(covered.end(), bytes.begin(), bytes.end());
    SendCrc(bytes, Crc16(covered));
    Send(std::move(bytes));
    return;
  }
  // 0x5A: the latches and their complement.
  if (static_cast<std::uint8_t>(~in_[1]) != in_[0]) return;
  if (!stuck_) set_latches(in_[0]);
  Send({kConfirmed, id_[0] == 0x29 ? pins() : PioByte()});
  stream_ = Stream::kWriteAgain;
}

void Device::SendMore() {
  outIndex_ = 0;
  state_ = State::kSend;
  switch (stream_) {
    case Stream::kPio: {
      std::uint8_t byte = PioByte();
      if (damagedChecks_ != 0) {
        byte ^= 0x10;
        if (damagedChecks_ > 0) --damagedChecks_;
      }
      out_ = {byte};
      return;
    }
    case Stream::kChannels:
      if (runBytes_ == kSampleRun) {
        out_.clear();
        SendCrc(out_, runCrc_);
        runCrc_ = 0;
        runBytes_ = 0;
      } else {
        out_ = {pins()};
        runCrc_ = Crc16(out_, runCrc_);
        ++runBytes_;
      }
      return;
    case Stream::kConfirmations:
      out_ = {kConfirmed};
      return;
    case Stream::kWriteAgain:
      stream_ = Stream::kNone;
      in_.clear();
      state_ = State::kReceive;
      return;
    case Stream::kPages:
      if (++page_ < kPages) {
        out_ = CounterPage(page_, 0, {});
      } else {
        stream_ = Stream::kNone;
        out_.clear();
      }
      return;
    case Stream::kNone:
      return;
  }
}

}  // namespace sim

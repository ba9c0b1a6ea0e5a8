// The RQ6204 as the port sees it: bytes at a line rate, breaks, DTR and RTS in; answer bytes
// out, each with the time it is due.
//
// How the chip behaves, where the library's needs leave it open:
//  - Modes. Command mode after power-on. 0xE1 switches to data mode, 0xE3 to command mode;
//    neither is answered. In data mode a 0xE3 is held until the next byte of the same write:
//    a second 0xE3 makes the pair one data byte 0xE3 (answered once); anything else, or the
//    end of the write, makes it the switch to command mode, and a following byte is then taken
//    as a command. (A real chip tells the two apart by the gap on the line; the emulator takes
//    the end of a write as that gap.) Chips of revision 1 escape 0xF3 the same way, and a lone
//    0xF3 is a switch to command mode for them too.
//  - Configuration bytes (bit 7 clear, bit 0 set): parameter in bits 6-4, value in bits 3-1.
//    Parameter 0 is the read: its value names the parameter to read, and the answer carries
//    that parameter's value in bits 3-1 with all else clear (0x0F reads the baud). Writes to
//    parameters 1 to 7 are answered with the byte less bit 0. Parameter 1 slew, 2 programming
//    pulse duration, 3 strong pull-up duration, 4 write-1 low time, 5 sample offset, 6 unused,
//    7 baud: 0 9600, 1 19200, 2 57600, 3 115200; values 4 to 7 are reserved and run at 9600
//    (read back as written). A baud write is answered at the old rate, then the rate changes.
//    Power-on values: all 0 except 2 (programming pulse) at 4.
//  - Communication commands (bit 7 and bit 0 set), bits 6-5 choose:
//      00 bit slot: bit 4 the bit written, bits 3-2 speed, bit 1 strong pull-up after the slot
//         (lasting as parameter 3 says, never answered); answered 100 + bits 4-2 of the
//         command + the bit read in both bits 1-0.
//      01 search accelerator: bit 4 on (1) or off (0); bits 3-2 become the chip's speed for
//         data mode; not answered.
//      10 bus reset: answered 11 + programming-voltage flag (bit 5) + revision (bits 4-2) +
//         bus state (bits 1-0: 00 short, 01 presence, 10 alarming presence, 11 none).
//      11 bits 3-2 = 11: start a pulse, bit 4 programming voltage (0xFD) or strong pull-up
//         (0xED), lasting as parameter 2 or 3 says; value 7 lasts until terminated, then only
//         the 0xF1 is answered; a pulse that ends by itself is answered with the command less
//         bit 0 when it ends. Bits 3-2 = 00 and bit 4 set: terminate any pulse (0xF1),
//         answered with the byte less bit 0 (0xF0). Bits 3-2 = 00, bit 4 clear: mode switch.
//    Speed bits: bit 3 set means overdrive, else normal speed.
//    Pulse durations: strong pull-up 0..6 = 16, 64, 128, 256, 512, 1024, 2048 ms; programming
//    pulse 0..6 = 32, 64, 128, 256, 512, 1024, 2048 us.
//  - Any other byte (bit 0 clear, or a reserved combination) is ignored and not answered.
//  - A byte that arrives while a pulse is on first ends the pulse (without answer).
//  - Data mode, accelerator off: one byte time slot per byte, answered with the byte seen on
//    the bus. Accelerator on: each byte carries four identity bits of a search, two bits each
//    (even bit 0 from the port, odd bit the preferred direction); per identity bit the chip reads
//    the bit and its complement and writes the direction: the device's bit where only one value
//    answered, the preferred one at a discrepancy. The answer byte carries per identity bit the
//    discrepancy flag (even bit) and the direction taken (odd bit). Nobody answering counts as
//    a discrepancy with direction 1.
//  - Power-on state (command mode, 9600 baud, power-on parameters, accelerator off, normal
//    speed and level): at start, after a break held at least `breakForReset`, and when DTR and
//    RTS (which power the chip) come back after both were low for at least `powerDropForReset`.
//    While they are low for that long the chip has no power: it ignores bytes and DSR is low.
//    The first byte after a power-on reset is the timing byte: the chip measures the line on it
//    and neither executes nor answers it.
//  - Line rate: a byte that arrives at a rate other than the chip's, or in a format other than
//    8 data bits without parity, is garbage to the chip: it is lost, never understood. An answer
//    due while the port listens at another rate is lost as well.
//  - Time: without pacing every answer is due when its byte arrives. With pacing each byte
//    takes 10 bit times at the line rate in each direction, and each bus operation its bus time:
//    reset 1000 us (overdrive 130 us), slot 65 us (overdrive 10 us), search byte 12 slots.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bus.h"
#include "trace.h"

namespace sim {

struct ChipConfig {
  std::uint8_t revision = 3;  // chip revision, 0 to 7, reported in bits 4-2 of reset answers
  bool programVoltage = true;
  bool pacing = false;
  Micros breakForReset = 5000;
  Micros powerDropForReset = 100000;
};

struct Answer {
  std::uint8_t byte;
  Micros due;
  std::uint32_t rate;  // the rate the chip sends it at
  std::uint8_t cause;  // the received byte it answers
};

enum class ChipMode : std::uint8_t { kCommand, kData };
enum class BusLevel : std::uint8_t { kNormal = 0, kStrongPullUp = 1, kProgramming = 3 };

std::uint32_t RateOfBaudValue(std::uint8_t value);

class Chip {
 public:
  Chip(const ChipConfig& config, Bus* bus, Trace* trace);

  // A byte from the port, sent at time `at` while the port was set to `portRate`
  // (`formatOk` false: not 8 data bits without parity).
  void Receive(std::uint8_t byte, std::uint32_t portRate, bool formatOk, Micros at,
               std::vector<Answer>& out);
  // The port's write ended; a held 0xE3 becomes the switch to command mode.
  void EndOfWrite(Micros at);
  // Line events; each returns true when it put the chip into its power-on state.
  bool SetBreak(bool on, Micros at);
  bool SetDtr(bool on, Micros at);
  bool SetRts(bool on, Micros at);
  void PowerOnReset(Micros at, const char* why);
  bool Powered(Micros at) const;

  ChipMode mode() const { return mode_; }
  std::uint32_t rate() const { return RateOfBaudValue(parameters_[7]); }
  std::uint8_t parameter(int number) const { return parameters_[number & 7]; }
  BusLevel level(Micros at) const { return at < pulseEnd_ ? level_ : BusLevel::kNormal; }
  bool accelerator() const { return accelerator_; }
  bool overdrive() const { return overdrive_; }
  bool awaitingTimingByte() const { return awaitingTimingByte_; }
  // Pulses begun at this level so far (strong pull-up or programming voltage).
  std::size_t pulses(BusLevel level) const {
    return level == BusLevel::kProgramming ? programmingPulses_
           : level == BusLevel::kStrongPullUp ? pullUpPulses_
                                              : 0;
  }
  const ChipConfig& config() const { return config_; }
  void set_revision(std::uint8_t revision) { config_.revision = revision & 7; }
  void set_program_voltage(bool available) { config_.programVoltage = available; }
  void set_pacing(bool pacing) { config_.pacing = pacing; }

 private:
  bool SetLine(bool& line, Micros& lowSince, TraceKind kind, bool on, Micros at);
  void Command(std::uint8_t byte, Micros start, std::vector<Answer>& out);
  void DataByte(std::uint8_t byte, Micros start, std::vector<Answer>& out);
  std::uint8_t SearchByte(std::uint8_t byte, Micros at);
  // What the bus's devices did, into the trace.
  void BusNotes(Micros at);
  void StartPulse(BusLevel level, Micros start, Micros duration);
  void EndPulse(Micros at, const char* why);
  // Queues an answer produced when the chip finishes at `ready`.
  void Emit(std::uint8_t byte, Micros ready, std::vector<Answer>& out);
  Micros Cost(Micros micros) const { return config_.pacing ? micros : 0; }
  Micros Slots(int count) const { return Cost(count * (overdrive_ ? 10 : 65)); }
  void Note(TraceKind kind, Micros at, std::uint32_t value, Micros length, const char* note);

  ChipConfig config_;
  Bus* bus_;
  Trace* trace_;
  ChipMode mode_ = ChipMode::kCommand;
  std::array<std::uint8_t, 8> parameters_{};
  bool accelerator_ = false;
  bool overdrive_ = false;
  bool awaitingTimingByte_ = true;
  bool escapeHeld_ = false;
  std::uint8_t heldByte_ = 0;
  std::uint8_t current_ = 0;  // the byte being carried out, for the answers it causes
  BusLevel level_ = BusLevel::kNormal;
  Micros pulseEnd_ = 0;  // the pulse in force lasts until then
  bool breakOn_ = false;
  Micros breakSince_ = 0;
  bool dtr_ = true;
  bool rts_ = true;
  Micros dtrLowSince_ = 0;
  Micros rtsLowSince_ = 0;
  Micros linesLowSince_ = 0;  // when the later of DTR and RTS dropped
  Micros lineFreeAt_ = 0;     // pacing: when the incoming line is free
  Micros chipFreeAt_ = 0;     // pacing: when the chip has finished what it was given
  Micros outputFreeAt_ = 0;   // pacing: when the outgoing line is free
  std::size_t pullUpPulses_ = 0;
  std::size_t programmingPulses_ = 0;
};

constexpr Micros kForever = INT64_MAX / 4;

}  // namespace sim

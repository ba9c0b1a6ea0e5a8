// A device on the simulated Mivel bus: a 64-bit identity, an alarm flag, and the state machine
// that follows the bus slot by slot. It is one of three models:
//  - plain: a small memory with a command set of our own (below), enough to give byte and
//    block transfers a meaning; any family code.
//  - thermometer (families 0x10, 0x22, 0x28): a temperature sensor, device_models.cpp.
//  - memory (families 0x2D, 128 bytes with an 8-byte scratchpad, and 0x23, 512 bytes with a
//    32-byte one): an EEPROM, device_models.cpp.
//  - switch (families 0x3A, two channels, and 0x29, eight): switch_models.cpp.
//  - counter (family 0x1D): 512 bytes of RAM with a counter a page, switch_models.cpp.
// Device(id) makes a plain device whatever its family; ForFamily(id) the model of its family.
//
// After a bus reset every device waits for an identity command:
//   0x33 read identity   the device sends its 8 identity bytes (wired-AND if several answer)
//   0x55 select          8 identity bytes follow; only the device with that identity stays
//   0xCC select all      every device stays
//   0xF0 search          the bit-by-bit identity search (bit, complement, direction chosen)
//   0xEC alarm search    the same, only devices with the alarm flag take part
// A selected plain device then takes one memory command:
//   0xAA read memory     address byte; then the device sends memory from there (wrapping)
//   0x0F write memory    address byte; then every byte written is stored (wrapping)
//   0x44 clear alarm     the alarm flag drops
// Anything else makes the device wait silently for the next reset.
//
// Time: the bus passes each slot's time (microseconds of the emulator's clock). A device
// powered from the bus needs the strong pull-up from the end of a command that takes power (a
// conversion, a copy to EEPROM) until that is done: the pull-up must be the next thing on the
// bus after the command, and it must last; any slot or reset before the end, or the pull-up's
// own end, leaves the device without power, and it comes back in its power-on state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "trace.h"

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

enum class Model : std::uint8_t { kPlain, kThermometer, kMemory, kSwitch, kCounter };

// Conversion times at 9 to 12 bits (family 0x10: 750 ms), and a copy to EEPROM.
constexpr Micros kConversionMicros[4] = {93750, 187500, 375000, 750000};
constexpr Micros kCopyMicros = 10000;

class Device {
 public:
  explicit Device(const Identity& id, bool alarm = false) : id_(id), alarm_(alarm) {}
  // The model of the identity's family: a thermometer (12 bits, 20.0 degrees, own supply, never
  // converted), a memory (all 0xFF, powered from the bus), else a plain device.
  static Device ForFamily(const Identity& id, bool alarm = false);

  const Identity& id() const { return id_; }
  Model model() const { return model_; }
  bool alarm() const { return alarm_; }
  void set_alarm(bool alarm) { alarm_ = alarm; }
  // The plain model's memory.
  std::array<std::uint8_t, kMemorySize>& memory() { return memory_; }
  const std::array<std::uint8_t, kMemorySize>& memory() const { return memory_; }

  // Thermometers: the temperature that the next conversion measures; the resolution (9 to 12
  // bits, families 0x22 and 0x28), set in the scratchpad and the EEPROM copy alike; the supply.
  double temperature() const { return temperature_; }
  void set_temperature(double celsius) { temperature_ = celsius; }
  int resolution() const;
  void set_resolution(int bits);
  bool bus_powered() const { return busPowered_; }
  void set_bus_powered(bool busPowered) { busPowered_ = busPowered; }
  // The 9 bytes the sensor sends for 0xBE, CRC last.
  std::array<std::uint8_t, 9> Scratchpad() const;
  int conversions() const { return conversions_; }
  int power_losses() const { return powerLosses_; }
  // Memories: their contents; a write-protected one (or a worn one) takes every copy and
  // confirms it, and its contents stay as they were.
  std::vector<std::uint8_t>& contents() { return contents_; }
  const std::vector<std::uint8_t>& contents() const { return contents_; }
  bool write_protected() const { return writeProtected_; }
  void set_write_protected(bool writeProtected) { writeProtected_ = writeProtected; }
  int copies() const { return copies_; }
  // Switches (switch_models.cpp): the output latches (bit n: channel n, 0 conducting, pulling
  // its pin low), the pins a load holds low, the pins as they are, the activity latches (0x29:
  // pins that changed their level since they were last reset), the number of channels.
  int channels() const { return id_[0] == 0x3A ? 2 : 8; }
  std::uint8_t latches() const { return latches_; }
  void set_latches(std::uint8_t latches);
  std::uint8_t held_low() const { return heldLow_; }
  void set_held_low(std::uint8_t pins);
  std::uint8_t pins() const;
  std::uint8_t activity() const { return activity_; }
  void clear_activity() { activity_ = 0; }
  // A switch whose writes do not take: it confirms them, and its latches stay as they were.
  bool stuck() const { return stuck_; }
  void set_stuck(bool stuck) { stuck_ = stuck; }
  // The next `count` CRC16s (a 0x3A: PIO bytes' complements) that the device sends are
  // damaged; -1: all of them; 0: none.
  void set_damaged_checks(int count) { damagedChecks_ = count; }
  // Counters: page n's counter; pulses on input 0 (page 14) or 1 (page 15) advance theirs.
  std::uint32_t counter(int page) const { return counters_[static_cast<std::size_t>(page) & 15]; }
  void set_counter(int page, std::uint32_t value) {
    counters_[static_cast<std::size_t>(page) & 15] = value;
  }
  void Pulse(int input, std::uint32_t pulses);

  // A bus reset: true when the device answers it with its presence (a memory that is
  // programming does not).
  bool Reset(Micros at = 0);
  // The level the device puts on the bus in the next slot: false pulls low, true releases.
  bool Output() const;
  // The level the slot ended with (the master's bit AND every output).
  void Observe(bool level, Micros at = 0);
  // Before each slot or reset: time goes on (a conversion may be done, or lose its power).
  void Traffic(Micros at);
  // The strong pull-up begins (lasting until `until`, or until PullUpEnded), or ends.
  void PullUp(Micros at, Micros until);
  void PullUpEnded(Micros at);
  // What the device did that the trace should tell (a conversion done, power lost); then empty.
  std::string TakeNote();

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
    kFunction,     // the models: a function command follows
    kReceive,      // the models: bytes of a function's arguments or data
    kSend,         // the models: the device sends `out_`, then 1s
    kConverting,   // thermometers after 0x44: read slots answer 0 while a powered one converts
    kPowerRead,    // thermometers after 0xB4: read slots answer 0 from one powered by the bus
    kProgramming,  // memories after an accepted copy: read slots answer 1 until it is done
    kCopyDone,     // memories after the copy: read slots answer 0 and 1 in turn (0xAA)
    kIdle,
  };
  // A command that takes time and, from a device powered by the bus, the strong pull-up.
  enum class Job : std::uint8_t { kNone, kConversion, kScratchpadCopy, kMemoryCopy };
  bool IdentityBit(int n) const { return (id_[n / 8] >> (n % 8)) & 1; }
  State Selected() const {
    return model_ == Model::kPlain ? State::kMemoryCommand : State::kFunction;
  }
  void TakeIdentityCommand(std::uint8_t command);
  void TakeMemoryCommand(std::uint8_t command);
  // device_models.cpp
  void TakeFunction(std::uint8_t command, Micros at);
  void TakeArgument(std::uint8_t byte, Micros at);
  void Send(std::vector<std::uint8_t> bytes);
  void StartJob(Job job, Micros at, Micros length);
  void FinishJob();
  void PowerOn(const char* why);
  void Convert();
  int ThermometerBits() const;
  std::size_t ScratchpadBytes() const;
  bool CopyAuthorized(std::uint16_t address, std::uint8_t endStatus) const;
  // A bus reset ends what a memory was being sent (a byte cut short sets the partial flag).
  void ResetHeard();
  // switch_models.cpp: the switches' and counters' functions, and what they send next once
  // what they were sending is out.
  void TakeSwitchFunction(std::uint8_t command);
  void TakeSwitchArgument(std::uint8_t byte);
  void SendMore();
  std::uint8_t PioByte() const;
  // The complement of the CRC16 of `crc`'s run, least significant byte first, damaged when a
  // fault says so.
  void SendCrc(std::vector<std::uint8_t>& bytes, std::uint16_t crc);
  std::vector<std::uint8_t> CounterPage(std::size_t page, std::size_t from,
                                        std::vector<std::uint8_t> head);

  Identity id_;
  Model model_ = Model::kPlain;
  bool alarm_;
  std::array<std::uint8_t, kMemorySize> memory_{};
  // The models.
  std::uint8_t function_ = 0;
  std::vector<std::uint8_t> in_;
  std::vector<std::uint8_t> out_;
  std::size_t outIndex_ = 0;
  Job job_ = Job::kNone;
  Micros jobStart_ = 0;
  Micros jobEnd_ = 0;
  bool jobSawPower_ = false;  // a pull-up (or its absence) has followed the command
  Micros jobPoweredUntil_ = 0;
  std::string note_;
  // Thermometers: the scratchpad's temperature, alarm and configuration bytes, the EEPROM copy
  // of the last three, and the count bytes of family 0x10.
  double temperature_ = 20.0;
  bool busPowered_ = false;
  std::uint8_t temperatureLow_ = 0;
  std::uint8_t temperatureHigh_ = 0;
  std::uint8_t countRemain_ = 0;
  std::array<std::uint8_t, 3> settings_{};  // high alarm, low alarm, configuration
  std::array<std::uint8_t, 3> eepromSettings_{};
  int conversions_ = 0;
  int powerLosses_ = 0;
  // Memories: the contents, the scratchpad (8 bytes of it for 0x2D), its target address,
  // end-and-status byte and the whole bytes written to it since the address.
  std::vector<std::uint8_t> contents_;
  std::array<std::uint8_t, 32> scratchpad_{};
  std::uint16_t target_ = 0;
  std::uint8_t endStatus_ = 0;
  std::size_t scratchpadBytesWritten_ = 0;
  bool writeProtected_ = false;
  int copies_ = 0;
  // Switches and counters: what follows when out_ is sent (see SendMore).
  enum class Stream : std::uint8_t { kNone, kPio, kChannels, kConfirmations, kWriteAgain, kPages };
  Stream stream_ = Stream::kNone;
  std::uint16_t runCrc_ = 0;
  int runBytes_ = 0;
  std::size_t page_ = 0;
  std::uint8_t latches_ = 0xFF;
  std::uint8_t heldLow_ = 0;
  std::uint8_t activity_ = 0;
  bool stuck_ = false;
  int damagedChecks_ = 0;
  std::array<std::uint32_t, 16> counters_{};
  State state_ = State::kIdle;
  int bit_ = 0;             // bits done in the current byte or identity walk
  std::uint8_t shift_ = 0;  // byte being assembled
  int searchPhase_ = 0;     // 0 bit, 1 complement, 2 direction
  bool selectMatches_ = true;
  std::uint8_t memoryCommand_ = 0;
  std::uint8_t address_ = 0;
};

}  // namespace sim

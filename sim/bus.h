// The simulated Mivel bus: the devices on it (or none), and a short that holds it low.
// Every slot is the master's bit AND the outputs of all devices (wired-AND).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device.h"

namespace sim {

// What a bus reset saw, as the chip reports it in bits 1-0 of its reset answer.
enum class ResetOutcome : std::uint8_t {
  kShorted = 0,
  kPresence = 1,
  kAlarmPresence = 2,
  kNone = 3
};

class Bus {
 public:
  // Presence when any device answers; alarming presence when one of them has its alarm set
  // (a device with its alarm set answers the reset with an alarming presence pulse). A short
  // planned after a number of resets begins once the last of them is done.
  // `at`: the time on the emulator's clock, for the devices that keep time.
  ResetOutcome Reset(Micros at = 0);
  // One time slot: the master writes `bit` (1 releases the bus so devices can pull it low).
  bool Slot(bool bit, Micros at = 0);
  // Eight slots, least significant bit first; returns the byte seen on the bus.
  std::uint8_t Byte(std::uint8_t value, Micros at = 0);
  // Noise on the line: of the bytes equal to `value` that the master writes from now on, the
  // first `after` go through, the next `times` reach the bus with the bits of `mask` flipped.
  void NoiseOnWrites(std::uint8_t value, std::uint8_t mask, int times = 1, int after = 0);
  // The strong pull-up begins (until `until`) or ends.
  void PullUp(Micros at, Micros until);
  void PullUpEnded(Micros at);
  // What the devices did that the trace should tell, one line each; then none.
  std::vector<std::string> TakeNotes();

  void Add(const Device& device) { devices_.push_back(device); }
  bool Remove(const Identity& id);
  Device* Find(const Identity& id);
  std::vector<Device>& devices() { return devices_; }
  const std::vector<Device>& devices() const { return devices_; }
  bool shorted() const { return shorted_; }
  void set_shorted(bool shorted) {
    shorted_ = shorted;
    resetsBeforeShort_ = 0;
  }
  // The bus shorts after `resets` more resets (1: right after the next one), as a short that
  // comes while a program is using the bus.
  void ShortAfterResets(int resets) { resetsBeforeShort_ = resets > 0 ? resets : 0; }

 private:
  std::vector<Device> devices_;
  bool shorted_ = false;
  int resetsBeforeShort_ = 0;
  struct Noise {
    std::uint8_t value;
    std::uint8_t mask;
    int times;
    int after;
  };
  std::vector<Noise> noise_;
  std::vector<std::string> notes_;
};

// A few devices for the demo and for tests that just need some, none alarming (an alarming
// device makes every reset report an alarming presence): a plain device of family 0x01 (first,
// for tests that use its memory), three thermometers (28.0000A1B2C3D4 with a supply, 21.5
// degrees; 28.000000000F17 powered by the bus, 10 bits, 19.25 degrees; 10.00000803C4E5 with a
// supply, 23.8125 degrees) and a memory, 2D.0000000C0DE5, its first page holding text.
Bus DefaultBus();

// One device from text: "FF:SERIAL" (hexadecimal family and serial; the CRC is computed) or a
// full identity (see ParseIdentity; taken as given, even with a wrong CRC), then attributes,
// each after a ':'. The family decides the model (see Device::ForFamily); the attributes:
//   alarm               its alarm is set
//   plain               the plain model whatever the family
//   temperature=C       a thermometer's temperature in degrees Celsius (-55 to 125)
//   resolution=BITS     a thermometer's resolution, 9 to 12 (families 0x22 and 0x28)
//   bus, supply         a thermometer or memory powered by the bus, or with a supply of its own
//   memory=HEX          the memory's first bytes (a memory's or a plain device's)
//   protected           a memory that takes and confirms its copies and keeps its contents
//                       (write-protected, or worn out)
// Returns false on anything else (with what in `error`, when given).
bool ParseDevice(const std::string& text, Device& device, std::string* error = nullptr);
// Applies attributes ("temperature=25", "bus", ...; without the identity) to a device.
bool ApplyAttribute(const std::string& attribute, Device& device, std::string* error = nullptr);
// A bus from text, one item a line: a device as above, "short", "empty"; '#' starts a comment.
// On a bad line returns false and names it in `error`.
bool ParseBus(const std::string& text, Bus& bus, std::string& error);
// The same from a file: false with `error` set ("cannot read PATH: it is a directory", or
// "PATH: line 2: ...") when it cannot be read or a line is bad.
bool ReadBusFile(const std::string& path, Bus& bus, std::string& error);

}  // namespace sim

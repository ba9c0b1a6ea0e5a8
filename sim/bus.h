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
  // (a device with its alarm set answers the reset with an alarming presence pulse).
  ResetOutcome Reset();
  // One time slot: the master writes `bit` (1 releases the bus so devices can pull it low).
  bool Slot(bool bit);
  // Eight slots, least significant bit first; returns the byte seen on the bus.
  std::uint8_t Byte(std::uint8_t value);

  void Add(const Device& device) { devices_.push_back(device); }
  bool Remove(const Identity& id);
  Device* Find(const Identity& id);
  std::vector<Device>& devices() { return devices_; }
  const std::vector<Device>& devices() const { return devices_; }
  bool shorted() const { return shorted_; }
  void set_shorted(bool shorted) { shorted_ = shorted; }

 private:
  std::vector<Device> devices_;
  bool shorted_ = false;
};

// A few devices for the demo and for tests that just need some: two of family 0x28, one of
// 0x10, one of 0x01, none alarming (an alarming device makes every reset report an alarming
// presence).
Bus DefaultBus();

// One device from text: "FF:SERIAL" (hexadecimal family and serial; the CRC is computed) or a
// full identity (see ParseIdentity; taken as given, even with a wrong CRC), optionally followed
// by ":alarm". Returns false on anything else.
bool ParseDevice(const std::string& text, Device& device);
// A bus from text, one item a line: a device as above, "short", "empty"; '#' starts a comment.
// On a bad line returns false and names it in `error`.
bool ParseBus(const std::string& text, Bus& bus, std::string& error);

}  // namespace sim

/*
 * Models a one-wire style bus as a set of devices sharing one level, and builds such a bus from
 * text. Reset and Slot touch the devices directly, while Byte is built from eight calls to Slot. A
 * short overrides the devices in both. The parsers turn words into devices and add them in reading
 * order.
 */
#include "bus.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace sim {

ResetOutcome Bus::Reset() {
  // A short is reported before the devices are reset, so they keep the state they had.
  if (shorted_) return ResetOutcome::kShorted;
  for (Device& device : devices_) device.Reset();
  if (devices_.empty()) return ResetOutcome::kNone;
  const bool alarm =
      std::any_of(devices_.begin(), devices_.end(), [](const Device& d) { return d.alarm(); });
  return alarm ? ResetOutcome::kAlarmPresence : ResetOutcome::kPresence;
}

bool Bus::Slot(bool bit) {
  if (shorted_) return false;
  bool level = bit;
  // Outputs are gathered before a device observes the slot, so no device reacts to a half-settled
  // level. Once the level is low the remaining devices are not asked for output, yet all of them
  // still observe the result.
  for (const Device& device : devices_) level = level && device.Output();
  for (Device& device : devices_) device.Observe(level);
  return level;
}

std::uint8_t Bus::Byte(std::uint8_t value) {
  std::uint8_t seen = 0;
  for (int i = 0; i < 8; ++i) {
    if (Slot(((value >> i) & 1) != 0)) seen = static_cast<std::uint8_t>(seen | (1u << i));
  }
  return seen;
}

bool Bus::Remove(const Identity& id) {
  const auto it =
      std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.id() == id; });
  if (it == devices_.end()) return false;
  devices_.erase(it);
  return true;
}

// The pointer refers into the vector, so a later Add or Remove can invalidate it.
Device* Bus::Find(const Identity& id) {
  for (Device& device : devices_) {
    if (device.id() == id) return &device;
  }
  return nullptr;
}

Bus DefaultBus() {
  Bus bus;
  bus.Add(Device(MakeIdentity(0x28, 0x0000A1B2C3D4)));
  bus.Add(Device(MakeIdentity(0x28, 0x000000000F17)));
  bus.Add(Device(MakeIdentity(0x10, 0x00000803C4E5)));
  bus.Add(Device(MakeIdentity(0x01, 0x0000004A2F60)));
  return bus;
}

static bool ParseHex(const std::string& text, std::uint64_t limit, std::uint64_t& value) {
  // Sixteen hex digits fill 64 bits exactly, so the conversion cannot overflow.
  if (text.empty() || text.size() > 16) return false;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, 16);
  if (*end != '\0' || parsed > limit) return false;
  value = parsed;
  return true;
}

bool ParseDevice(const std::string& text, Device& device) {
  std::string body = text;
  bool alarm = false;
  const std::string alarmSuffix = ":alarm";
  if (body.size() > alarmSuffix.size() &&
      body.compare(body.size() - alarmSuffix.size(), alarmSuffix.size(), alarmSuffix) == 0) {
    alarm = true;
    body.resize(body.size() - alarmSuffix.size());
  }
  const std::size_t colon = body.find(':');
  // With a colon the text is family and serial: "28:F17" gives family 0x28 and serial 0xF17.
  if (colon != std::string::npos) {
    std::uint64_t family = 0;
    std::uint64_t serial = 0;
    if (!ParseHex(body.substr(0, colon), 0xFF, family) ||
        !ParseHex(body.substr(colon + 1), 0xFFFFFFFFFFFFull, serial)) {
      return false;
    }
    device = Device(MakeIdentity(static_cast<std::uint8_t>(family), serial), alarm);
    return true;
  }
  const auto id = ParseIdentity(body);
  if (!id) return false;
  device = Device(*id, alarm);
  return true;
}

bool ParseBus(const std::string& text, Bus& bus, std::string& error) {
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    if (const std::size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      Device device(Identity{});
      if (word == "short") {
        bus.set_shorted(true);
      } else if (word == "empty") {
        // Drops the devices read so far but leaves a short in force; later words may add devices
        // again.
        bus.devices().clear();
      } else if (ParseDevice(word, device)) {
        bus.Add(device);
      } else {
        // Words before the bad one have already changed the bus and are not undone.
        error = "line " + std::to_string(number) + ": cannot read \"" + word + "\"";
        return false;
      }
    }
  }
  return true;
}

}  // namespace sim

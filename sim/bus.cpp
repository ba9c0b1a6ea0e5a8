#include "bus.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

namespace sim {

ResetOutcome Bus::Reset(Micros at) {
  for (Device& device : devices_) device.Traffic(at);
  if (shorted_) return ResetOutcome::kShorted;
  bool present = false;
  bool alarm = false;
  for (Device& device : devices_) {
    if (!device.Reset(at)) continue;
    present = true;
    alarm = alarm || device.alarm();
  }
  if (resetsBeforeShort_ > 0 && --resetsBeforeShort_ == 0) shorted_ = true;
  if (!present) return ResetOutcome::kNone;
  return alarm ? ResetOutcome::kAlarmPresence : ResetOutcome::kPresence;
}

bool Bus::Slot(bool bit, Micros at) {
  for (Device& device : devices_) device.Traffic(at);
  if (shorted_) return false;
  bool level = bit;
  for (const Device& device : devices_) level = level && device.Output();
  for (Device& device : devices_) device.Observe(level, at);
  return level;
}

void Bus::NoiseOnWrites(std::uint8_t value, std::uint8_t mask, int times, int after) {
  if (mask != 0 && times > 0) noise_.push_back({value, mask, times, after});
}

std::uint8_t Bus::Byte(std::uint8_t value, Micros at) {
  for (auto noise = noise_.begin(); noise != noise_.end(); ++noise) {
    if (noise->value != value) continue;
    if (noise->after > 0) {
      --noise->after;
      break;
    }
    value = static_cast<std::uint8_t>(value ^ noise->mask);
    char text[48];
    std::snprintf(text, sizeof text, "noise: 0x%02X written as 0x%02X", noise->value, value);
    notes_.push_back(text);
    if (--noise->times == 0) noise_.erase(noise);
    break;
  }
  std::uint8_t seen = 0;
  for (int i = 0; i < 8; ++i) {
    if (Slot(((value >> i) & 1) != 0, at)) seen = static_cast<std::uint8_t>(seen | (1u << i));
  }
  return seen;
}

void Bus::PullUp(Micros at, Micros until) {
  for (Device& device : devices_) device.PullUp(at, until);
}

void Bus::PullUpEnded(Micros at) {
  for (Device& device : devices_) device.PullUpEnded(at);
}

std::vector<std::string> Bus::TakeNotes() {
  std::vector<std::string> notes;
  notes.swap(notes_);
  for (Device& device : devices_) {
    std::string note = device.TakeNote();
    if (!note.empty()) notes.push_back(FormatIdentity(device.id()) + ": " + note);
  }
  return notes;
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
  bus.Add(Device(MakeIdentity(0x01, 0x0000004A2F60)));
  Device warm = Device::ForFamily(MakeIdentity(0x28, 0x0000A1B2C3D4));
  warm.set_temperature(21.5);
  bus.Add(warm);
  Device parasite = Device::ForFamily(MakeIdentity(0x28, 0x000000000F17));
  parasite.set_temperature(19.25);
  parasite.set_resolution(10);
  parasite.set_bus_powered(true);
  bus.Add(parasite);
  Device fine = Device::ForFamily(MakeIdentity(0x10, 0x00000803C4E5));
  fine.set_temperature(23.8125);
  bus.Add(fine);
  Device memory = Device::ForFamily(MakeIdentity(0x2D, 0x0000000C0DE5));
  const char text[] = "VESTRAL emulated memory, page 0";
  std::copy(text, text + sizeof text - 1, memory.contents().begin());
  memory.set_bus_powered(true);
  bus.Add(memory);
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

static bool ParseDecimal(const std::string& text, std::uint64_t& value) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != text.npos) {
    return false;
  }
  value = std::strtoull(text.c_str(), nullptr, 10);
  return value <= 0xFFFFFFFFull;
}

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

static bool Say(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return false;
}

bool ApplyAttribute(const std::string& attribute, Device& device, std::string* error) {
  const std::size_t equals = attribute.find('=');
  const std::string name = attribute.substr(0, equals);
  const std::string value = equals == std::string::npos ? "" : attribute.substr(equals + 1);
  const bool thermometer = device.model() == Model::kThermometer;
  if (equals == std::string::npos) {
    if (name == "alarm") {
      device.set_alarm(true);
    } else if (name == "plain") {
      device = Device(device.id(), device.alarm());
    } else if ((name == "bus" || name == "supply") && device.model() != Model::kPlain) {
      device.set_bus_powered(name == "bus");
    } else if (name == "protected" && device.model() == Model::kMemory) {
      device.set_write_protected(true);
    } else if (name == "stuck" && device.model() == Model::kSwitch) {
      device.set_stuck(true);
    } else if (name == "badcrc" &&
               (device.model() == Model::kSwitch || device.model() == Model::kCounter)) {
      device.set_damaged_checks(-1);
    } else {
      return Say(error, "\"" + attribute + "\" is not an attribute of this device");
    }
    return true;
  }
  if (name == "temperature" && thermometer) {
    char* end = nullptr;
    const double celsius = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0' || !(celsius >= -55 && celsius <= 125)) {
      return Say(error, "temperature takes degrees Celsius from -55 to 125");
    }
    device.set_temperature(celsius);
    return true;
  }
  if (name == "resolution" && thermometer && device.id()[0] != 0x10) {
    char* end = nullptr;
    const long bits = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || bits < 9 || bits > 12) {
      return Say(error, "resolution takes 9 to 12 bits");
    }
    device.set_resolution(static_cast<int>(bits));
    return true;
  }
  const bool switches = device.model() == Model::kSwitch;
  if ((name == "latches" || name == "held") && switches) {
    std::uint64_t mask = 0;
    if (!ParseHex(value, 0xFF, mask)) return Say(error, name + " takes a byte, two hex digits");
    if (name == "latches") {
      device.set_latches(static_cast<std::uint8_t>(mask));
    } else {
      device.set_held_low(static_cast<std::uint8_t>(mask));
    }
    device.clear_activity();  // how it starts, not a change it saw
    return true;
  }
  if (name == "badcrc" && (switches || device.model() == Model::kCounter)) {
    char* end = nullptr;
    const long count = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || count < 0 || count > 1000) {
      return Say(error, "badcrc takes how many checks to damage, 0 to 1000");
    }
    device.set_damaged_checks(static_cast<int>(count));
    return true;
  }
  if (name == "stuck" && switches && (value == "on" || value == "off")) {
    device.set_stuck(value == "on");
    return true;
  }
  if (name == "counts" && device.model() == Model::kCounter) {
    const std::size_t comma = value.find(',');
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    if (comma == std::string::npos || !ParseDecimal(value.substr(0, comma), a) ||
        !ParseDecimal(value.substr(comma + 1), b)) {
      return Say(error, "counts takes the two inputs' counts, A,B (0 to 4294967295)");
    }
    device.set_counter(14, static_cast<std::uint32_t>(a));
    device.set_counter(15, static_cast<std::uint32_t>(b));
    return true;
  }
  if (name == "memory" && !thermometer) {
    const std::size_t room =
        device.model() == Model::kMemory ? device.contents().size() : device.memory().size();
    if (value.size() % 2 != 0 || value.size() / 2 > room) {
      return Say(error, "memory takes pairs of hexadecimal digits, at most " +
                            std::to_string(room) + " bytes");
    }
    for (std::size_t i = 0; i < value.size(); i += 2) {
      const int high = HexValue(value[i]);
      const int low = HexValue(value[i + 1]);
      if (high < 0 || low < 0) return Say(error, "memory takes hexadecimal digits");
      const auto byte = static_cast<std::uint8_t>(high * 16 + low);
      if (device.model() == Model::kMemory) {
        device.contents()[i / 2] = byte;
      } else {
        device.memory()[i / 2] = byte;
      }
    }
    return true;
  }
  return Say(error, "\"" + attribute + "\" is not an attribute of this device");
}

bool ParseDevice(const std::string& text, Device& device, std::string* error) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t colon; (colon = text.find(':', from)) != std::string::npos; from = colon + 1) {
    parts.push_back(text.substr(from, colon - from));
  }
  parts.push_back(text.substr(from));
  std::size_t attributes = 1;
  std::optional<Identity> id;
  std::uint64_t family = 0;
  std::uint64_t serial = 0;
  if (parts.size() >= 2 && ParseHex(parts[0], 0xFF, family) &&
      ParseHex(parts[1], 0xFFFFFFFFFFFFull, serial)) {
    id = MakeIdentity(static_cast<std::uint8_t>(family), serial);
    attributes = 2;
  } else if (parts.size() >= 2 && parts[0].size() <= 2 && ParseHex(parts[0], 0xFF, family)) {
    return Say(error, "cannot read the serial number \"" + parts[1] + "\"");
  } else {
    id = ParseIdentity(parts[0]);
  }
  if (!id) return Say(error, "cannot read the identity \"" + parts[0] + "\"");
  Device made = Device::ForFamily(*id);
  for (std::size_t i = attributes; i < parts.size(); ++i) {
    if (!ApplyAttribute(parts[i], made, error)) return false;
  }
  device = made;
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
        bus.devices().clear();
      } else if (std::string why; ParseDevice(word, device, &why)) {
        bus.Add(device);
      } else {
        error = "line " + std::to_string(number) + ": cannot read \"" + word + "\": " + why;
        return false;
      }
    }
  }
  return true;
}

bool ReadBusFile(const std::string& path, Bus& bus, std::string& error) {
  // A directory opens as a stream that reads as empty: it would be a bus without devices.
  struct stat info = {};
  if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
    error = "cannot read the bus file " + path + ": " +
            (S_ISDIR(info.st_mode) ? "it is a directory" : std::strerror(errno));
    return false;
  }
  std::ifstream file(path);
  if (!file) {
    error = "cannot read the bus file " + path + ": " + std::strerror(errno);
    return false;
  }
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) {
    error = "cannot read the bus file " + path;
    return false;
  }
  if (!ParseBus(text, bus, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

}  // namespace sim

/*
 * Turns one typed line into one action on the emulator and gives back the text to print. The line
 * is split at white space, its first word picks a branch, and the words after it are read from the
 * same stream, in order. A branch checks its arguments before it changes anything. Work on a found
 * device or on the answer faults runs inside a callback that the emulator calls with its bus or
 * its faults, and nothing is kept here from one line to the next.
 */
#include "console.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace sim {

namespace {

const char kHelp[] =
    "devices | add ID[:ATTRIBUTE..] | remove ID | set ID ATTRIBUTE.. | alarm ID on|off |\n"
    "short on|off|after N | silent on|off | unplug | replug | unsolicited HH.. | lose N |\n"
    "extra N HH | clear | status | trace | help |\n"
    "state ID | pin ID CHANNEL low|free | pulse ID A|B [N]\n"
    "(ATTRIBUTE: temperature=C, resolution=BITS, bus, supply, memory=HEX, protected, alarm;\n"
    "switches: latches=HH, held=HH, stuck[=on|off], badcrc[=N]; counters: counts=A,B, badcrc[=N];\n"
    "short after N: the bus shorts once N more bus resets are done)\n";

// Takes the next word from the stream even when it is neither "on" nor "off"; `on` is then left as
// it was.
bool ReadSwitch(std::istringstream& words, bool& on) {
  std::string word;
  if (!(words >> word)) return false;
  if (word == "on") {
    on = true;
  } else if (word == "off") {
    on = false;
  } else {
    return false;
  }
  return true;
}

// Takes one or two characters, so "7" gives 0x07 and "fF" gives 0xFF. The end pointer has to reach
// the end of the word: strtoul alone would read "1g" as 1.
bool ReadByte(const std::string& word, std::uint8_t& byte) {
  if (word.empty() || word.size() > 2) return false;
  char* end = nullptr;
  const unsigned long value = std::strtoul(word.c_str(), &end, 16);
  if (*end != '\0') return false;
  byte = static_cast<std::uint8_t>(value);
  return true;
}

// Nine digits at most: the largest value, 999999999, fits the int and the 32-bit count that
// callers cast it to. Other characters are refused first, so std::stoul sees only digits and does
// not throw.
bool ReadCount(const std::string& word, std::size_t& count) {
  if (word.empty() || word.size() > 9 ||
      word.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  count = std::stoul(word);
  return true;
}

// Highest bit first: Bits(0x05, 4) is "0101".
std::string Bits(std::uint8_t byte, int count) {
  std::string text;
  for (int bit = count - 1; bit >= 0; --bit) text += ((byte >> bit) & 1) != 0 ? '1' : '0';
  return text;
}

// "latches 11111110, pins 11110110, on 0, activity 00001001" (channel 0 rightmost), or
// "A (page 14) 12, B (page 15) 0".
std::string DeviceState(const Device& device) {
  // Callers let only switches and counters through, so what is not a counter is read as a switch
  // below.
  if (device.model() == Model::kCounter) {
    return "A (page 14) " + std::to_string(device.counter(14)) + ", B (page 15) " +
           std::to_string(device.counter(15)) + "\n";
  }
  const int channels = device.channels();
  std::string on;
  // A latch bit of 0 conducts, so the zeros are listed: latches 11111010 give "0,2".
  for (int channel = 0; channel < channels; ++channel) {
    // Appended piece by piece: GCC 12's -Wrestrict at -O3 flags "," + std::to_string(...).
    if (((device.latches() >> channel) & 1) == 0)
      on.append(on.empty() ? "" : ",").append(std::to_string(channel));
  }
  std::string text = "latches " + Bits(device.latches(), channels) + ", pins " +
                     Bits(device.pins(), channels) + ", on " + (on.empty() ? "none" : on);
  if (device.held_low() != 0) text += ", held low " + Bits(device.held_low(), channels);
  if (device.id()[0] == 0x29) text += ", activity " + Bits(device.activity(), channels);
  return text + "\n";
}

const char* LevelName(BusLevel level) {
  switch (level) {
    case BusLevel::kNormal:
      return "normal";
    case BusLevel::kStrongPullUp:
      return "strong pull-up";
    case BusLevel::kProgramming:
      return "programming voltage";
  }
  return "?";
}

}  // namespace

std::string RunConsoleCommand(Emulator& emulator, const std::string& line) {
  std::istringstream words(line);
  std::string command;
  // A blank line gets an empty reply, not an error.
  if (!(words >> command)) return "";
  std::string argument;
  bool on = false;
  if (command == "help") return kHelp;
  if (command == "devices") {
    std::string reply;
    for (const Identity& id : emulator.Devices()) reply += FormatIdentity(id) + "\n";
    return reply.empty() ? "no devices\n" : reply;
  }
  if (command == "add" || command == "remove") {
    // Starts with a placeholder identity and is handed to ParseDevice to fill in; remove then uses
    // nothing of it but the identity.
    Device device(Identity{});
    if (!(words >> argument) || !ParseDevice(argument, device)) return "cannot read the device\n";
    if (command == "add") {
      emulator.AddDevice(device);
      return "added " + FormatIdentity(device.id()) + "\n";
    }
    return emulator.RemoveDevice(device.id()) ? "removed\n" : "no such device\n";
  }
  if (command == "set") {
    Device device(Identity{});
    if (!(words >> argument) || !ParseDevice(argument, device))
      return "usage: set ID ATTRIBUTE..\n";
    std::vector<std::string> attributes;
    for (std::string attribute; words >> attribute;) attributes.push_back(attribute);
    if (attributes.empty()) return "usage: set ID ATTRIBUTE..\n";
    const Identity id = device.id();
    return emulator.WithBus([&](Bus& bus) -> std::string {
      Device* found = bus.Find(id);
      if (found == nullptr) return "no such device\n";
      // The attributes go to a copy, stored only when all of them are accepted: if the second of
      // three is refused, the first is not kept either. The copy holds the whole device, its place
      // in the bus protocol included, so storing it does not disturb a transfer under way.
      Device changed = *found;
      for (const std::string& attribute : attributes) {
        std::string error;
        if (!ApplyAttribute(attribute, changed, &error)) return error + "\n";
      }
      *found = changed;
      return "ok\n";
    });
  }
  if (command == "state" || command == "pin" || command == "pulse") {
    Device device(Identity{});
    const std::string usage = command == "state" ? "usage: state ID\n"
                              : command == "pin" ? "usage: pin ID CHANNEL low|free\n"
                                                 : "usage: pulse ID A|B [N]\n";
    if (!(words >> argument) || !ParseDevice(argument, device)) return usage;
    std::string which;
    std::string extra;
    // Stays 1 when pulse is given no count.
    std::size_t number = 1;
    if (command != "state") {
      if (!(words >> which)) return usage;
      if (command == "pin" && (!(words >> extra) || (extra != "low" && extra != "free"))) {
        return usage;
      }
      // A missing count is fine, a malformed one is not: "pulse ID A" sends 1 pulse, "pulse ID A
      // 5" sends 5, and "pulse ID A x" gets the usage line.
      if (command == "pulse" && words >> extra && !ReadCount(extra, number)) return usage;
    }
    const Identity id = device.id();
    return emulator.WithBus([&](Bus& bus) -> std::string {
      Device* found = bus.Find(id);
      if (found == nullptr) return "no such device\n";
      if (command == "pin") {
        std::size_t channel = 0;
        if (found->model() != Model::kSwitch) return "not a switch\n";
        // The bound also keeps the shift below within a byte: a two-channel switch takes 0 and 1,
        // an eight-channel one 0 to 7.
        if (!ReadCount(which, channel) || channel >= static_cast<std::size_t>(found->channels())) {
          return "no such channel\n";
        }
        const auto bit = static_cast<std::uint8_t>(1u << channel);
        // Only this channel's bit changes: with 0x05 held, "free" on channel 2 clears 0x04 and
        // leaves 0x01.
        found->set_held_low(static_cast<std::uint8_t>(extra == "low" ? found->held_low() | bit
                                                                     : found->held_low() & ~bit));
      } else if (command == "pulse") {
        if (found->model() != Model::kCounter) return "not a counter\n";
        // The letter is checked after the lookup, so an unknown device is reported ahead of a
        // wrong input.
        if (which != "A" && which != "B" && which != "a" && which != "b") return usage;
        found->Pulse(which == "A" || which == "a" ? 0 : 1, static_cast<std::uint32_t>(number));
      } else if (found->model() != Model::kSwitch && found->model() != Model::kCounter) {
        return "neither a switch nor a counter\n";
      }
      // All three commands answer with the state as it is now, after any change.
      return DeviceState(*found);
    });
  }
  if (command == "alarm") {
    Device device(Identity{});
    if (!(words >> argument) || !ParseDevice(argument, device) || !ReadSwitch(words, on)) {
      return "usage: alarm ID on|off\n";
    }
    return emulator.SetAlarm(device.id(), on) ? "ok\n" : "no such device\n";
  }
  // Has to come before the plain on/off form, which would refuse the word "after". A line that
  // ends in "after" without a number does not match here, but gets the same usage text from that
  // form.
  if (command == "short" && line.find(" after ") != std::string::npos) {
    std::size_t resets = 0;
    if (!(words >> argument) || argument != "after" || !(words >> argument) ||
        !ReadCount(argument, resets) || resets == 0) {
      return "usage: short on|off|after N\n";
    }
    emulator.ShortAfterResets(static_cast<int>(resets));
    return "ok\n";
  }
  if (command == "short" || command == "silent") {
    if (!ReadSwitch(words, on)) {
      return "usage: " + command + (command == "short" ? " on|off|after N\n" : " on|off\n");
    }
    if (command == "short") {
      emulator.SetShorted(on);
    } else {
      emulator.SetSilent(on);
    }
    return "ok\n";
  }
  if (command == "unplug") {
    emulator.Unplug();
    return "ok\n";
  }
  if (command == "replug") {
    emulator.Replug();
    return "ok\n";
  }
  if (command == "unsolicited") {
    std::vector<std::uint8_t> bytes;
    std::uint8_t byte = 0;
    // Every byte is read before anything is sent, so one bad word means that none go out.
    while (words >> argument) {
      if (!ReadByte(argument, byte)) return "usage: unsolicited HH [HH..]\n";
      bytes.push_back(byte);
    }
    if (bytes.empty()) return "usage: unsolicited HH [HH..]\n";
    emulator.SendUnsolicited(bytes);
    return "ok\n";
  }
  if (command == "lose" || command == "extra") {
    std::size_t position = 0;
    std::uint8_t byte = 0;
    std::string value;
    // Both commands take a position, and 0 is accepted; only extra goes on to read a byte.
    if (!(words >> argument) || !ReadCount(argument, position) ||
        (command == "extra" && (!(words >> value) || !ReadByte(value, byte)))) {
      return command == "lose" ? "usage: lose N\n" : "usage: extra N HH\n";
    }
    emulator.WithFaults([&](Faults& faults) {
      if (command == "lose") {
        faults.LoseAnswer(position);
      } else {
        faults.ExtraAfterAnswer(position, byte);
      }
    });
    return "ok\n";
  }
  if (command == "clear") {
    emulator.WithFaults([](Faults& faults) { faults.Clear(); });
    return "ok\n";
  }
  if (command == "status") {
    const ChipStatus status = emulator.Status();
    // The longest reply, about 110 characters with a ten-digit rate, fits; snprintf would cut a
    // longer one short.
    char text[160];
    std::snprintf(text, sizeof text, "%s mode, %u baud, level %s, %s%s%s\n",
                  status.mode == ChipMode::kCommand ? "command" : "data", status.rate,
                  LevelName(status.level), status.present ? "plugged in" : "unplugged",
                  status.powered ? "" : ", no power",
                  status.awaitingTimingByte ? ", waiting for the timing byte" : "");
    return text;
  }
  if (command == "trace") return emulator.FormatTrace();
  return "unknown command \"" + command + "\" (try help)\n";
}

}  // namespace sim

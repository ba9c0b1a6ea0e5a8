#include "command_line.h"

#include <cstdlib>

#include "bus.h"

namespace sim {

namespace {

const char kIntroduction[] =
    "usage: vestral-sim [options]\n"
    "Runs an emulated SK4410R adapter (RQ6204 chip) with a simulated Mivel bus behind it.\n";

const char kClosing[] =
    "\n"
    "On a pseudo-terminal there are no breaks and no DTR or RTS: the adapter is always powered\n"
    "and a drop of the line rate to 9600 while the chip runs faster is its power-on reset.\n"
    "\n"
    "While it runs it takes commands on standard input (one a line; 'help' lists them):\n"
    "devices, add ID, remove ID, set ID ATTRIBUTE.., alarm ID on|off, short on|off,\n"
    "state ID, pin ID CHANNEL low|free, pulse ID A|B [N],\n"
    "silent on|off, unplug, replug,\n"
    "unsolicited HH.., lose N, extra N HH, clear, status, trace.\n"
    "Stops on SIGINT or SIGTERM, or on the command 'quit'.\n";

// The column where the options' texts start.
constexpr std::size_t kColumn = 23;

// A decimal number from `low` to `high`, digits only.
bool Number(const std::string& text, int low, int high, int& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const std::size_t first = text.find_first_not_of('0');
  if (first != std::string::npos && text.size() - first > 9) return false;
  const long number = std::strtol(text.c_str(), nullptr, 10);
  if (number < low || number > high) return false;
  value = static_cast<int>(number);
  return true;
}

const ProgramOption kOptions[] = {
    {"\nWhere it listens (one of):\n", "--socket", "PATH", "a path", 0, 0,
     "the host layer's simulated-device socket at PATH",
     [](CommandLine& line, const std::string& value, std::string&) {
       line.socketPath = value;
       return true;
     }},
    {nullptr, "--pty", "", "", 0, 0, "a pseudo-terminal (the default); its slave's path is printed",
     [](CommandLine& line, const std::string&, std::string&) {
       line.socketPath.clear();
       return true;
     }},
    {nullptr, "--link", "PATH", "a path", 0, 0,
     "also make PATH a symbolic link to the socket or terminal\n"
     "(e.g. ~/.wine/dosdevices/com1 for Wine)",
     [](CommandLine& line, const std::string& value, std::string&) {
       line.link = value;
       return true;
     }},
    {nullptr, "--com", "N", "a port number", 0, 255,
     "link COMn of the host root ($VESTRAL_ROOT/devices/comN), N {range}",
     [](CommandLine& line, const std::string& value, std::string&) {
       return Number(value, 0, 255, line.com);
     }},
    {nullptr, "--root", "DIR", "a directory", 0, 0,
     "the host root for --com (default $VESTRAL_ROOT, else the library's own:\n"
     "$XDG_RUNTIME_DIR/vestral-UID or /tmp/vestral-UID)",
     [](CommandLine& line, const std::string& value, std::string&) {
       line.root = value;
       return true;
     }},

    {"\n"
     "The bus (default: five devices, the plain 01.0000004A2F60.., the temperature sensors\n"
     "28.0000A1B2C3D4.. at 21.5 C, 28.000000000F17.. at 19.25 C powered by the bus and\n"
     "10.00000803C4E5.. at 23.8125 C, and the memory 2D.0000000C0DE5..):\n",
     "--device", "ID", "a device", 0, 0,
     "a device; repeat for more: FF:SERIAL (hexadecimal family and\n"
     "48-bit serial, CRC computed) or a full identity in 16 hex digits;\n"
     "then attributes, each after a colon: alarm (its alarm set);\n"
     "temperature=C for families 10, 22 and 28, resolution=BITS\n"
     "(9 to 12) for 22 and 28;\n"
     "memory=HEX (its first bytes); protected (a memory whose copies\n"
     "do not take); bus or supply (its power); for switches (3A, 29)\n"
     "latches=HH (1: off), held=HH (pins a load holds low), stuck\n"
     "(writes do not take), badcrc[=N] (damaged CRC16s); for counters\n"
     "(1D) counts=A,B and badcrc[=N]; plain\n"
     "(a device of the emulator's own command set, whatever its family)",
     [](CommandLine& line, const std::string& value, std::string& error) {
       Device device(Identity{});
       if (!ParseDevice(value, device)) {
         error = "cannot read device \"" + value + "\"";
         return false;
       }
       line.devices.Add(device);
       line.defaultBus = false;
       return true;
     }},
    {nullptr, "--bus", "FILE", "a file", 0, 0,
     "devices from FILE, one or more a line, 'short', '#' comments",
     [](CommandLine& line, const std::string& value, std::string& error) {
       if (!ReadBusFile(value, line.devices, error)) return false;
       line.defaultBus = false;
       return true;
     }},
    {nullptr, "--empty", "", "", 0, 0, "no devices",
     [](CommandLine& line, const std::string&, std::string&) {
       line.defaultBus = false;
       return true;
     }},
    {nullptr, "--short", "", "", 0, 0, "the bus is shorted",
     [](CommandLine& line, const std::string&, std::string&) {
       line.devices.set_shorted(true);
       return true;
     }},

    {"\nThe chip:\n", "--revision", "N", "a chip revision", 0, 7,
     "chip revision {range} reported in reset answers (default 3)",
     [](CommandLine& line, const std::string& value, std::string&) {
       int revision = 0;
       if (!Number(value, 0, 7, revision)) return false;
       line.config.chip.revision = static_cast<std::uint8_t>(revision);
       return true;
     }},
    {nullptr, "--no-program-voltage", "", "", 0, 0, "the adapter has no programming voltage",
     [](CommandLine& line, const std::string&, std::string&) {
       line.config.chip.programVoltage = false;
       return true;
     }},
    {nullptr, "--pacing", "", "", 0, 0, "bytes take their wire time, bus operations their bus time",
     [](CommandLine& line, const std::string&, std::string&) {
       line.config.chip.pacing = true;
       return true;
     }},

    {"\n", "--trace", "", "", 0, 0,
     "print the trace (bytes received, answers, line events) as it grows",
     [](CommandLine& line, const std::string&, std::string&) {
       line.trace = true;
       return true;
     }},
    {nullptr, "--quiet", "", "", 0, 0, "take no commands from standard input",
     [](CommandLine& line, const std::string&, std::string&) {
       line.commands = false;
       return true;
     }},
    {nullptr, "--stop-at-eof", "", "", 0, 0,
     "stop when standard input ends: a program that starts it on a pipe\n"
     "takes it along when it ends, however it ends (not with --quiet)",
     [](CommandLine& line, const std::string&, std::string&) {
       line.stopAtEof = true;
       return true;
     }},
    {nullptr, "--help", "", "", 0, 0, "this text",
     [](CommandLine& line, const std::string&, std::string&) {
       line.help = true;
       return true;
     }},
    {nullptr, "--version", "", "", 0, 0, "its version",
     [](CommandLine& line, const std::string&, std::string&) {
       line.version = true;
       return true;
     }},
};

const ProgramOption* FindOption(const std::string& name) {
  for (const ProgramOption& option : kOptions) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

}  // namespace

std::span<const ProgramOption> ProgramOptions() { return kOptions; }

std::string ProgramOptionRange(const ProgramOption& option) {
  if (option.low == 0 && option.high == 0) return {};
  return std::to_string(option.low) + " to " + std::to_string(option.high);
}

bool ParseCommandLine(int argc, char** argv, CommandLine& line, std::string& error) {
  const char* root = std::getenv("VESTRAL_ROOT");
  line.root = root != nullptr ? root : "";
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    const ProgramOption* option = FindOption(word == "-h" ? "--help" : word);
    if (option == nullptr) {
      error = "unknown option " + word + " (see --help)";
      return false;
    }
    std::string value;
    if (option->placeholder[0] != '\0') {
      if (i + 1 >= argc) {
        error = word + " needs " + option->needs;
        return false;
      }
      value = argv[++i];
    }
    if (!option->apply(line, value, error)) {
      if (error.empty()) {
        error = word + " needs " + option->needs;
        const std::string range = ProgramOptionRange(*option);
        if (!range.empty()) error += " from " + range;
        error += ", not \"" + value + "\"";
      }
      return false;
    }
    if (line.help || line.version) return true;
  }
  const bool shorted = line.devices.shorted();
  line.config.bus = line.defaultBus ? DefaultBus() : line.devices;
  line.config.bus.set_shorted(shorted);
  if (line.stopAtEof && !line.commands) {
    error = "--stop-at-eof reads standard input, which --quiet ignores";
    return false;
  }
  return true;
}

std::string ProgramHelp() {
  std::string text = kIntroduction;
  for (const ProgramOption& option : kOptions) {
    if (option.before != nullptr) text += option.before;
    std::string head = std::string("  ") + option.name;
    if (option.placeholder[0] != '\0') head += std::string(" ") + option.placeholder;
    text += head + std::string(head.size() < kColumn ? kColumn - head.size() : 1, ' ');
    std::string help = option.help;
    const std::size_t range = help.find("{range}");
    if (range != std::string::npos) help.replace(range, 7, ProgramOptionRange(option));
    for (std::size_t at = 0; (at = help.find('\n', at)) != std::string::npos; at += kColumn + 1) {
      help.insert(at + 1, std::string(kColumn, ' '));
    }
    text += help + "\n";
  }
  return text + kClosing;
}

}  // namespace sim

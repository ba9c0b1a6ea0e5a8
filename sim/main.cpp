// vestral-sim: an emulated SK4410R adapter with a simulated bus, on the host layer's socket or
// on a pseudo-terminal.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "console.h"
#include "pty_transport.h"
#include "socket_transport.h"

namespace {

const char kUsage[] =
    "usage: vestral-sim [options]\n"
    "Runs an emulated SK4410R adapter (RQ6204 chip) with a simulated Mivel bus behind it.\n"
    "\n"
    "Where it listens (one of):\n"
    "  --socket PATH        the host layer's simulated-device socket at PATH\n"
    "  --pty                a pseudo-terminal (the default); its slave's path is printed\n"
    "  --link PATH          also make PATH a symbolic link to the socket or terminal\n"
    "                       (e.g. ~/.wine/dosdevices/com1 for Wine)\n"
    "  --com N              link COMn of the host root ($VESTRAL_ROOT/devices/comN)\n"
    "  --root DIR           the host root for --com (default $VESTRAL_ROOT)\n"
    "\n"
    "The bus (default: five devices, the plain 01.0000004A2F60.., the temperature sensors\n"
    "28.0000A1B2C3D4.. at 21.5 C, 28.000000000F17.. at 19.25 C powered by the bus and\n"
    "10.00000803C4E5.. at 23.8125 C, and the memory 2D.0000000C0DE5..):\n"
    "  --device ID          a device; repeat for more: FF:SERIAL (hexadecimal family and\n"
    "                       48-bit serial, CRC computed) or a full identity in 16 hex digits;\n"
    "                       then attributes, each after a colon: alarm (its alarm set);\n"
    "                       temperature=C for families 10, 22 and 28, resolution=BITS\n"
    "                       (9 to 12) for 22 and 28;\n"
    "                       memory=HEX (its first bytes); bus or supply (its power); plain\n"
    "                       (a device of the emulator's own command set, whatever its family)\n"
    "  --bus FILE           devices from FILE, one or more a line, 'short', '#' comments\n"
    "  --empty              no devices\n"
    "  --short              the bus is shorted\n"
    "\n"
    "The chip:\n"
    "  --revision N         chip revision 0..7 reported in reset answers (default 3)\n"
    "  --no-program-voltage the adapter has no programming voltage\n"
    "  --pacing             bytes take their wire time, bus operations their bus time\n"
    "\n"
    "  --trace              print the trace (bytes received, answers, line events) as it grows\n"
    "  --quiet              take no commands from standard input\n"
    "  --stop-at-eof        stop when standard input ends: a program that starts it on a pipe\n"
    "                       takes it along when it ends, however it ends (not with --quiet)\n"
    "  --help               this text\n"
    "\n"
    "On a pseudo-terminal there are no breaks and no DTR or RTS: the adapter is always powered\n"
    "and a drop of the line rate to 9600 while the chip runs faster is its power-on reset.\n"
    "\n"
    "While it runs it takes commands on standard input (one a line; 'help' lists them):\n"
    "devices, add ID, remove ID, set ID ATTRIBUTE.., alarm ID on|off, short on|off,\n"
    "silent on|off, unplug, replug,\n"
    "unsolicited HH.., lose N, extra N HH, clear, status, trace.\n"
    "Stops on SIGINT or SIGTERM, or on the command 'quit'.\n";

volatile sig_atomic_t stopRequested = 0;
void OnSignal(int) { stopRequested = 1; }

int Fail(const std::string& message) {
  std::fprintf(stderr, "vestral-sim: %s\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath;
  std::string link;
  std::string root = std::getenv("VESTRAL_ROOT") != nullptr ? std::getenv("VESTRAL_ROOT") : "";
  int com = -1;
  bool trace = false;
  bool commands = true;
  bool stopAtEof = false;
  bool defaultBus = true;
  sim::EmulatorConfig config;
  config.bus = sim::Bus{};
  sim::Bus extra;

  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    std::string text;
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (option == "--socket") {
      if (!value(socketPath)) return Fail("--socket needs a path");
    } else if (option == "--pty") {
      socketPath.clear();
    } else if (option == "--link") {
      if (!value(link)) return Fail("--link needs a path");
    } else if (option == "--root") {
      if (!value(root)) return Fail("--root needs a directory");
    } else if (option == "--com") {
      if (!value(text) || text.empty() || (com = std::atoi(text.c_str())) < 0 || com > 255 ||
          text.find_first_not_of("0123456789") != std::string::npos) {
        return Fail("--com needs a port number");
      }
    } else if (option == "--device") {
      sim::Device device(sim::Identity{});
      if (!value(text) || !sim::ParseDevice(text, device))
        return Fail("cannot read device \"" + text + "\"");
      extra.Add(device);
      defaultBus = false;
    } else if (option == "--bus") {
      if (!value(text)) return Fail("--bus needs a file");
      std::ifstream file(text);
      if (!file) return Fail("cannot read " + text);
      std::stringstream content;
      content << file.rdbuf();
      std::string error;
      if (!sim::ParseBus(content.str(), extra, error)) return Fail(text + ": " + error);
      defaultBus = false;
    } else if (option == "--empty") {
      defaultBus = false;
    } else if (option == "--short") {
      extra.set_shorted(true);
    } else if (option == "--revision") {
      if (!value(text) || text.empty() || text.find_first_not_of("01234567") != std::string::npos ||
          text.size() > 1) {
        return Fail("--revision needs 0 to 7");
      }
      config.chip.revision = static_cast<std::uint8_t>(text[0] - '0');
    } else if (option == "--no-program-voltage") {
      config.chip.programVoltage = false;
    } else if (option == "--pacing") {
      config.chip.pacing = true;
    } else if (option == "--trace") {
      trace = true;
    } else if (option == "--quiet") {
      commands = false;
    } else if (option == "--stop-at-eof") {
      stopAtEof = true;
    } else {
      return Fail("unknown option " + option + " (see --help)");
    }
  }
  config.bus = defaultBus ? sim::DefaultBus() : extra;
  config.bus.set_shorted(extra.shorted());
  if (com >= 0 && root.empty()) return Fail("--com needs --root or $VESTRAL_ROOT");
  if (stopAtEof && !commands)
    return Fail("--stop-at-eof reads standard input, which --quiet ignores");

  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTTIN, SIG_IGN);  // run in the background of a shell: reading the terminal just fails

  std::unique_ptr<sim::SocketAdapter> socketAdapter;
  std::unique_ptr<sim::PtyAdapter> ptyAdapter;
  sim::Emulator* emulator = nullptr;
  std::string where;
  try {
    if (!socketPath.empty()) {
      socketAdapter = std::make_unique<sim::SocketAdapter>(socketPath, config);
      emulator = &socketAdapter->emulator();
      where = socketAdapter->path();
      std::printf("vestral-sim: socket %s\n", where.c_str());
      if (!link.empty()) {
        unlink(link.c_str());
        if (symlink(where.c_str(), link.c_str()) != 0) return Fail("cannot link " + link);
      }
    } else {
      ptyAdapter = std::make_unique<sim::PtyAdapter>(config, link);
      emulator = &ptyAdapter->emulator();
      where = ptyAdapter->slave();
      std::printf("vestral-sim: pseudo-terminal %s\n", where.c_str());
      std::printf("vestral-sim: for Wine: ln -sf %s \"$WINEPREFIX/dosdevices/com1\"\n",
                  where.c_str());
    }
  } catch (const std::exception& error) {
    return Fail(error.what());
  }
  if (!link.empty()) std::printf("vestral-sim: linked %s\n", link.c_str());
  if (com >= 0) {
    if (!sim::LinkComPort(root, com, where))
      return Fail("cannot link COM" + std::to_string(com) + " in " + root);
    std::printf("vestral-sim: COM%d of %s\n", com, root.c_str());
  }
  for (const sim::Identity& id : emulator->Devices())
    std::printf("vestral-sim: device %s\n", sim::FormatIdentity(id).c_str());
  if (config.bus.shorted()) std::printf("vestral-sim: bus shorted\n");
  std::fflush(stdout);

  emulator->SetTraceLimit(100000);  // a long run must not grow without end
  std::size_t shown = 0;
  std::string input;
  while (!stopRequested) {
    pollfd standardInput = {0, POLLIN, 0};
    if (commands && poll(&standardInput, 1, 20) > 0) {
      char buffer[512];
      const ssize_t n = read(0, buffer, sizeof buffer);
      if (n <= 0) {
        commands = false;  // no more input: go on serving, unless asked to stop then
        if (stopAtEof) stopRequested = 1;
      }
      if (n > 0) input.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t newline; (newline = input.find('\n')) != std::string::npos;) {
        const std::string line = input.substr(0, newline);
        input.erase(0, newline + 1);
        if (line == "quit") {
          stopRequested = 1;
          break;
        }
        std::fputs(sim::RunConsoleCommand(*emulator, line).c_str(), stdout);
      }
      std::fflush(stdout);
    } else if (!commands) {
      usleep(20000);
    }
    if (!trace) continue;
    const auto entries = emulator->TraceFrom(shown, shown);
    for (const sim::TraceEntry& entry : entries) {
      std::printf("%s\n", sim::FormatTraceEntry(entry).c_str());
    }
    if (!entries.empty()) std::fflush(stdout);
  }
  socketAdapter.reset();
  ptyAdapter.reset();
  if (com >= 0) unlink((root + "/devices/com" + std::to_string(com)).c_str());
  if (!socketPath.empty() && !link.empty()) unlink(link.c_str());
  std::printf("vestral-sim: stopped\n");
  return 0;
}

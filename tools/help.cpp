#include "help.h"

#include "debug_log.h"

const char kToolVersion[] = VESTRAL_TOOL_VERSION;

std::string ToolHelp() {
  std::string text =
      "usage: vestral [options] [command [arguments]]\n"
      "\n"
      "Finds and uses the devices on a Mivel bus through an SK4410R adapter (RQ6204 chip) on a\n"
      "serial port, by way of the VESTRAL library.\n"
      "\n"
      "Commands:\n";
  std::size_t count = 0;
  const CommandSpec* commands = AllCommands(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string head = std::string("  ") + commands[i].name;
    if (commands[i].usage[0] != '\0') head += std::string(" ") + commands[i].usage;
    if (head.size() > 20) {
      text += head + "\n" + std::string(22, ' ');
    } else {
      text += head + std::string(22 - head.size(), ' ');
    }
    text += std::string(commands[i].summary) + "\n";
  }
  text +=
      "\n"
      "Options (before or after the command):\n"
      "  --port N            the adapter's serial port COMN, 0 to 15 (default 1)\n"
      "  --json              JSON output: one document per command (watch: one object a line)\n"
      "  --debug N           " +
      std::string(DebugLog::kOptionHelp) +
      "  --wait SECONDS      how long to wait for a port that another program is using\n"
      "                      (default 2)\n"
      "  --sim               use an emulated adapter inside this program, with its default bus\n"
      "                      (three temperature sensors, a memory, a plain device), in a private\n"
      "                      system root that touches nothing of yours (Linux build)\n"
      "  --sim-bus FILE      the same with the bus that FILE describes (see vestral-sim --help)\n"
      "  --help              this text; COMMAND --help for a command's own\n"
      "  --version           the tool's version and the library's version text\n"
      "\n"
      "Exit status:\n"
      "  0    done\n"
      "  1    no device answered\n"
      "  2    bad arguments\n"
      "  3    no adapter answered on the port\n"
      "  4    the port cannot be opened\n"
      "  5    the port is in use by another program\n"
      "  6    the bus is shorted\n"
      "  7    the exchange with the adapter or the bus failed\n"
      "  8    the adapter does not support what was asked\n"
      "  9    the library, its sibling VESFIL, the device library VESDEV or the emulated\n"
      "       adapter cannot be used\n"
      "  10   publish: the MQTT broker refused the connection (username and password, TLS)\n"
      "  11   serve: it cannot listen on the address of --metrics\n"
      "  130  interrupted (Ctrl-C) before the command was done\n"
      "\n"
      "On Linux, ports are what the system root's devices/comN names ($VESTRAL_ROOT, or a\n"
      "private folder of yours; see the README), else /dev/ttyS(N-1).\n";
  return text;
}

std::string CommandHelp(const CommandSpec& command) {
  std::string text = std::string("usage: vestral ") + command.name;
  if (command.usage[0] != '\0') text += std::string(" ") + command.usage;
  text += " [options]\n\n" + std::string(command.help);
  if (command.run != nullptr) {
    text +=
        "\nOptions of every command: --port N, --json, --debug N, --wait SECONDS, --sim,\n"
        "--sim-bus FILE (see vestral --help, which also lists the exit codes).\n";
  }
  return text;
}

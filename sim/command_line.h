// vestral-sim's command line: one table of its options, which both the parser and --help read.
#pragma once

#include <span>
#include <string>

#include "emulator.h"

namespace sim {

// What the command line asks for.
struct CommandLine {
  std::string socketPath;  // empty: a pseudo-terminal
  std::string link;
  std::string root;  // the host root of --com; $VESTRAL_ROOT unless --root (empty: the default)
  int com = -1;      // -1: no --com
  bool trace = false;
  bool commands = true;  // take commands from standard input
  bool stopAtEof = false;
  bool help = false;
  bool version = false;
  EmulatorConfig config;  // its bus: the default one, unless devices, a file or --empty
  // While it is read: the devices named, and whether the default bus stays.
  Bus devices;
  bool defaultBus = true;
};

// One option: its name, its value in the help ("PATH"; empty when it takes none), the value as
// an error names it, its range when it is a number (both 0 when it is not), its help text
// (lines after the first are indented under it), and what it does.
struct ProgramOption {
  const char* before;  // the help's heading above it, or nullptr
  const char* name;
  const char* placeholder;
  const char* needs;
  int low;
  int high;
  const char* help;
  // Applies the option (with its value, already read, when it takes one); false with `error` set
  // when the value cannot be used.
  bool (*apply)(CommandLine& line, const std::string& value, std::string& error);
};

std::span<const ProgramOption> ProgramOptions();
// "0 to 7" for an option that takes a number, else empty.
std::string ProgramOptionRange(const ProgramOption& option);
// Reads the command line; false with `error` set (one line, for exit status 2) on a bad one.
bool ParseCommandLine(int argc, char** argv, CommandLine& line, std::string& error);
// The text of --help.
std::string ProgramHelp();

}  // namespace sim

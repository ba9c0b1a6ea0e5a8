// The commands: what each needs of the port, its help, and the function that runs it. The
// functions live with their family: search_commands.cpp (search, watch), bus_commands.cpp
// (reset, bit, byte, block, read-id), power_commands.cpp (level, pulse), adapter_commands.cpp
// (speed, info).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "library.h"
#include "options.h"
#include "outcome.h"
#include "output.h"
#include "port_session.h"

struct Context {
  const Options& options;
  Library& library;
  const Output& out;
  PortSession* session;  // set up on the port, for commands that ask for it
};

enum class PortUse {
  kNone,        // needs no session
  kSetUp,       // a session and the adapter set up, for the whole command
  kSetUpShort,  // the same, going on when the bus is shorted
  kOwn,         // takes its sessions itself
};

// Option bits of CommandSpec::options.
enum : unsigned { kAlarmOption = 1, kIntervalOption = 2, kNoResetOption = 4 };

struct CommandSpec {
  const char* name;
  const char* usage;    // what follows the name on the command line
  const char* summary;  // its line in the tool's help
  const char* help;     // the rest of its own help
  int minArguments;
  int maxArguments;  // -1: any number
  unsigned options;
  PortUse port;
  Failure (*run)(Context& context);
  // Tests the command's arguments before any port is touched; null when there is nothing to
  // test beyond their number.
  bool (*check)(const Options& options, std::string& error);
};

const CommandSpec* FindCommand(const std::string& name);
const CommandSpec* AllCommands(std::size_t& count);

Failure Search(Context& context);
Failure Watch(Context& context);
Failure Reset(Context& context);
Failure Bit(Context& context);
Failure Byte(Context& context);
Failure Block(Context& context);
Failure ReadId(Context& context);
Failure Level(Context& context);
Failure Pulse(Context& context);
Failure Speed(Context& context);
Failure Info(Context& context);

// Arguments, read the same way by the checks and by the commands.
bool ParseBit(const std::vector<std::string>& arguments, int& bit, std::string& error);
bool ParseByte(const std::vector<std::string>& arguments, int& byte, std::string& error);
bool ParseBlock(const std::vector<std::string>& arguments, std::vector<std::uint8_t>& bytes,
                std::string& error);
bool ParseLevel(const std::vector<std::string>& arguments, int& level, std::string& error);
bool ParseSpeed(const std::vector<std::string>& arguments, int& speed, std::string& error);
bool CheckBit(const Options& options, std::string& error);
bool CheckByte(const Options& options, std::string& error);
bool CheckBlock(const Options& options, std::string& error);
bool CheckLevel(const Options& options, std::string& error);
bool CheckSpeed(const Options& options, std::string& error);

// Names of the library's codes, as the output shows them.
const char* LevelName(int level);
const char* SpeedName(int speed);
const char* BusName(int resetResult);

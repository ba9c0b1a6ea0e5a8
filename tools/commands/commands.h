// The commands: what each needs of the port, its help, and the function that runs it. The
// functions live with their family: search_commands.cpp (search, watch), bus_commands.cpp
// (reset, bit, byte, block, read-id), power_commands.cpp (level, pulse), adapter_commands.cpp
// (speed, info), temperature_commands.cpp (temp), memory_commands.cpp (mem), switch_commands.cpp
// (switch, count).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "device_library.h"
#include "options.h"
#include "outcome.h"
#include "output.h"
#include "port_session.h"
#include "vestral_library.h"

struct Context {
  const Options& options;
  Library& library;
  DeviceLibrary& devices;  // loaded by the commands that use it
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
enum : unsigned {
  kAlarmOption = 1,
  kIntervalOption = 2,
  kNoResetOption = 4,
  kWatchOption = 8,
  kMqttOption = 16,
  kTopicOption = 32,
  kCredentialsOption = 64,
  kCafileOption = 128,
  kMetricsOption = 256,
  kHttpOption = 512,
  kHistoryOption = 1024,
  kKeepOption = 2048,
  kDeviceOption = 4096,
  kSinceOption = 8192,
  kUntilOption = 16384,
  kCsvOption = 32768,
  kDiscoveryPrefixOption = 65536,
  kClientIdOption = 131072,
  kVerboseOption = 262144,
  kPublishOptions = kMqttOption | kTopicOption | kCredentialsOption | kCafileOption |
                    kDiscoveryPrefixOption | kClientIdOption | kVerboseOption,
};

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
Failure Temp(Context& context);
Failure Mem(Context& context);
Failure SwitchCommand(Context& context);
Failure Count(Context& context);

using Id = std::array<std::uint8_t, 8>;
// One whole search walk: every identity in the walk's order, or why it did not come to its end.
// `onFound`, when given, is told of each device as the walk finds it.
Failure Walk(Library& library, std::int32_t session, int port, bool alarm, std::vector<Id>& found,
             const std::function<void(const Id&)>& onFound = nullptr);
// "28.0000A1B2C3D4.A1  family 28", with the family's kind when the device library knows it.
std::string DeviceLine(const DeviceLibrary& devices, const Id& id);
// A failed round of a command that repeats: its line on standard error, and with --json an
// object {"time", "event": "error", "message", ...} on standard output.
void PrintRoundFailure(const Output& out, const Failure& failure);
// Each round of a repeating command: a session taken and given back, so that other programs have
// the port between rounds. What stops the first round (no adapter, a shorted bus) stops the
// command; a later round's failure is reported and the next round tries again. `round` is run
// in the session; its failure is reported as the session's is. Ends on Ctrl-C, with success.
Failure Repeat(Context& context, double intervalSeconds,
               const std::function<Failure(PortSession& session)>& round);

// Arguments, read the same way by the checks and by the commands.
bool ParseBit(const std::vector<std::string>& arguments, int& bit, std::string& error);
bool ParseByte(const std::vector<std::string>& arguments, int& byte, std::string& error);
// Hexadecimal bytes, two digits each, spaced or not; `command` names the command in the error.
bool ParseBlock(const std::string& command, const std::vector<std::string>& arguments,
                std::vector<std::uint8_t>& bytes, std::string& error);
bool ParseLevel(const std::vector<std::string>& arguments, int& level, std::string& error);
bool ParseSpeed(const std::vector<std::string>& arguments, int& speed, std::string& error);
bool CheckBit(const Options& options, std::string& error);
bool CheckByte(const Options& options, std::string& error);
bool CheckBlock(const Options& options, std::string& error);
bool CheckLevel(const Options& options, std::string& error);
bool CheckSpeed(const Options& options, std::string& error);
bool CheckTemp(const Options& options, std::string& error);
bool CheckMem(const Options& options, std::string& error);
bool CheckSwitch(const Options& options, std::string& error);
bool CheckCount(const Options& options, std::string& error);
// An identity as search prints it ("28.0000A1B2C3D4.A1") or as a block sends it (16 digits,
// "28D4C3B2A10000A1"), its CRC checked.
bool ParseIdentity(const std::string& text, Id& id, std::string& error);

// Names of the library's codes, as the output shows them.
const char* LevelName(int level);
const char* SpeedName(int speed);
const char* BusName(int resetResult);

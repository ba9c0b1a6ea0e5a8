// The command line: global options, the command and its own arguments and options.
#pragma once

#include <span>
#include <string>
#include <vector>

struct Options {
  std::string command = "search";
  bool commandGiven = false;           // named on the command line, not the default
  std::vector<std::string> arguments;  // the command's, after its name
  int port = 1;
  bool json = false;
  int debugLevel = -1;  // -1: no --debug
  double waitSeconds = 2.0;
  bool sim = false;
  std::string simBus;  // --sim-bus FILE
  bool help = false;
  bool version = false;
  // The commands' own options.
  bool alarm = false;
  bool noReset = false;
  double intervalSeconds = 1.0;
  double watchSeconds = -1;  // temp --watch S; -1: once
  bool intervalGiven = false;
  // publish and serve (services.h).
  std::string mqtt;                               // --mqtt HOST[:PORT]
  std::string topic;                              // --topic PREFIX
  std::string credentials;                        // --credentials FILE
  std::string cafile;                             // --cafile FILE
  std::string metrics;                            // --metrics [ADDRESS:]PORT
  std::string http;                               // --http [ADDRESS:]PORT
  std::string history;                            // --history FILE
  int keepDays = 30;                              // --keep DAYS
  std::string discoveryPrefix = "homeassistant";  // --discovery-prefix PREFIX
  std::string clientId;                           // --client-id ID
  bool clientIdGiven = false;                     // else one the library makes up
  bool verbose = false;                           // --verbose
  // history (services.h).
  std::string device;  // --device ID
  std::string since;   // --since TIME
  std::string until;   // --until TIME
  bool csv = false;
};

// What an option takes after its name.
enum class OptionValue {
  kNone,
  kInteger,  // a decimal number from low to high
  kSeconds,  // a number of seconds from low to high, fractions too
  kText,
};

// Which commands an option belongs to.
enum class OptionScope {
  kTool,          // the tool's own: --help, --version
  kEveryCommand,  // --port, --json, ...
  kCommand,       // the commands whose CommandSpec::options have its bit
};

// One option of the command line: the parser reads it and the help describes it from this one
// record, so the two cannot disagree.
struct OptionSpec {
  const char* name;              // "--port"
  const char* placeholder = "";  // its value in the help ("N"); empty when it takes none
  OptionValue value = OptionValue::kNone;
  int low = 0;
  int high = 0;
  const char* needs = "";  // the value in an error: "--port needs a port number"
  const char* help = "";   // its text in the help; "{range}" is written "LOW to HIGH"
  OptionScope scope = OptionScope::kEveryCommand;
  unsigned bit = 0;  // kCommand: its bit of CommandSpec::options
  // Where it goes: `given` is set true whenever the option is given; the value goes to the
  // field of its kind.
  bool Options::*given = nullptr;
  int Options::*integer = nullptr;
  double Options::*seconds = nullptr;
  std::string Options::*text = nullptr;
};

// Every option that the parser takes, in the order the help lists them.
std::span<const OptionSpec> AllOptions();
// "0 to 15", for an option that takes a number; empty for one that does not.
std::string OptionRange(const OptionSpec& option);

// Reads the command line; false with `error` set (one line, for exit code 2) on a bad one.
// "--" ends the options: what follows is the command and its arguments. A word that starts with
// "-" and a digit is a number ("mem read ID -1 4" is refused for its address, not as an option).
bool ParseOptions(int argc, char** argv, Options& options, std::string& error);
// Whether --json is among the options, for a command line that cannot be read: its error is then
// a JSON document too.
bool AskedForJson(int argc, char** argv);

/*
 * Turns the command line into an Options record, driven by one table of option records.
 * ParseOptions walks the words, looks each option up with FindOption and lets Store convert the
 * value and write it through the record's member pointers; the remaining words become the command
 * and its arguments. Once all words are read, it checks them against the command's own record: its
 * options, its argument counts and its check function. AskedForJson scans the same words by
 * itself, for the case where parsing has failed and the form of the error is still to be chosen.
 * The table also feeds the help, the manual page and the completion through AllOptions.
 */
#include "options.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "commands/commands.h"
#include "platform/debug_option.h"

namespace {

// Reads a whole decimal number and leaves value untouched on failure. The limit of six characters
// keeps the number at 999999 or less, so neither strtol nor the cast to int can overflow; it
// counts leading zeros too, so "0000015" is refused even where 15 is in range.
bool Integer(const std::string& text, int low, int high, int& value) {
  // The empty text needs its own test: strtol would return 0 with end at the terminator, which
  // looks like a good number.
  if (text.empty() || text.size() > 6) return false;
  char* end = nullptr;
  const long number = std::strtol(text.c_str(), &end, 10);
  // Anything left after the digits, as in "12x", makes the text bad. Both bounds are allowed
  // values.
  if (*end != '\0' || number < low || number > high) return false;
  value = static_cast<int>(number);
  return true;
}

// Like Integer but with fractions, so "0.5" is good; the bounds are whole numbers and count as in
// range.
bool Seconds(const std::string& text, int low, int high, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  // strtod also reads "nan" and "inf". The finite test is what stops a NaN, since both comparisons
  // with it are false and it would pass as in range.
  if (*end != '\0' || !std::isfinite(number) || number < low || number > high) return false;
  value = number;
  return true;
}

// A day is the longest of any wait or round: a longer one is a slip of the keyboard.
constexpr int kLongestSeconds = 86400;

// The table keeps its rows compact, several fields a line, which the formatter would not.
// clang-format off
const OptionSpec kOptions[] = {
    {.name = "--port", .placeholder = "N", .value = OptionValue::kInteger, .low = 0, .high = 15,
     .needs = "a port number", .help = "the adapter's serial port COMN, {range} (default 1)",
     .integer = &Options::port},
    {.name = "--json",
     .help = "JSON output: one document per command (watch and temp --watch: one object a "
             "line); a failure's, bad arguments' too, holds \"error\"",
     .given = &Options::json},
    // The library takes levels 0 to 9; 0 is no log, and above 5 it writes what 5 does.
    {.name = "--debug", .placeholder = "N", .value = OptionValue::kInteger, .low = 0, .high = 9,
     .needs = "a level", .help = DebugLog::kOptionHelp, .integer = &Options::debugLevel},
    {.name = "--wait", .placeholder = "SECONDS", .value = OptionValue::kSeconds, .low = 0,
     .high = kLongestSeconds, .needs = "a number of seconds",
     .help = "how long to wait for a port that another program is using, {range} (default 2)",
     .seconds = &Options::waitSeconds},
    {.name = "--sim",
     .help = "use an emulated adapter inside this program, with its default bus (three "
             "temperature sensors, a memory, a plain device), in a private system root that "
             "touches nothing of yours (Linux build)",
     .given = &Options::sim},
    {.name = "--sim-bus", .placeholder = "FILE", .value = OptionValue::kText, .needs = "a file",
     .help = "the same with the bus that FILE describes (see vestral-sim --help)",
     .given = &Options::sim, .text = &Options::simBus},
    {.name = "--help", .help = "this text; COMMAND --help for a command's own",
     .scope = OptionScope::kTool, .given = &Options::help},
    {.name = "--version", .help = "the tool's version and the library's version text",
     .scope = OptionScope::kTool, .given = &Options::version},

    // The commands' own, in the order their help lists them.
    {.name = "--alarm", .help = "only the devices whose alarm is set",
     .scope = OptionScope::kCommand, .bit = kAlarmOption, .given = &Options::alarm},
    {.name = "--no-reset", .help = "send the bytes without the bus reset first",
     .scope = OptionScope::kCommand, .bit = kNoResetOption, .given = &Options::noReset},
    {.name = "--watch", .placeholder = "SECONDS", .value = OptionValue::kSeconds, .low = 0,
     .high = kLongestSeconds, .needs = "a number of seconds",
     .help = "read them again every SECONDS ({range}) until Ctrl-C (exit status 0), each line "
             "with the local time; between rounds the port is free for others",
     .scope = OptionScope::kCommand, .bit = kWatchOption, .seconds = &Options::watchSeconds},
    {.name = "--mqtt", .placeholder = "HOST[:PORT]", .value = OptionValue::kText,
     .needs = "the broker's HOST[:PORT]", .help = "the broker (an IPv6 address in brackets)",
     .scope = OptionScope::kCommand, .bit = kMqttOption, .text = &Options::mqtt},
    {.name = "--topic", .placeholder = "PREFIX", .value = OptionValue::kText,
     .needs = "a topic prefix", .help = "the topic prefix", .scope = OptionScope::kCommand,
     .bit = kTopicOption, .text = &Options::topic},
    {.name = "--metrics", .placeholder = "[ADDRESS:]PORT", .value = OptionValue::kText,
     .needs = "[ADDRESS:]PORT",
     .help = "where to listen: an IP address (IPv6 in brackets) and a port; without an address, "
             "127.0.0.1, so that only this machine can read it. Port 0 takes a free one. The "
             "first line printed says where it listens.",
     .scope = OptionScope::kCommand, .bit = kMetricsOption, .text = &Options::metrics},
    {.name = "--interval", .placeholder = "SECONDS", .value = OptionValue::kSeconds, .low = 0,
     .high = kLongestSeconds, .needs = "a number of seconds",
     .help = "the time between rounds, {range}", .scope = OptionScope::kCommand,
     .bit = kIntervalOption, .given = &Options::intervalGiven,
     .seconds = &Options::intervalSeconds},
    {.name = "--credentials", .placeholder = "FILE", .value = OptionValue::kText,
     .needs = "a file",
     .help = "the broker's username (first line) and password (second line), none if FILE is "
             "empty; without it, $VESTRAL_MQTT_USERNAME and $VESTRAL_MQTT_PASSWORD if set",
     .scope = OptionScope::kCommand, .bit = kCredentialsOption, .text = &Options::credentials},
    {.name = "--cafile", .placeholder = "FILE", .value = OptionValue::kText, .needs = "a file",
     .help = "TLS, with the broker's certificate checked against the CA in FILE",
     .scope = OptionScope::kCommand, .bit = kCafileOption, .text = &Options::cafile},
    {.name = "--http", .placeholder = "[ADDRESS:]PORT", .value = OptionValue::kText,
     .needs = "[ADDRESS:]PORT",
     .help = "where to serve the page and its API, as --metrics takes it (127.0.0.1 without an "
             "address); the same as --metrics serves both on one port",
     .scope = OptionScope::kCommand, .bit = kHttpOption, .text = &Options::http},
    {.name = "--history", .placeholder = "FILE", .value = OptionValue::kText, .needs = "a file",
     .help = "the history's SQLite file (default: history-COMN.sqlite in $STATE_DIRECTORY, "
             "else in $XDG_STATE_HOME/vestral or ~/.local/state/vestral)",
     .scope = OptionScope::kCommand, .bit = kHistoryOption, .text = &Options::history},
    {.name = "--keep", .placeholder = "DAYS", .value = OptionValue::kInteger, .low = 1,
     .high = 3650, .needs = "a number of days",
     .help = "how long the history keeps a reading, {range} days (default 30)",
     .scope = OptionScope::kCommand, .bit = kKeepOption, .integer = &Options::keepDays},
    {.name = "--device", .placeholder = "ID", .value = OptionValue::kText,
     .needs = "a device's identity", .help = "only this device (as search prints it)",
     .scope = OptionScope::kCommand, .bit = kDeviceOption, .text = &Options::device},
    {.name = "--since", .placeholder = "TIME", .value = OptionValue::kText, .needs = "a time",
     .help = "from TIME: ISO 8601 (2024-05-17, 2024-05-17T14:00, with Z or +02:00 or in local "
             "time) or back from now (-24h, -30m, -7d, -90s, -2w) (default -24h)",
     .scope = OptionScope::kCommand, .bit = kSinceOption, .text = &Options::since},
    {.name = "--until", .placeholder = "TIME", .value = OptionValue::kText, .needs = "a time",
     .help = "up to TIME, written as for --since (default now)", .scope = OptionScope::kCommand,
     .bit = kUntilOption, .text = &Options::until},
    {.name = "--csv", .help = "comma-separated values: time,device,status,celsius",
     .scope = OptionScope::kCommand, .bit = kCsvOption, .given = &Options::csv},
    {.name = "--discovery-prefix", .placeholder = "PREFIX", .value = OptionValue::kText,
     .needs = "a topic prefix",
     .help = "the topic prefix of the Home Assistant discovery configs (default homeassistant)",
     .scope = OptionScope::kCommand, .bit = kDiscoveryPrefixOption,
     .text = &Options::discoveryPrefix},
    {.name = "--client-id", .placeholder = "ID", .value = OptionValue::kText,
     .needs = "a client id",
     .help = "the MQTT client id (default: one the library makes up for each connection)",
     .scope = OptionScope::kCommand, .bit = kClientIdOption, .given = &Options::clientIdGiven,
     .text = &Options::clientId},
    {.name = "--verbose",
     .help = "publish: a line for every message the broker takes, not only for those that "
             "changed; both: a line for every failed round, not only for a new failure",
     .scope = OptionScope::kCommand, .bit = kVerboseOption, .given = &Options::verbose},
};
// clang-format on

const OptionSpec* FindOption(const std::string& name) {
  // Names must match in full: a shortened "--por" is not found, and neither is "--port=3" unless
  // the caller has cut off the value.
  for (const OptionSpec& option : kOptions) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

// Stores the option's value (read already, when it takes one); false with `error` set on a bad
// one.
bool Store(const OptionSpec& option, const std::string& value, Options& options,
           std::string& error) {
  bool good = true;
  // The kind of value decides which member pointer is used, so a row in the table must set the
  // pointer that goes with its kind: integer for kInteger, seconds for kSeconds, text for kText.
  // The others stay null and must not be followed.
  switch (option.value) {
    case OptionValue::kNone:
      break;
    case OptionValue::kInteger:
      good = Integer(value, option.low, option.high, options.*(option.integer));
      break;
    case OptionValue::kSeconds:
      good = Seconds(value, option.low, option.high, options.*(option.seconds));
      break;
    case OptionValue::kText:
      // Text is taken as it is, even empty, so this kind cannot fail here; what it must look like
      // is left to later checks. An option given twice keeps its last value.
      options.*(option.text) = value;
      break;
  }
  if (!good) {
    // For --port with 99 this reads: --port needs a port number from 0 to 15, not "99". Just the
    // two number kinds get here, so OptionRange has a range to give.
    error = std::string(option.name) + " needs " + option.needs + " from " + OptionRange(option) +
            ", not \"" + value + "\"";
    return false;
  }
  // Set once the value is good. For --sim-bus it turns on sim along with the file name, and for
  // --client-id it tells an empty id that was given from none at all.
  if (option.given != nullptr) options.*(option.given) = true;
  return true;
}

// "-1", "-0x10", "-2.5": a number where one is due (an address, say), not an option.
bool NegativeNumber(const std::string& word) {
  // The second character decides, so "-.5" counts as a number while "--5", "-x" and a lone "-" do
  // not.
  return word.size() > 1 && word[0] == '-' &&
         (std::isdigit(static_cast<unsigned char>(word[1])) || word[1] == '.');
}

}  // namespace

// The span points into the static table, so it stays valid for the whole run.
std::span<const OptionSpec> AllOptions() { return kOptions; }

std::string OptionRange(const OptionSpec& option) {
  // Text options and flags have low and high at 0, which would otherwise read as "0 to 0".
  if (option.value != OptionValue::kInteger && option.value != OptionValue::kSeconds) return {};
  return std::to_string(option.low) + " to " + std::to_string(option.high);
}

// Makes its own pass because ParseOptions stops at the first bad word, and a --json that comes
// after it would be missed. It reports no errors; unknown words are passed over.
bool AskedForJson(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    // From here on a "--json" is an argument, as it is for ParseOptions.
    if (word == "--") return false;
    if (word == "--json") return true;
    // The value of an option that takes one is no option of its own.
    if (const OptionSpec* option = FindOption(word)) {
      // In "--topic --json" the second word is the topic, so it is skipped. "--topic=x" is not
      // found by name and skips nothing, which is right as its value is in the same word.
      if (option->value != OptionValue::kNone) ++i;
    }
  }
  return false;
}

// Works in two stages: first all words are sorted into options, command and arguments, then the
// result is held against the command's record. The second stage has to wait because options may
// stand before the command that they belong to. On failure, options may already be partly filled.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error) {
  // The bits of the command options seen so far, compared with the command's own set after the
  // loop.
  unsigned given = 0;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    std::string value;
    bool hasValue = false;
    // This comes before the option tests, or "-1" would be refused as an unknown option. The value
    // of an option does not pass here, as it is consumed together with its name: "--port -1" is
    // refused by the range check in Integer. The first word to arrive here still becomes the
    // command if none was named.
    if (optionsEnded || NegativeNumber(word)) {
      if (!options.commandGiven) {
        options.command = word;
        options.commandGiven = true;
      } else {
        options.arguments.push_back(word);
      }
      continue;
    }
    // Everything after "--" is the command's arguments, whatever they look like.
    if (word == "--") {
      // The "--" itself is dropped. A second one is an argument, since optionsEnded is tested
      // first.
      optionsEnded = true;
      continue;
    }
    if (word.rfind("--", 0) == 0) {
      // The first "=" splits the word, so "--topic=a=b" gives the value "a=b". The value is copied
      // before erase cuts it off, and the shortened word is what FindOption and the errors below
      // use.
      const std::size_t equals = word.find('=');
      if (equals != std::string::npos) {
        value = word.substr(equals + 1);
        word.erase(equals);
        hasValue = true;
      }
    }
    // The one short form; it is rewritten so that the table needs no row for it.
    if (word == "-h") word = "--help";
    if (const OptionSpec* option = FindOption(word)) {
      // Refuses "--json=1" instead of ignoring the value.
      if (option->value == OptionValue::kNone && hasValue) {
        error = word + " takes no value";
        return false;
      }
      // hasValue, not an empty value, tells whether to take the next word, so "--topic=" stores an
      // empty text and leaves the next word alone.
      if (option->value != OptionValue::kNone && !hasValue) {
        if (i + 1 >= argc) {
          error = word + " needs " + option->needs;
          return false;
        }
        // The next word is the value whatever it looks like, which lets "--since -24h" work; it
        // also means that "--topic --json" sets the topic to "--json".
        value = argv[++i];
      }
      if (!Store(*option, value, options, error)) return false;
      // The options that go with every command have bit 0 and leave no trace here, so they pass
      // the check against the command below.
      given |= option->bit;
    } else if (word.rfind("--", 0) == 0 || (word.size() > 1 && word[0] == '-' && word != "-")) {
      // A lone "-" is let through as a command or argument. For "--foo=3" the message names
      // "--foo", as the value is already cut off.
      error = "unknown option " + word;
      return false;
    } else if (!options.commandGiven) {
      options.command = word;
      options.commandGiven = true;
    } else {
      options.arguments.push_back(word);
    }
  }

  // With no command on the line this looks up the default from Options, "search", so its limits
  // apply to a bare list of options as well.
  const CommandSpec* command = FindCommand(options.command);
  if (command == nullptr) {
    error = "unknown command \"" + options.command + "\"";
    return false;
  }
  // Help must work on an otherwise incomplete line, so it skips the checks of options and
  // arguments below. An unknown command and a bad option value have been refused by now even with
  // --help.
  if (options.help || options.command == "help") return true;
  for (const OptionSpec& option : kOptions) {
    // Walks the table, not the command line, so with several misplaced options the error names the
    // one listed first in the table.
    if ((given & option.bit) != 0 && (command->options & option.bit) == 0) {
      error = std::string(option.name) + " is not an option of " + command->name;
      return false;
    }
  }
  const int count = static_cast<int>(options.arguments.size());
  if (count < command->minArguments) {
    error = std::string(command->name) + " needs " + command->usage;
    return false;
  }
  // A negative maxArguments means no upper limit.
  if (command->maxArguments >= 0 && count > command->maxArguments) {
    // Names the first argument too many: with a limit of 1 and the arguments a b c, index 1 is
    // "b". The index is valid because count is above the limit.
    error =
        std::string(command->name) + " takes " +
        (command->maxArguments == 0 ? std::string("no arguments")
                                    : "at most " + std::to_string(command->maxArguments) +
                                          " argument" + (command->maxArguments > 1 ? "s" : "")) +
        ", not \"" + options.arguments[static_cast<std::size_t>(command->maxArguments)] + "\"";
    return false;
  }
  // The command's own check runs last, so it can count on a permitted set of options and a
  // permitted number of arguments. A command without one is accepted as it stands.
  return command->check == nullptr || command->check(options, error);
}

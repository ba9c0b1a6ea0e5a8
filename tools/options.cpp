#include "options.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdlib>

#include "commands.h"

namespace {

bool Integer(const std::string& text, int low, int high, int& value) {
  if (text.empty() || text.size() > 6) return false;
  char* end = nullptr;
  const long number = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || number < low || number > high) return false;
  value = static_cast<int>(number);
  return true;
}

bool Seconds(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  if (*end != '\0' || !std::isfinite(number) || number < 0 || number > 86400) return false;
  value = number;
  return true;
}

struct CommandOption {
  const char* name;
  unsigned bit;
};
constexpr CommandOption kCommandOptions[] = {
    {"--alarm", kAlarmOption},
    {"--interval", kIntervalOption},
    {"--no-reset", kNoResetOption},
    {"--watch", kWatchOption},
    {"--mqtt", kMqttOption},
    {"--topic", kTopicOption},
    {"--credentials", kCredentialsOption},
    {"--cafile", kCafileOption},
    {"--metrics", kMetricsOption}};

// The options of publish and serve that take a text: where it goes, and what it is.
struct TextOption {
  const char* name;
  std::string Options::* field;
  const char* what;
  unsigned bit;
};
const TextOption kTextOptions[] = {
    {"--mqtt", &Options::mqtt, "the broker's HOST[:PORT]", kMqttOption},
    {"--topic", &Options::topic, "a topic prefix", kTopicOption},
    {"--credentials", &Options::credentials, "a file", kCredentialsOption},
    {"--cafile", &Options::cafile, "a file", kCafileOption},
    {"--metrics", &Options::metrics, "[ADDRESS:]PORT", kMetricsOption},
};

}  // namespace

bool ParseOptions(int argc, char** argv, Options& options, std::string& error) {
  unsigned given = 0;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    std::string value;
    bool hasValue = false;
    if (word.rfind("--", 0) == 0) {
      const std::size_t equals = word.find('=');
      if (equals != std::string::npos) {
        value = word.substr(equals + 1);
        word.erase(equals);
        hasValue = true;
      }
    }
    const auto takeValue = [&](const char* what) {
      if (hasValue) return true;
      if (i + 1 >= argc) {
        error = word + " needs " + what;
        return false;
      }
      value = argv[++i];
      return true;
    };
    const auto noValue = [&] {
      if (hasValue) error = word + " takes no value";
      return !hasValue;
    };

    if (word == "--help" || word == "-h") {
      if (!noValue()) return false;
      options.help = true;
    } else if (word == "--version") {
      if (!noValue()) return false;
      options.version = true;
    } else if (word == "--json") {
      if (!noValue()) return false;
      options.json = true;
    } else if (word == "--sim") {
      if (!noValue()) return false;
      options.sim = true;
    } else if (word == "--port") {
      if (!takeValue("a port number")) return false;
      if (!Integer(value, 0, 15, options.port)) {
        error = "--port needs a port number from 0 to 15, not \"" + value + "\"";
        return false;
      }
    } else if (word == "--debug") {
      if (!takeValue("a level")) return false;
      if (!Integer(value, 0, 9, options.debugLevel)) {
        error = "--debug needs a level from 0 to 9 (5 writes everything), not \"" + value + "\"";
        return false;
      }
    } else if (word == "--wait") {
      if (!takeValue("a number of seconds")) return false;
      if (!Seconds(value, options.waitSeconds)) {
        error = "--wait needs a number of seconds, not \"" + value + "\"";
        return false;
      }
    } else if (word == "--sim-bus") {
      if (!takeValue("a file")) return false;
      options.simBus = value;
      options.sim = true;
    } else if (word == "--alarm" || word == "--no-reset") {
      if (!noValue()) return false;
      (word == "--alarm" ? options.alarm : options.noReset) = true;
      given |= word == "--alarm" ? kAlarmOption : kNoResetOption;
    } else if (word == "--interval") {
      if (!takeValue("a number of seconds")) return false;
      if (!Seconds(value, options.intervalSeconds)) {
        error = "--interval needs a number of seconds, not \"" + value + "\"";
        return false;
      }
      given |= kIntervalOption;
      options.intervalGiven = true;
    } else if (word == "--watch") {
      if (!takeValue("a number of seconds")) return false;
      if (!Seconds(value, options.watchSeconds)) {
        error = "--watch needs a number of seconds, not \"" + value + "\"";
        return false;
      }
      given |= kWatchOption;
    } else if (const auto text = std::find_if(
                   std::begin(kTextOptions), std::end(kTextOptions),
                   [&](const TextOption& option) { return word == option.name; });
               text != std::end(kTextOptions)) {
      if (!takeValue(text->what)) return false;
      options.*(text->field) = value;
      given |= text->bit;
    } else if (word.rfind("--", 0) == 0 || (word.size() > 1 && word[0] == '-' && word != "-")) {
      error = "unknown option " + word;
      return false;
    } else if (!options.commandGiven) {
      options.command = word;
      options.commandGiven = true;
    } else {
      options.arguments.push_back(word);
    }
  }

  const CommandSpec* command = FindCommand(options.command);
  if (command == nullptr) {
    error = "unknown command \"" + options.command + "\"";
    return false;
  }
  if (options.help || options.command == "help") return true;
  for (const CommandOption& option : kCommandOptions) {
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
  if (command->maxArguments >= 0 && count > command->maxArguments) {
    error =
        std::string(command->name) + " takes " +
        (command->maxArguments == 0 ? std::string("no arguments")
                                    : "at most " + std::to_string(command->maxArguments) +
                                          " argument" + (command->maxArguments > 1 ? "s" : "")) +
        ", not \"" + options.arguments[static_cast<std::size_t>(command->maxArguments)] + "\"";
    return false;
  }
  return command->check == nullptr || command->check(options, error);
}

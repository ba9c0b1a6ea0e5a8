// The tool's option table against what the parser takes and what the help says: every option
// that the parser takes is in the help with its value and range, every option that the help names
// is one the parser takes, and the range that the help states is the one the parser holds to.
#include "options.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "help.h"

namespace {

// The entry of `head` ("  --port N") in `help`: its line and the lines indented under it.
std::string EntryOf(const std::string& help, const std::string& head) {
  std::size_t at = help.find("\n" + head + " ");
  if (at == std::string::npos) at = help.find("\n" + head + "\n");
  if (at == std::string::npos) return {};
  std::size_t end = at + 1;
  do {
    end = help.find('\n', end + 1);
  } while (end != std::string::npos && end + 3 < help.size() &&
           help.compare(end + 1, 3, "   ") == 0);
  return help.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

std::string Head(const OptionSpec& option) {
  std::string head = std::string("  ") + option.name;
  if (option.placeholder[0] != '\0') head += std::string(" ") + option.placeholder;
  return head;
}

std::vector<const CommandSpec*> Commands() {
  std::size_t count = 0;
  const CommandSpec* all = AllCommands(count);
  std::vector<const CommandSpec*> commands;
  for (std::size_t i = 0; i < count; ++i) commands.push_back(&all[i]);
  return commands;
}

struct Parsed {
  bool good;
  Options options;
  std::string error;
};

Parsed Parse(std::vector<std::string> words) {
  words.insert(words.begin(), "vestral");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  Parsed parsed{};
  parsed.good =
      ParseOptions(static_cast<int>(argv.size()), argv.data(), parsed.options, parsed.error);
  return parsed;
}

TEST(ToolOptions, TheHelpListsEveryOptionWithItsValueAndRange) {
  const std::string tool = ToolHelp();
  for (const OptionSpec& option : AllOptions()) {
    SCOPED_TRACE(option.name);
    const std::string range = OptionRange(option);
    if (option.scope != OptionScope::kCommand) {
      const std::string entry = EntryOf(tool, Head(option));
      ASSERT_FALSE(entry.empty()) << tool;
      if (!range.empty()) {
        EXPECT_NE(entry.find(range), std::string::npos) << entry;
      }
      EXPECT_EQ(entry.find("{range}"), std::string::npos) << entry;
      continue;
    }
    int takers = 0;
    for (const CommandSpec* command : Commands()) {
      if ((command->options & option.bit) == 0) continue;
      ++takers;
      const std::string entry = EntryOf(CommandHelp(*command), Head(option));
      ASSERT_FALSE(entry.empty()) << CommandHelp(*command);
      if (!range.empty()) {
        EXPECT_NE(entry.find(range), std::string::npos) << entry;
      }
      EXPECT_EQ(entry.find("{range}"), std::string::npos) << entry;
    }
    EXPECT_GT(takers, 0) << "no command takes it";
  }
  // Each command's help names the options of every command too.
  for (const CommandSpec* command : Commands()) {
    if (command->run == nullptr) continue;
    const std::string help = CommandHelp(*command);
    for (const OptionSpec& option : AllOptions()) {
      if (option.scope != OptionScope::kEveryCommand) continue;
      EXPECT_NE(help.find(Head(option).substr(2)), std::string::npos)
          << command->name << " lacks " << option.name;
    }
  }
}

TEST(ToolOptions, EveryOptionTheHelpNamesIsOneTheParserTakes) {
  std::vector<std::string> texts = {ToolHelp()};
  for (const CommandSpec* command : Commands()) texts.push_back(CommandHelp(*command));
  const std::regex named(R"((^|[^A-Za-z0-9-])(--[a-z][a-z-]*))");
  for (const std::string& text : texts) {
    for (std::sregex_iterator it(text.begin(), text.end(), named), end; it != end; ++it) {
      const std::string name = (*it)[2];
      const Parsed parsed = Parse({"--help", name == "--help" ? "--version" : "--help", name});
      EXPECT_EQ(parsed.error.find("unknown option"), std::string::npos)
          << name << ": " << parsed.error;
    }
  }
  // A command's usage names only its own options.
  for (const CommandSpec* command : Commands()) {
    const std::string usage = command->usage;
    for (const OptionSpec& option : AllOptions()) {
      if (option.scope != OptionScope::kCommand) continue;
      if (std::regex_search(usage, std::regex(std::string(option.name) + "\\b"))) {
        EXPECT_NE(command->options & option.bit, 0u) << command->name << " " << option.name;
      }
    }
  }
}

// What each option takes: the ends of its range and a text go through; just past either end,
// a value for one that takes none, or no value at all does not, and the error says what it needs.
TEST(ToolOptions, TheParserHoldsToTheRangeThatTheHelpStates) {
  for (const OptionSpec& option : AllOptions()) {
    SCOPED_TRACE(option.name);
    const std::string name = option.name;
    // --help first: the parser reads every option, then leaves the command's checks out.
    switch (option.value) {
      case OptionValue::kNone: {
        const Parsed given = Parse({"--help", name});
        ASSERT_TRUE(given.good) << given.error;
        if (option.given != nullptr) {
          EXPECT_TRUE(given.options.*(option.given));
        }
        const Parsed valued = Parse({"--help", name + "=1"});
        EXPECT_FALSE(valued.good);
        EXPECT_EQ(valued.error, name + " takes no value");
        break;
      }
      case OptionValue::kInteger:
      case OptionValue::kSeconds: {
        for (const int end : {option.low, option.high}) {
          const Parsed parsed = Parse({"--help", name, std::to_string(end)});
          ASSERT_TRUE(parsed.good) << parsed.error;
          const double stored = option.value == OptionValue::kInteger
                                    ? parsed.options.*(option.integer)
                                    : parsed.options.*(option.seconds);
          EXPECT_EQ(stored, end);
        }
        const std::vector<std::string> bad = {std::to_string(option.low - 1),
                                              std::to_string(option.high + 1), "x"};
        for (const std::string& value : bad) {
          const Parsed parsed = Parse({"--help", name + "=" + value});
          EXPECT_FALSE(parsed.good) << value;
          EXPECT_EQ(parsed.error, name + " needs " + option.needs + " from " + OptionRange(option) +
                                      ", not \"" + value + "\"");
        }
        if (option.value == OptionValue::kSeconds) {
          const Parsed half = Parse({"--help", name, "0.25"});
          ASSERT_TRUE(half.good) << half.error;
          EXPECT_EQ(half.options.*(option.seconds), 0.25);
        }
        break;
      }
      case OptionValue::kText: {
        const Parsed parsed = Parse({"--help", name + "=a b"});
        ASSERT_TRUE(parsed.good) << parsed.error;
        EXPECT_EQ(parsed.options.*(option.text), "a b");
        break;
      }
    }
    if (option.value != OptionValue::kNone) {
      const Parsed missing = Parse({"--help", name});
      EXPECT_FALSE(missing.good);
      EXPECT_EQ(missing.error, name + " needs " + option.needs);
    }
    if (option.given != nullptr && option.value != OptionValue::kNone) {
      EXPECT_FALSE(Parse({"--help"}).options.*(option.given));
    }
  }
}

// A command's option on a command that does not take it is refused, before its arguments.
TEST(ToolOptions, ACommandTakesOnlyItsOwnOptions) {
  for (const OptionSpec& option : AllOptions()) {
    if (option.scope != OptionScope::kCommand) continue;
    for (const CommandSpec* command : Commands()) {
      if ((command->options & option.bit) != 0 || command->run == nullptr) continue;
      std::vector<std::string> words = {command->name, option.name};
      if (option.value == OptionValue::kText) words.push_back("x");
      if (option.value == OptionValue::kSeconds || option.value == OptionValue::kInteger) {
        words.push_back("1");
      }
      const Parsed parsed = Parse(words);
      EXPECT_FALSE(parsed.good);
      EXPECT_EQ(parsed.error, std::string(option.name) + " is not an option of " + command->name);
    }
  }
}

}  // namespace

// vestral-sim's option table against its parser and its help: every option the parser takes is
// in the help with its value and range, and the parser holds to the range that the help states.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/command_line.h"

namespace {

struct Parsed {
  bool good;
  sim::CommandLine line;
  std::string error;
};

Parsed Parse(std::vector<std::string> words) {
  // The program's name takes argv[0]. It goes in before the pointers are taken, because an insert
  // may move the strings.
  words.insert(words.begin(), "vestral-sim");
  std::vector<char*> argv;
  // The pointers lead into `words`, which is this function's own copy and lives until the parser
  // has returned.
  for (std::string& word : words) argv.push_back(word.data());
  Parsed parsed{};
  parsed.good = sim::ParseCommandLine(static_cast<int>(argv.size()), argv.data(), parsed.line,
                                      parsed.error);
  return parsed;
}

TEST(CommandLine, TheHelpListsEveryOptionWithItsValueAndRange) {
  const std::string help = sim::ProgramHelp();
  for (const sim::ProgramOption& option : sim::ProgramOptions()) {
    SCOPED_TRACE(option.name);
    std::string head = std::string("\n  ") + option.name;
    if (option.placeholder[0] != '\0') head += std::string(" ") + option.placeholder;
    // The space at the end keeps a name from matching a longer one that begins with it.
    const std::size_t at = help.find(head + " ");
    ASSERT_NE(at, std::string::npos) << help;
    // `at` is the line break before the entry, so the line starts one further on and ends before
    // the next break. With breaks at 10 and 50 it is 39 characters from 11.
    const std::string line = help.substr(at + 1, help.find('\n', at + 1) - at - 1);
    const std::string range = sim::ProgramOptionRange(option);
    // An empty range marks an option that takes no bounded number.
    if (!range.empty()) {
      EXPECT_NE(line.find(range), std::string::npos) << line;
    }
    // The placeholder must have been filled in throughout the help, not just in this entry.
    EXPECT_EQ(help.find("{range}"), std::string::npos);
  }
}

TEST(CommandLine, TheParserHoldsToTheRangeThatTheHelpStates) {
  for (const sim::ProgramOption& option : sim::ProgramOptions()) {
    SCOPED_TRACE(option.name);
    const std::string name = option.name;
    if (option.placeholder[0] != '\0') {
      const Parsed missing = Parse({name});
      EXPECT_FALSE(missing.good);
      EXPECT_EQ(missing.error, name + " needs " + option.needs);
    }
    const std::string range = sim::ProgramOptionRange(option);
    if (range.empty()) continue;
    // The root that --com needs, so that only the number decides.
    for (const int end : {option.low, option.high}) {
      const Parsed parsed = Parse({"--root", "/nonexistent", name, std::to_string(end)});
      EXPECT_TRUE(parsed.good) << end << ": " << parsed.error;
    }
    // One past the top, a negative number and no number at all. Refusing -1 holds only while no
    // option's range goes below zero.
    for (const std::string& value : {std::to_string(option.high + 1), std::string("-1"),
                                    std::string("x")}) {
      const Parsed parsed = Parse({"--root", "/nonexistent", name, value});
      EXPECT_FALSE(parsed.good) << value;
      EXPECT_EQ(parsed.error,
                name + " needs " + option.needs + " from " + range + ", not \"" + value + "\"");
    }
  }
  // The checks above see only success or failure; these two see that the number reaches its field.
  EXPECT_EQ(Parse({"--revision", "5"}).line.config.chip.revision, 5);
  EXPECT_EQ(Parse({"--root", "/r", "--com", "12"}).line.com, 12);
}

}  // namespace

// The session lines of the debug log: their texts, and the levels that write them.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

using testing_support::Agent;
using testing_support::TempRoot;

namespace {

// The log's session lines, with tick counts shown as T (checked for their form).
std::vector<std::string> SessionLines(const std::string& log) {
  // Exactly eight upper-case hex digits are replaced; a tick count in another form stays in the
  // line and fails the comparison.
  static const std::regex tick("t=[0-9A-F]{8}");
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // Matches by the end of the function's name, which covers the start, valid and end lines and
    // leaves out other log lines.
    if (line.find("Session>>") == std::string::npos) continue;
    lines.push_back(std::regex_replace(line, tick, "t=T"));
  }
  return lines;
}

std::string Hex(int digits, long value) {
  char text[64];
  // The width is a minimum: 0x12345 with four digits prints as 12345 and is not cut.
  std::snprintf(text, sizeof text, "%0*X", digits, static_cast<unsigned>(value));
  return text;
}

}  // namespace

TEST(SessionLog, LinesAndTheirLevels) {
  // Level 2 must give no session lines, 3 the start and end lines, and 5 the validation line as
  // well. Each level has its own root and so its own log.
  for (const int level : {2, 3, 5}) {
    SCOPED_TRACE(level);
    TempRoot root;
    root.SetLogValues({{"DebugLevel", std::to_string(level)}});
    Agent owner;
    Agent other;
    // The handle 0x112 combines type 1 and port 2; the calls below pass it in decimal as 274.
    ASSERT_EQ(owner.Call("ZNExtendedStartSession 2 1 null"), 0x112);
    ASSERT_EQ(other.Call("ZNExtendedStartSession 2 0 6"), 0);
    ASSERT_EQ(other.Call("ZNExtendedStartSession 16 0 0"), 0);
    ASSERT_EQ(owner.Call("ZNValidSession 274"), 1);
    ASSERT_EQ(owner.Call("ZNEndSession 274"), 1);
    const std::string ownerPid4 = Hex(4, owner.pid());
    const std::string otherPid4 = Hex(4, other.pid());
    const std::string ownerPid8 = Hex(8, owner.pid());
    // Both agents finish before the log is read, and their process ids were taken while they still
    // ran.
    owner.Quit();
    other.Quit();

    std::vector<std::string> expected;
    if (level >= 3) {
      expected = {
          "__VESCOMX_ZNExStartSession>> port 2, type 1, extra null 1, t=T",
          "__VESCOMX_00000112_ZNExStartSession>> got session by process " + ownerPid4 +
              ", flags 0000, setup done 0",
          "__VESCOMX_ZNExStartSession>> port 2, type 0, extra null 0, t=T",
          "__VESCOMX_ZNExStartSession>> session owned by another process, " + otherPid4,
          "__VESCOMX_ZNExStartSession>> port 16, type 0, extra null 0, t=T",
      };
      if (level >= 5) expected.push_back("__VESCOMX_00000112_ZNValidSession>> t=T");
      expected.push_back("__VESCOMX_00000112_ZNEndSession>> by process " + ownerPid8 +
                         ", flags 0000,  t=T");
    }
    const std::string log = root.ReadFile("drive_c/mivellog.txt");
    EXPECT_EQ(SessionLines(log), expected) << log;
    if (level >= 3) {
      // SessionLines drops empty lines, so this one has to be looked for in the raw text.
      EXPECT_NE(log.find("\n\n__VESCOMX_00000112_ZNExStartSession>> got session"), std::string::npos)
          << "the grant line starts with an empty line";
    }
  }
}

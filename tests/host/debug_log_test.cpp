// The debug log as the registry configures it, seen from a process that loads the library.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include "log/debug_log.h"
#include "test_support.h"

using testing_support::Agent;
using testing_support::AttachedLibrary;
using testing_support::TempRoot;

namespace {

// Both paths are relative to the test's temporary root. The default one is used when DebugFile is
// absent or too long.
constexpr char kDefaultLog[] = "drive_c/mivellog.txt";
constexpr char kNamedLog[] = "logs/vestral.txt";

struct LogCase {
  const char* name;
  const char* level;    // DebugLevel, or nullptr for none
  const char* file;     // DebugFile: "named" = logs/vestral.txt under the root, "missing-dir",
                        // "long" (300 characters), or nullptr for none
  const char* error;    // the exact standard-error text, "" for none
  const char* logFile;  // where the log must be, or nullptr for no log anywhere
  int level_written;    // the level in the header line
};

// The level is read as leading digits after optional blanks: "4x" gives 4 and "  5" gives 5, while
// "abc" and the empty text count as 0, which means no log and no message. Only numbers outside the
// range, here 10 and -1, are reported. A file that cannot be opened is reported too, with no
// fallback to the default file.
const LogCase kCases[] = {
    {"level 3, default file", "3", nullptr, "", kDefaultLog, 3},
    {"level 1, named file", "1", "named", "", kNamedLog, 1},
    {"level 10", "10", "named", "ERROR, bad debug level found 10, should be a number!\n",
     nullptr, 0},
    {"level -1", "-1", "named", "ERROR, bad debug level found -1, should be a number!\n",
     nullptr, 0},
    {"not a number", "abc", "named", "", nullptr, 0},
    {"digits first", "4x", "named", "", kNamedLog, 4},
    {"leading blanks", "  5", "named", "", kNamedLog, 5},
    {"level 0", "0", "named", "", nullptr, 0},
    {"empty level", "", "named", "", nullptr, 0},
    {"no level", nullptr, "named", "", nullptr, 0},
    {"unopenable file", "2", "missing-dir", "ERROR, Could not open debug file!\n", nullptr, 0},
    {"file value too long", "2", "long", "", kDefaultLog, 2},
};

// Looks at the two expected places only, not at the "missing-dir" path.
bool AnyLogFile(const TempRoot& root) {
  return std::filesystem::exists(root.File(kDefaultLog)) ||
         std::filesystem::exists(root.File(kNamedLog));
}

}  // namespace

TEST(DebugLog, RegistrySettings) {
  for (const LogCase& c : kCases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    // The named log needs its folder to exist beforehand; the "missing-dir" row shows what happens
    // without one.
    std::filesystem::create_directories(root.File("logs"));
    std::map<std::string, std::string> values;
    // A null pointer leaves the value out of the registry altogether, whereas "" stores an empty
    // one, so the two rows test different things.
    if (c.level != nullptr) values["DebugLevel"] = c.level;
    if (c.file != nullptr) {
      const std::string which = c.file;
      values["DebugFile"] = which == "named"         ? root.File(kNamedLog)
                            : which == "missing-dir" ? root.File("absent/vestral.txt")
                                                     : "c:\\" + std::string(300, 'x');
    }
    // Must be done before the Agent starts, since its process reads the settings when it loads the
    // library.
    root.SetLogValues(values);

    Agent agent;
    // Taken while the process is running, for comparison with the log once it has ended. Quit
    // comes before the log is read so that the detach lines are in it.
    const pid_t pid = agent.pid();
    agent.Quit();
    EXPECT_EQ(agent.StandardError(), c.error);
    if (c.logFile == nullptr) {
      EXPECT_FALSE(AnyLogFile(root));
      continue;
    }
    const std::string log = root.ReadFile(c.logFile);
    char header[160];
    std::snprintf(header, sizeof header, "\n__VESCOMX>> opened log level %d at ", c.level_written);
    // Finding the header at position 0 proves that the log begins with it, leading newline
    // included.
    ASSERT_EQ(log.rfind(header, 0), 0u) << log;
    // One digit is enough for the level, as 10 is refused. The date has the month first, which the
    // range checks below depend on.
    const std::regex headerLines(
        "\n__VESCOMX>> opened log level \\d at (\\d\\d)/(\\d\\d)/(\\d{4}) \\d\\d:\\d\\d:\\d\\d "
        "by process ([0-9A-F]{8})\n__VESCOMX>> driver version 3\\.20B\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(log, match, headerLines)) << log;
    EXPECT_EQ(std::stoul(match[4].str(), nullptr, 16), static_cast<unsigned long>(pid));
    const int month = std::stoi(match[1].str());
    const int day = std::stoi(match[2].str());
    EXPECT_TRUE(month >= 1 && month <= 12 && day >= 1 && day <= 31) << log;

    // Registry lines have threshold 4.
    const bool registryLines = log.find("__VESCOMX_SetNewProcessID>> new process") != std::string::npos;
    // Checked in both directions: the rows with level 4 and 5 must have these lines, those with 1
    // to 3 must not.
    EXPECT_EQ(registryLines, c.level_written >= 4) << log;
    if (c.level_written >= 4) {
      char detach[200];
      // The process is the only one in its fresh root, hence entry number 1.
      std::snprintf(detach, sizeof detach,
                    "__VESCOMX_RemoveProcessID>> process ID is %08X, entry number 1\n"
                    "__VESCOMX_RemoveProcessID>> cleanup of process\n",
                    static_cast<unsigned>(pid));
      EXPECT_NE(log.find(detach), std::string::npos) << log;
    }
  }
}

// First a level of 3 stored as a dword, which is ignored without a message because only text
// counts; then a textual level under the parent key, where the library does not look.
TEST(DebugLog, OtherValueTypesAndAMissingKeyGiveNoLog) {
  TempRoot root;
  root.WriteFile("registry.reg",
                 "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Korvane\\Dorvik ZARN]\n"
                 "\"DebugLevel\"=dword:00000003\n");
  {
    Agent agent;
    agent.Quit();
    EXPECT_EQ(agent.StandardError(), "");
  }
  EXPECT_FALSE(AnyLogFile(root));
  root.WriteFile("registry.reg", "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Korvane]\n\"DebugLevel\"=\"3\"\n");
  {
    Agent agent;
    agent.Quit();
  }
  EXPECT_FALSE(AnyLogFile(root));
}

// Two processes append to one file, each line whole.
TEST(DebugLog, ProcessesShareOneFile) {
  TempRoot root;
  root.SetLogValues({{"DebugLevel", "4"}});
  // Both processes are started before either quits. If the first left earlier, its entry could be
  // free again and number 2 might never appear.
  Agent first;
  Agent second;
  first.Quit();
  second.Quit();
  const std::string log = root.ReadFile(kDefaultLog);
  // One version line per process, so 2 shows that the second process appended and did not truncate
  // the file.
  std::size_t headers = 0;
  for (std::size_t at = log.find("driver version 3.20B\n"); at != std::string::npos;
       at = log.find("driver version 3.20B\n", at + 1)) {
    ++headers;
  }
  EXPECT_EQ(headers, 2u) << log;
  EXPECT_NE(log.find("entry number 1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("entry number 2\n"), std::string::npos) << log;
}

// While the log is open, another open returns the level and reads nothing anew.
TEST(DebugLog, SecondOpenKeepsTheOpenLog) {
  TempRoot root;
  root.SetLogValues({{"DebugLevel", "3"}});
  AttachedLibrary self;
  // The library is loaded into the test's own process here, so its log variables can be compared
  // directly.
  FILE* const opened = logFile;
  ASSERT_NE(opened, nullptr);
  // Both values change, so a second reading would show up as level 7 or as other.txt.
  root.SetLogValues({{"DebugLevel", "7"}, {"DebugFile", root.File("other.txt")}});
  EXPECT_EQ(OpenDebugLog(), 3);
  EXPECT_EQ(logFile, opened);
  EXPECT_EQ(logLevel, 3);
  EXPECT_FALSE(std::filesystem::exists(root.File("other.txt")));
  // Closing resets the level as well as the file.
  CloseDebugLog();
  EXPECT_EQ(logLevel, 0);
  EXPECT_EQ(logFile, nullptr);
}

// Windows: the level and the file are machine-wide settings in HKEY_LOCAL_MACHINE, read by
// every program that loads the library. --debug does not change them; it shows on standard
// error what the configured log gains during this run.
#include "platform/debug_option.h"

#include <windows.h>

#include <cstdlib>
#include <filesystem>

#include "log_follower.h"
#include "output.h"

const char DebugLog::kOptionHelp[] =
    "show on standard error what the library's debug log gains during this run. Its level and "
    "file are machine-wide: DebugLevel and DebugFile under "
    "HKEY_LOCAL_MACHINE\\Software\\Korvane\\Dorvik ZARN, which this tool does not change; N, "
    "{range}, is the level that the run needs (0: none)";

struct DebugLog::Files {};

DebugLog::DebugLog() = default;
DebugLog::~DebugLog() { Finish(); }

namespace {

constexpr char kKey[] = "Software\\Korvane\\Dorvik ZARN";

std::string Value(HKEY key, const char* name) {
  char text[256] = {};
  // One byte is held back because a registry string may be stored without its terminator; the
  // zeroed buffer then supplies it. A value too long for the rest makes the query fail and counts
  // as missing.
  DWORD size = sizeof text - 1;
  DWORD type = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ) {
    return {};
  }
  return text;
}

}  // namespace

bool DebugLog::Arrange(int level, const std::string&, std::string&) {
  HKEY key = nullptr;
  std::string configured;
  std::string file;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    configured = Value(key, "DebugLevel");
    file = Value(key, "DebugFile");
    RegCloseKey(key);
  }
  // atoi gives 0 for an empty or non-numeric text, so a missing key, a missing value and level 0
  // all mean that the log is off.
  const int set = std::atoi(configured.c_str());
  if (set <= 0) {
    Output::Note(
        "vestral: the debug log is off: set DebugLevel (1 to 5) and DebugFile under "
        "HKEY_LOCAL_MACHINE\\Software\\Korvane\\Dorvik ZARN; --debug does not change them");
    // Not a failure: the run goes on without a follower, and Finish has nothing to copy.
    return true;
  }
  // With 2 configured and 4 asked for, the user is told, and the log is still followed at level 2.
  if (set < level) {
    Output::Note("vestral: the registry sets the debug log at level " + std::to_string(set) +
                 ", below " + std::to_string(level) + "; --debug does not change it");
  }
  if (file.empty()) file = "c:\\mivellog.txt";
  std::error_code ignored;
  // What the log holds already belongs to the time before this run, so following starts at its
  // present end, or at 0 if there is no file yet.
  const std::uintmax_t size =
      std::filesystem::exists(file, ignored) ? std::filesystem::file_size(file, ignored) : 0;
  // file_size reports an error as the largest uintmax_t; taken as an offset, that would lie beyond
  // anything the log gains.
  follower_ =
      std::make_unique<LogFollower>(file, size == static_cast<std::uintmax_t>(-1) ? 0 : size);
  return true;
}

void DebugLog::Finish() {
  if (follower_) follower_->CopyNew();
  follower_.reset();
}

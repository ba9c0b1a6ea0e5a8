// Linux: the run's level and file go to a registry overlay that only this process reads
// (VESTRAL_REGISTRY_OVERLAY), so the system root's registry.reg stays as it was for everyone.
#include "platform/debug_option.h"

#include <cstdlib>
#include <fstream>

#include "log_follower.h"
#include "platform/private_folder.h"

const char DebugLog::kOptionHelp[] =
    "the library's debug log at level N, {range} (0: none; above 5 the same as 5), for this run, "
    "on standard error; the registry of the system root is not changed";

struct DebugLog::Files {
  // Made only when Arrange gets no folder from its caller.
  PrivateFolder own;
};

DebugLog::DebugLog() = default;
DebugLog::~DebugLog() { Finish(); }

namespace {

std::string RegistryString(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    // Backslash and quote are special inside a quoted registry string: a"b is written as "a\"b".
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  return "\"" + escaped + "\"";
}

}  // namespace

bool DebugLog::Arrange(int level, const std::string& folder, std::string& error) {
  files_ = std::make_unique<Files>();
  std::string where = folder;
  if (where.empty()) {
    if (!files_->own.Make("debug", error)) return false;
    where = files_->own.path();
  }
  const std::string log = where + "/debug.log";
  const std::string overlay = where + "/debug.reg";
  std::ofstream file(overlay);
  file << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Korvane\\Dorvik ZARN]\n"
       << "\"DebugLevel\"=" << RegistryString(std::to_string(level)) << "\n"
       << "\"DebugFile\"=" << RegistryString(log) << "\n";
  file.close();
  // Tested after close(), which writes out the buffer, so a failed open, a failed write and a full
  // disk all end here.
  if (!file) {
    error = "cannot write " + overlay;
    return false;
  }
  ::setenv("VESTRAL_REGISTRY_OVERLAY", overlay.c_str(), 1);
  // Following starts at offset 0, so the log is shown from its first byte.
  follower_ = std::make_unique<LogFollower>(log, 0);
  return true;
}

void DebugLog::Finish() {
  // The last copy reads the log, so it comes before files_ lets go of the folder that may hold it.
  // A second call, as from the destructor after an explicit Finish, finds null pointers and does
  // nothing.
  if (follower_) follower_->CopyNew();
  follower_.reset();
  files_.reset();
}

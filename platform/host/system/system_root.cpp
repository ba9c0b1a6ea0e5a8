#include "host/system/system_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace host {
namespace {

// Where a root that cannot be used leads: below a device that is no directory, nothing can be
// opened or made, whoever asks.
constexpr char kNowhere[] = "/dev/null/vestral-root-unusable";

void MakeDirectories(const std::string& path) {
  for (std::string::size_type slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0700);
  }
  ::mkdir(path.c_str(), 0700);
}

// The default root is shared by every process of the user and by nobody else: a directory
// that another account made (or a link planted in its place) is not used.
std::string Private(const std::string& root) {
  struct stat info = {};
  if (::lstat(root.c_str(), &info) != 0) {
    return std::string("it cannot be made: ") + std::strerror(errno);
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
    return "it is not a private directory of this user";
  }
  return {};
}

// A root named by VESTRAL_ROOT is the one its user chose, maybe for several accounts: it must be
// a directory that this process can use.
std::string Usable(const std::string& root) {
  struct stat info = {};
  if (::stat(root.c_str(), &info) != 0) {
    return std::string("it cannot be made: ") + std::strerror(errno);
  }
  if (!S_ISDIR(info.st_mode)) return "it is not a directory";
  if (::access(root.c_str(), R_OK | W_OK | X_OK) != 0) return std::strerror(errno);
  return {};
}

struct Resolved {
  std::string root;     // the root, or where an unusable one leads
  std::string problem;  // why it cannot be used: "the system root R cannot be used: WHY"
};

Resolved Resolve() {
  const char* configured = std::getenv("VESTRAL_ROOT");
  std::string root;
  std::string why;
  if (configured != nullptr && configured[0] != '\0') {
    root = configured;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root[0] != '/') {
      // Each process would take it from its own working directory: no root they share.
      why = "VESTRAL_ROOT is no absolute path";
    } else {
      MakeDirectories(root);
      why = Usable(root);
    }
  } else {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string base =
        runtime != nullptr && runtime[0] == '/' ? std::string(runtime) : std::string("/tmp");
    root = base + "/vestral-" + std::to_string(::getuid());
    ::mkdir(root.c_str(), 0700);
    why = Private(root);
  }
  if (!why.empty()) return {kNowhere, "the system root " + root + " cannot be used: " + why};
  ::mkdir((root + "/drive_c").c_str(), 0700);
  return {root, {}};
}

std::mutex& Lock() {
  static auto* lock = new std::mutex;
  return *lock;
}

// Resolved again whenever VESTRAL_ROOT changes, so that a test can give each case a root.
// Never destroyed: the library's unload may run after the static destructors of the process.
const Resolved& Current() {
  static auto* configured = new std::string;
  static auto* resolved = new Resolved;
  const char* now = std::getenv("VESTRAL_ROOT");
  const std::string current = now != nullptr ? now : "";
  if (resolved->root.empty() || current != *configured) {
    *configured = current;
    *resolved = Resolve();
  }
  return *resolved;
}

}  // namespace

const std::string& SystemRoot() {
  std::lock_guard<std::mutex> guard(Lock());
  return Current().root;
}

std::string SystemRootProblem() {
  std::lock_guard<std::mutex> guard(Lock());
  return Current().problem;
}

std::string RootPath(const std::string& relative) { return SystemRoot() + "/" + relative; }

}  // namespace host

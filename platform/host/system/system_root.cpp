#include "host/system/system_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace host {
namespace {

void MakeDirectories(const std::string& path) {
  for (std::string::size_type slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0700);
  }
  ::mkdir(path.c_str(), 0700);
}

// The default root is shared by every process of the user and by nobody else: a directory that
// another account made (or a link planted in its place) is not used.
std::string DefaultRoot() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string base = runtime != nullptr && runtime[0] == '/'
                         ? std::string(runtime)
                         : std::string("/tmp");
  std::string root = base + "/vestral-" + std::to_string(::getuid());
  ::mkdir(root.c_str(), 0700);
  struct stat info = {};
  if (::lstat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
      (info.st_mode & 077) != 0) {
    std::fprintf(stderr, "vestral: the system root %s is not a private directory of this user\n",
                 root.c_str());
    std::abort();
  }
  return root;
}

std::string ResolveRoot() {
  const char* configured = std::getenv("VESTRAL_ROOT");
  std::string root =
      configured != nullptr && configured[0] != '\0' ? std::string(configured) : DefaultRoot();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  MakeDirectories(root);
  MakeDirectories(root + "/drive_c");
  return root;
}

}  // namespace

// Resolved again whenever VESTRAL_ROOT changes, so that a test can give each case a root.
// Never destroyed: the library's unload may run after the static destructors of the process.
const std::string& SystemRoot() {
  static auto* lock = new std::mutex;
  static auto* configured = new std::string;
  static auto* root = new std::string;
  std::lock_guard<std::mutex> guard(*lock);
  const char* now = std::getenv("VESTRAL_ROOT");
  const std::string current = now != nullptr ? now : "";
  if (root->empty() || current != *configured) {
    *configured = current;
    *root = ResolveRoot();
  }
  return *root;
}

std::string RootPath(const std::string& relative) { return SystemRoot() + "/" + relative; }

}  // namespace host

/*
 * Makes a folder under TMPDIR, or under /tmp when that is no absolute path, and keeps its path
 * only on success, so that the destructor removes a tree only when one was made.
 */
#include "platform/private_folder.h"

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// A folder comes after its contents (FTW_DEPTH), so it is empty when its turn comes; a failed
// removal ends the walk.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return std::remove(path);
}

}  // namespace

PrivateFolder::~PrivateFolder() {
  // Links are removed as links: nothing outside the folder is touched.
  if (!path_.empty()) ::nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool PrivateFolder::Make(const std::string& purpose, std::string& error) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = (base != nullptr && base[0] == '/' ? std::string(base) : "/tmp") +
                        "/vestral-" + purpose + ".XXXXXX";
  // mkdtemp makes it with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) {
    error = "cannot make a folder " + pattern + ": " + std::strerror(errno);
    return false;
  }
  path_ = pattern;
  return true;
}

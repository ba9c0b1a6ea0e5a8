#include <cctype>
#include <string>

#include "host/system_root.h"
#include "host/win32_host.h"

namespace {

// "c:\dir\file" is the root's drive_c/dir/file, as a Wine prefix lays out its drives.
std::string HostPath(const char* name) {
  const std::string path(name);
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      (path[2] == '\\' || path[2] == '/')) {
    std::string mapped = host::RootPath(std::string("drive_") +
                                        static_cast<char>(std::tolower(
                                            static_cast<unsigned char>(path[0]))));
    for (std::size_t at = 2; at < path.size(); ++at) {
      mapped += path[at] == '\\' ? '/' : path[at];
    }
    return mapped;
  }
  return path;
}

}  // namespace

// Linux has no share modes: every open file can be shared for reading and writing.
FILE* _fsopen(const char* fileName, const char* mode, int /*shareFlag*/) {
  if (fileName == nullptr || mode == nullptr) return nullptr;
  return std::fopen(HostPath(fileName).c_str(), mode);
}

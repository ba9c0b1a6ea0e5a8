#include <sys/types.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "host/system/in_memory.h"
#include "host/system/system_root.h"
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

// The file kept in memory (never destroyed: the library's unload may write to it after static
// destructors).
constexpr std::size_t kMemoryFileLimit = 1 << 20;

struct MemoryFile {
  std::mutex lock;
  std::string name;
  std::string text;
};

MemoryFile& Memory() {
  static auto* file = new MemoryFile;
  return *file;
}

ssize_t WriteToMemory(void* /*cookie*/, const char* bytes, size_t size) {
  MemoryFile& file = Memory();
  std::lock_guard<std::mutex> guard(file.lock);
  file.text.append(bytes, size);
  // Trimmed back to the limit only once it has grown to twice that: a trim on every line past
  // the limit would move a megabyte per line.
  if (file.text.size() > 2 * kMemoryFileLimit) {
    file.text.erase(0, file.text.size() - kMemoryFileLimit);
  }
  return static_cast<ssize_t>(size);
}

ssize_t ReadFromMemory(void* /*cookie*/, char* /*bytes*/, size_t /*size*/) { return 0; }

// Always at the end: an appending stream asks where that is.
int SeekInMemory(void* /*cookie*/, off64_t* offset, int /*whence*/) {
  MemoryFile& file = Memory();
  std::lock_guard<std::mutex> guard(file.lock);
  *offset = static_cast<off64_t>(file.text.size());
  return 0;
}

FILE* OpenInMemory(const char* fileName, const char* mode) {
  {
    MemoryFile& file = Memory();
    std::lock_guard<std::mutex> guard(file.lock);
    if (file.name.empty() || file.name != fileName) return nullptr;
  }
  return ::fopencookie(nullptr, mode,
                       cookie_io_functions_t{ReadFromMemory, WriteToMemory, SeekInMemory, nullptr});
}

}  // namespace

void host::SetMemoryFile(const std::string& name) {
  MemoryFile& file = Memory();
  std::lock_guard<std::mutex> guard(file.lock);
  file.name = name;
  file.text.clear();
}

std::string host::MemoryFileText() {
  MemoryFile& file = Memory();
  std::lock_guard<std::mutex> guard(file.lock);
  return file.text;
}

void host::ClearMemoryFile() {
  MemoryFile& file = Memory();
  std::lock_guard<std::mutex> guard(file.lock);
  file.text.clear();
}

// Linux has no share modes: every open file can be shared for reading and writing.
FILE* _fsopen(const char* fileName, const char* mode, int /*shareFlag*/) {
  if (fileName == nullptr || mode == nullptr) return nullptr;
  if (FILE* inMemory = OpenInMemory(fileName, mode)) return inMemory;
  return std::fopen(HostPath(fileName).c_str(), mode);
}

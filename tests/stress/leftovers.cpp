#include "leftovers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>

#include "shared/shared_state.h"

namespace stress {
namespace {

// The shared section as the processes have it, read from its backing file.
class SharedFile {
 public:
  explicit SharedFile(const std::string& root) {
    const int fd = ::open((root + "/shared.bin").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    void* mapped = ::mmap(nullptr, sizeof(SharedRecords), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapped != MAP_FAILED) records_ = static_cast<const SharedRecords*>(mapped);
  }
  ~SharedFile() {
    if (records_ != nullptr) ::munmap(const_cast<SharedRecords*>(records_), sizeof(SharedRecords));
  }
  const SharedRecords* operator->() const { return records_; }
  bool ok() const { return records_ != nullptr; }

 private:
  const SharedRecords* records_ = nullptr;
};

struct Descriptors {
  std::set<int> sockets;
  int events = 0;
  int processHandles = 0;
};

Descriptors DescriptorsOf(int pid) {
  Descriptors found;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code ignored;
    const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
    const int fd = std::stoi(entry.path().filename().string());
    if (target.rfind("socket:", 0) == 0) found.sockets.insert(fd);
    // An event handle is a descriptor of its own on /dev/null (its eventfd is the host layer's,
    // shared by its handles, as are the wake-ups of transfers).
    if (target == "/dev/null" && fd > 2) ++found.events;
    if (target == "anon_inode:[pidfd]") ++found.processHandles;
  }
  return found;
}

std::string Process(int pid) { return "process " + std::to_string(pid); }

}  // namespace

LeftoverFigures CheckLeftovers(const std::string& root, const std::set<int>& survivors,
                               const std::set<int>& killed) {
  LeftoverFigures figures;
  figures.survivors = static_cast<int>(survivors.size());
  SharedFile shared(root);
  if (!shared.ok()) {
    figures.violations.push_back("no shared section under " + root);
    return figures;
  }
  std::map<int, int> rowsOf;
  int highest = 0;
  for (int i = 1; i < kProcessRows; ++i) {
    const ProcessEntry& row = shared->ProcessTable[i];
    if (row.inUse == 0) continue;
    ++figures.rowsInUse;
    highest = i;
    const int pid = static_cast<int>(row.processId);
    ++rowsOf[pid];
    std::set<int> handles;
    for (HANDLE handle : row.portHandle) {
      if (handle != nullptr)
        handles.insert(static_cast<int>(reinterpret_cast<std::intptr_t>(handle)));
    }
    if (survivors.count(pid) != 0) {
      // Its handles are its open ports, and it holds nothing else: no socket besides them, two
      // events per port, no process handle left open.
      const Descriptors open = DescriptorsOf(pid);
      if (open.sockets != handles) {
        figures.violations.push_back(Process(pid) + ": its sockets are not the handles of its row");
      }
      if (open.events != 2 * static_cast<int>(handles.size())) {
        figures.violations.push_back(Process(pid) + ": " + std::to_string(open.events) +
                                     " events for " + std::to_string(handles.size()) + " ports");
      }
      if (open.processHandles != 0) {
        figures.violations.push_back(Process(pid) + ": process handles left open");
      }
    } else if (killed.count(pid) != 0) {
      ++figures.rowsOfDeadProcesses;
      if (!handles.empty()) ++figures.deadRowsHoldingPorts;
    } else {
      figures.violations.push_back("row " + std::to_string(i) + " of " + Process(pid) +
                                   ", which is no caller");
    }
  }
  for (int pid : survivors) {
    if (rowsOf[pid] != 1) {
      figures.violations.push_back(Process(pid) + " has " + std::to_string(rowsOf[pid]) + " rows");
    }
  }
  if (shared->processCount < highest) {
    figures.violations.push_back("processCount " + std::to_string(shared->processCount) +
                                 " below row " + std::to_string(highest));
  }
  // The host's records of open serial devices: each is held (locked shared) by every process
  // that has the device open, and goes with the device's last handle. One that nobody holds,
  // or one half made, was left by a process that died.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(root + "/serial", error)) {
    if (entry.path().filename() == ".lock") continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      figures.violations.push_back("device record left behind: serial/" +
                                   entry.path().filename().string());
    }
    ::close(fd);
  }
  // Named objects: the session mutex alone; nothing half made by a process that died making it.
  for (const auto& entry : std::filesystem::directory_iterator(root + "/objects", error)) {
    const std::string name = entry.path().filename().string();
    if (name != "IL8703NQLXOIbpibtoWygbu") {
      figures.violations.push_back("named object left behind: objects/" + name);
    }
  }
  return figures;
}

std::vector<std::string> CheckRowsReleased(const std::string& root, const std::set<int>& ended) {
  std::vector<std::string> violations;
  SharedFile shared(root);
  if (!shared.ok()) return {"no shared section under " + root};
  for (int i = 1; i < kProcessRows; ++i) {
    const ProcessEntry& row = shared->ProcessTable[i];
    if (row.inUse != 0 && ended.count(static_cast<int>(row.processId)) != 0) {
      violations.push_back(Process(static_cast<int>(row.processId)) +
                           " ended normally and kept its row " + std::to_string(i));
    }
  }
  return violations;
}

}  // namespace stress

// Process handles and handle duplication. A process handle is a pidfd; a handle duplicated out
// of another process is the same open file (pidfd_getfd), so a serial handle duplicated that
// way is the same open device, with the same shared device record.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "host/process/handles.h"
#include "host/serial/serial_device.h"
#include "host/time/clock.h"

namespace {

class ProcessObject : public host::Object {
 public:
  ProcessObject(int pidfd, pid_t pid) : Object(host::ObjectKind::Process), pidfd_(pidfd), pid_(pid) {}
  ~ProcessObject() override { ::close(pidfd_); }

  int pidfd() const { return pidfd_; }
  pid_t pid() const { return pid_; }

  // Signalled once the process has ended.
  DWORD Wait(DWORD milliseconds) override {
    if (host::VirtualClockOn() && milliseconds != INFINITE && milliseconds != 0) {
      if (Ended()) return WAIT_OBJECT_0;
      host::AdvanceVirtualClock(static_cast<std::int64_t>(milliseconds) * 1000);
      return Ended() ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }
    pollfd ended = {pidfd_, POLLIN, 0};
    const int timeout =
        milliseconds == INFINITE ? -1 : static_cast<int>(milliseconds > INT_MAX ? INT_MAX : milliseconds);
    int ready = 0;
    do {
      ready = ::poll(&ended, 1, timeout);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    return ready == 0 ? WAIT_TIMEOUT : WAIT_OBJECT_0;
  }

  bool Ended() const {
    pollfd ended = {pidfd_, POLLIN, 0};
    return ::poll(&ended, 1, 0) > 0;
  }

 private:
  int pidfd_;
  pid_t pid_;
};

BOOL Refuse(DWORD error) {
  SetLastError(error);
  return FALSE;
}

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::shared_ptr<ProcessObject> ProcessOf(HANDLE handle) {
  return host::FindHandleOf<ProcessObject>(handle, host::ObjectKind::Process);
}

bool IsThisProcess(HANDLE handle) {
  if (host::IsCurrentProcessPseudoHandle(handle)) return true;
  std::shared_ptr<ProcessObject> process = ProcessOf(handle);
  return process && process->pid() == ::getpid();
}

bool IsPidfd(int fd) {
  char link[64];
  char target[64] = {};
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = ::readlink(link, target, sizeof target - 1);
  return length > 0 && std::strcmp(target, "anon_inode:[pidfd]") == 0;
}

// The object that gives a descriptor received from another process its behaviour.
std::shared_ptr<host::Object> ObjectForReceived(int fd) {
  if (std::shared_ptr<host::SerialObject> serial = host::AttachSerialDevice(fd)) return serial;
  if (IsPidfd(fd)) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return nullptr;
    // The process id is not needed for a received process handle beyond "not this one".
    return std::make_shared<ProcessObject>(own, 0);
  }
  return nullptr;
}

// A duplicate within this process: serial handles get an object of their own on the same
// device (its pending transfers are its own); other objects are shared by both handles.
std::shared_ptr<host::Object> ObjectForLocalDuplicate(int fd, const std::shared_ptr<host::Object>& source) {
  if (source->kind() == host::ObjectKind::Serial) {
    return host::DuplicateSerialDevice(fd, static_cast<const host::SerialObject&>(*source));
  }
  return source;
}

// A process's start, in clock ticks since boot: field 22 of /proc/PID/stat, after the command
// name in parentheses (which may hold blanks and parentheses of its own).
bool StartTicks(pid_t pid, unsigned long long& ticks) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return false;
  char text[1024];
  const std::size_t length = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  text[length] = '\0';
  const char* after = std::strrchr(text, ')');
  if (after == nullptr) return false;
  // Fields 3 (state) to 21 come before the start time.
  return std::sscanf(
             after + 1,
             " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
             &ticks) == 1;
}

// The boot time in seconds since 1970 (btime of /proc/stat), read once.
long long BootSeconds() {
  static const long long seconds = [] {
    long long found = 0;
    if (FILE* file = std::fopen("/proc/stat", "re")) {
      char line[256];
      while (std::fgets(line, sizeof line, file) != nullptr) {
        if (std::sscanf(line, "btime %lld", &found) == 1) break;
      }
      std::fclose(file);
    }
    return found;
  }();
  return seconds;
}

}  // namespace

BOOL GetProcessTimes(HANDLE process, LPFILETIME creationTime, LPFILETIME exitTime,
                     LPFILETIME kernelTime, LPFILETIME userTime) {
  if (creationTime == nullptr || exitTime == nullptr || kernelTime == nullptr ||
      userTime == nullptr) {
    return Refuse(ERROR_INVALID_PARAMETER);
  }
  std::shared_ptr<ProcessObject> opened;
  pid_t pid = ::getpid();
  if (!host::IsCurrentProcessPseudoHandle(process)) {
    opened = ProcessOf(process);
    if (!opened || opened->pid() <= 0) return Refuse(ERROR_INVALID_HANDLE);
    pid = opened->pid();
  }
  unsigned long long ticks = 0;
  if (!opened) {
    // This process's own, read once (again in a child that a fork made since).
    static std::atomic<pid_t> readFor{0};
    static std::atomic<unsigned long long> ownTicks{0};
    if (readFor.load() != pid) {
      if (!StartTicks(pid, ticks)) return Refuse(ERROR_INVALID_PARAMETER);
      ownTicks.store(ticks);
      readFor.store(pid);
    }
    ticks = ownTicks.load();
  } else if (!StartTicks(pid, ticks) || opened->Ended()) {
    // Read by id, then told by the handle whether the id still named that process when read.
    return Refuse(ERROR_INVALID_PARAMETER);
  }
  const long long perSecond = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
  constexpr unsigned long long kUnitsPerSecond = 10000000;
  constexpr unsigned long long kSecondsFrom1601To1970 = 11644473600ULL;
  const unsigned long long created =
      (kSecondsFrom1601To1970 + static_cast<unsigned long long>(BootSeconds())) * kUnitsPerSecond +
      ticks * (kUnitsPerSecond / static_cast<unsigned long long>(perSecond));
  creationTime->dwLowDateTime = static_cast<DWORD>(created);
  creationTime->dwHighDateTime = static_cast<DWORD>(created >> 32);
  *exitTime = {};
  *kernelTime = {};
  *userTime = {};
  return TRUE;
}

HANDLE OpenProcess(DWORD /*desiredAccess*/, BOOL /*inheritHandle*/, DWORD processId) {
  if (processId == 0 || processId > static_cast<DWORD>(INT_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const pid_t pid = static_cast<pid_t>(processId);
  const int pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    SetLastError(errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const int own = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) {
    ::close(pidfd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HANDLE handle = host::RegisterHandle(pidfd, std::make_shared<ProcessObject>(own, pid));
  if (handle == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return handle;
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess,
                     LPHANDLE targetHandle, DWORD /*desiredAccess*/, BOOL /*inheritHandle*/,
                     DWORD options) {
  if (targetHandle == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
  if (!host::IsCurrentProcessPseudoHandle(targetProcess) && !ProcessOf(targetProcess)) {
    return Refuse(ERROR_INVALID_HANDLE);
  }
  // Only duplicates into the calling process are made.
  if (!IsThisProcess(targetProcess)) return Refuse(ERROR_INVALID_PARAMETER);

  const int sourceFd = host::HandleDescriptor(sourceHandle);
  int fd = -1;
  std::shared_ptr<host::Object> object;
  if (IsThisProcess(sourceProcess)) {
    std::shared_ptr<host::Object> source = host::FindHandle(sourceHandle);
    if (!source) return Refuse(ERROR_INVALID_HANDLE);
    fd = ::fcntl(sourceFd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return Refuse(ERROR_NOT_ENOUGH_MEMORY);
    object = ObjectForLocalDuplicate(fd, source);
  } else {
    std::shared_ptr<ProcessObject> process = ProcessOf(sourceProcess);
    if (!process) return Refuse(ERROR_INVALID_HANDLE);
    if (sourceFd < 0) return Refuse(ERROR_INVALID_HANDLE);
    fd = static_cast<int>(::syscall(SYS_pidfd_getfd, process->pidfd(), sourceFd, 0));
    if (fd < 0) {
      switch (errno) {
        case EPERM:
        case EACCES: return Refuse(ERROR_ACCESS_DENIED);
        case ESRCH: return Refuse(ERROR_INVALID_PARAMETER);
        // A process that has ended has no descriptors left: as Windows says of a process
        // that is gone, the parameter is invalid; a live one without it has no such handle.
        case EBADF: return Refuse(process->Ended() ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        default: return Refuse(ERROR_INVALID_HANDLE);
      }
    }
    fd = [&] {
      if (fd >= 3) return fd;
      const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      ::close(fd);
      return moved;
    }();
    if (fd < 0) return Refuse(ERROR_NOT_ENOUGH_MEMORY);
    object = ObjectForReceived(fd);
  }
  if (!object) {
    ::close(fd);
    return Refuse(ERROR_INVALID_HANDLE);
  }
  HANDLE handle = host::RegisterHandle(fd, std::move(object));
  if (handle == nullptr) return Refuse(ERROR_NOT_ENOUGH_MEMORY);
  if ((options & DUPLICATE_CLOSE_SOURCE) != 0 && IsThisProcess(sourceProcess)) {
    CloseHandle(sourceHandle);
  }
  *targetHandle = handle;
  return TRUE;
}

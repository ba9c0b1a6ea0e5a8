#include "host/process/handles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <mutex>

namespace host {
namespace {

// Never destroyed: the library's unload, which closes handles, may run after the static
// destructors of the process.
std::mutex& TableLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

std::map<int, std::shared_ptr<Object>>& Table() {
  static auto* table = new std::map<int, std::shared_ptr<Object>>;
  return *table;
}

}  // namespace

DWORD Object::Wait(DWORD /*milliseconds*/) {
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}

int HandleDescriptor(HANDLE handle) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(handle));
}

HANDLE DescriptorHandle(int fd) {
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd));
}

bool IsCurrentProcessPseudoHandle(HANDLE handle) { return handle == GetCurrentProcess(); }
bool IsCurrentThreadPseudoHandle(HANDLE handle) { return handle == GetCurrentThread(); }

int ReserveDescriptor() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

HANDLE RegisterHandle(int fd, std::shared_ptr<Object> object) {
  if (fd < 0) return nullptr;
  // Descriptors 0 to 2 would make handle values that the library reads as "none" or confuses
  // with the standard streams.
  if (fd < 3) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    if (moved < 0) return nullptr;
    fd = moved;
  } else {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  std::lock_guard<std::mutex> guard(TableLock());
  Table()[fd] = std::move(object);
  return DescriptorHandle(fd);
}

std::size_t OpenHandleCount() {
  std::lock_guard<std::mutex> guard(TableLock());
  return Table().size();
}

std::shared_ptr<Object> FindHandle(HANDLE handle) {
  std::lock_guard<std::mutex> guard(TableLock());
  const auto found = Table().find(HandleDescriptor(handle));
  return found == Table().end() ? nullptr : found->second;
}

}  // namespace host

BOOL CloseHandle(HANDLE handle) {
  std::shared_ptr<host::Object> object;
  const int fd = host::HandleDescriptor(handle);
  {
    std::lock_guard<std::mutex> guard(host::TableLock());
    const auto found = host::Table().find(fd);
    if (found != host::Table().end()) {
      object = std::move(found->second);
      host::Table().erase(found);
    }
  }
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  object->OnClose();
  ::close(fd);
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
  std::shared_ptr<host::Object> found = host::FindHandle(object);
  if (!found) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return found->Wait(milliseconds);
}

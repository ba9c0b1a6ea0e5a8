#include <atomic>

#include "log/debug_log.h"
#include "session/session.h"
#include "shared/shared_state.h"

namespace {

constexpr char kSessionMutexName[] = "IL8703NQLXOIbpibtoWygbu";

// Every account may wait for the mutex and release it, so that processes of any user share
// sessions; only the system and administrators may change the mutex itself.
constexpr char kSessionMutexAccess[] = "D:(A;;0x00100001;;;WD)(A;;GA;;;SY)(A;;GA;;;BA)";
constexpr DWORD kSessionMutexRights = SYNCHRONIZE | MUTEX_MODIFY_STATE;
constexpr DWORD kMutexWaitMs = 5000;

}  // namespace

namespace {

// Threads of one process may start their first sessions at once: each makes or opens a handle,
// the first to publish it wins, and the others close theirs.
bool Publish(HANDLE made) {
  HANDLE none = nullptr;
  if (!std::atomic_ref<HANDLE>(sessionMutex).compare_exchange_strong(none, made)) {
    CloseHandle(made);
  }
  std::atomic_ref<std::uint8_t>(sessionMutexCreated).store(1);
  return true;
}

}  // namespace

bool ObtainSessionMutex() {
  if (std::atomic_ref<HANDLE>(sessionMutex).load() != nullptr) return true;
  if (std::atomic_ref<std::uint8_t>(sessionMutexCreated).load() == 0) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kSessionMutexAccess, SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
      return false;
    }
    SECURITY_ATTRIBUTES attributes = {};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = descriptor;
    attributes.bInheritHandle = FALSE;
    const HANDLE made = CreateMutexA(&attributes, FALSE, kSessionMutexName);
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    if (made != nullptr) return Publish(made);
    if (error == ERROR_ALREADY_EXISTS) std::atomic_ref<std::uint8_t>(sessionMutexCreated).store(1);
  }
  // Under another account the creation is refused (it asks for every right): open it then,
  // asking only for what sessions use.
  const HANDLE opened = OpenMutexA(kSessionMutexRights, FALSE, kSessionMutexName);
  if (opened == nullptr) return false;
  return Publish(opened);
}

bool AcquireSessionMutex() {
  HANDLE thread = GetCurrentThread();
  const int previous = GetThreadPriority(thread);
  SetThreadPriority(thread, THREAD_PRIORITY_ABOVE_NORMAL);
  const DWORD waited =
      WaitForSingleObject(std::atomic_ref<HANDLE>(sessionMutex).load(), kMutexWaitMs);
  SetThreadPriority(thread, previous);
  // An owner that ended without releasing leaves the mutex to this thread. The session table is
  // written only under the mutex, one plain store per field, so it is still sound to use.
  return waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
}

void ReleaseSessionMutex() { ReleaseMutex(std::atomic_ref<HANDLE>(sessionMutex).load()); }

void SleepAtPriority(int priority, DWORD milliseconds) {
  HANDLE thread = GetCurrentThread();
  const int previous = GetThreadPriority(thread);
  SetThreadPriority(thread, priority);
  Sleep(milliseconds);
  SetThreadPriority(thread, previous);
}

// Thread priorities. The value set is kept per thread and read back as set; the host's own
// scheduling follows it as far as the process may go, as a nice value of the thread.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "host/process/handles.h"
#include "host/time/clock.h"

namespace {

constexpr int kIdle = -15;
constexpr int kTimeCritical = 15;

thread_local int threadPriority = THREAD_PRIORITY_NORMAL;
thread_local bool baseNiceKnown = false;
thread_local int baseNice = 0;

bool IsPriority(int priority) {
  return (priority >= THREAD_PRIORITY_LOWEST && priority <= THREAD_PRIORITY_HIGHEST) ||
         priority == kIdle || priority == kTimeCritical;
}

int NiceFor(int priority) {
  int offset = 0;
  switch (priority) {
    case kIdle: offset = 19; break;
    case THREAD_PRIORITY_LOWEST: offset = 10; break;
    case THREAD_PRIORITY_BELOW_NORMAL: offset = 5; break;
    case THREAD_PRIORITY_ABOVE_NORMAL: offset = -5; break;
    case THREAD_PRIORITY_HIGHEST: offset = -10; break;
    case kTimeCritical: offset = -20; break;
    default: break;
  }
  const int nice = baseNice + offset;
  return nice < -20 ? -20 : (nice > 19 ? 19 : nice);
}

// Lowering a thread is always allowed, raising it again only with privileges: a thread is
// lowered only when it could be brought back to its base priority afterwards.
bool MayReturnToBase() {
  if (::geteuid() == 0) return true;
  rlimit limit = {};
  if (::getrlimit(RLIMIT_NICE, &limit) != 0) return false;
  if (limit.rlim_cur == RLIM_INFINITY) return true;
  return 20 - static_cast<long>(limit.rlim_cur) <= baseNice;
}

void ApplyNice(int priority) {
  const id_t thread = static_cast<id_t>(::syscall(SYS_gettid));
  if (!baseNiceKnown) {
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, thread);
    if (errno != 0) return;
    baseNice = current;
    baseNiceKnown = true;
  }
  const int wanted = NiceFor(priority);
  if (wanted > baseNice && !MayReturnToBase()) return;
  // Raising above what the account may is refused by the kernel; the value set still stands.
  ::setpriority(PRIO_PROCESS, thread, wanted);
}

}  // namespace

int GetThreadPriority(HANDLE thread) {
  if (!host::IsCurrentThreadPseudoHandle(thread)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return THREAD_PRIORITY_ERROR_RETURN;
  }
  return threadPriority;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
  if (!host::IsCurrentThreadPseudoHandle(thread)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!IsPriority(priority)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  threadPriority = priority;
  // In virtual time no thread waits for another for real: the nice value would change nothing
  // but cost two system calls each time.
  if (!host::VirtualClockOn()) ApplyNice(priority);
  return TRUE;
}

#include "host/sync/events.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>

#include "host/time/clock.h"

namespace host {
namespace {

// Never destroyed: handles may be closed by the library's unload after static destructors.
std::mutex& NamesLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

std::map<std::string, std::weak_ptr<EventObject>>& Names() {
  static auto* names = new std::map<std::string, std::weak_ptr<EventObject>>;
  return *names;
}

}  // namespace

EventObject::EventObject(int eventFd, bool manualReset, bool signalled, std::string name)
    : Object(ObjectKind::Event),
      eventFd_(eventFd),
      manualReset_(manualReset),
      name_(std::move(name)),
      signalled_(signalled),
      descriptorSignalled_(signalled),
      descriptorOf_(GetCurrentProcessId()) {}

EventObject::~EventObject() {
  ::close(eventFd_);
  if (name_.empty()) return;
  std::lock_guard<std::mutex> guard(NamesLock());
  const auto found = Names().find(name_);
  if (found != Names().end() && found->second.expired()) Names().erase(found);
}

// The descriptor follows the state only while somebody polls it (pollers_), so that an event
// that is set, reset and waited for on one thread costs no system call. A poll that starts
// brings it up to date first.
void EventObject::Set() {
  std::lock_guard<std::mutex> guard(stateLock_);
  OwnDescriptor();
  if (signalled_) return;
  signalled_ = true;
  if (pollers_ > 0) SyncDescriptor();
}

void EventObject::Reset() {
  std::lock_guard<std::mutex> guard(stateLock_);
  OwnDescriptor();
  if (!signalled_) return;
  signalled_ = false;
  if (pollers_ > 0) SyncDescriptor();
}

// A child made by fork() shares its parent's descriptor, and the parent's waits would see what
// the child does with it (a wait that finds it readable for ever spins): the child makes one
// of its own before its first use. The parent's pollers are not in the child.
void EventObject::OwnDescriptor() {
  const DWORD process = GetCurrentProcessId();
  if (descriptorOf_ == process) return;
  descriptorOf_ = process;
  pollers_ = 0;
  const int own = ::eventfd(signalled_ ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (own < 0) return;  // a descriptor that nobody polls follows nothing
  ::close(eventFd_);
  eventFd_ = own;
  descriptorSignalled_ = signalled_;
}

void EventObject::SyncDescriptor() {
  if (descriptorSignalled_ == signalled_) return;
  if (signalled_) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(eventFd_, &one, sizeof one);
  } else {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(eventFd_, &count, sizeof count);
  }
  descriptorSignalled_ = signalled_;
}

int EventObject::BeginPoll() {
  std::lock_guard<std::mutex> guard(stateLock_);
  OwnDescriptor();
  ++pollers_;
  SyncDescriptor();
  return eventFd_;
}

void EventObject::EndPoll() {
  std::lock_guard<std::mutex> guard(stateLock_);
  --pollers_;
}

bool EventObject::TakeSignalLocked() {
  OwnDescriptor();
  if (!signalled_) return false;
  if (!manualReset_) {
    signalled_ = false;
    if (pollers_ > 0) SyncDescriptor();
  }
  return true;
}

void EventObject::SetWork(std::weak_ptr<EventWork> work) {
  std::lock_guard<std::mutex> guard(workLock_);
  work_ = std::move(work);
}

bool EventObject::Signalled() {
  std::lock_guard<std::mutex> guard(stateLock_);
  return signalled_;
}

DWORD EventObject::WaitCarryingOn(EventWork& work, DWORD milliseconds) {
  const std::int64_t end = milliseconds == INFINITE ? -1 : NowMs() + milliseconds;
  for (;;) {
    if (Signalled()) return WAIT_OBJECT_0;
    const std::int64_t left = end < 0 ? -1 : std::max<std::int64_t>(end - NowMs(), 0);
    if (left == 0) {
      if (milliseconds == 0) work.Unattended();
      return WAIT_TIMEOUT;
    }
    // The work's pauses also watch for the event being set from elsewhere.
    const EventWork::Carried carried = work.CarryOn(left, this);
    if (carried == EventWork::Carried::kEnded) return WAIT_OBJECT_0;
    if (carried == EventWork::Carried::kNotCarried) break;
  }
  // Nothing more to carry on: the rest is an ordinary wait.
  const std::int64_t left = end < 0 ? -1 : std::max<std::int64_t>(end - NowMs(), 0);
  return WaitForSignal(left < 0 ? INFINITE : static_cast<DWORD>(left));
}

DWORD EventObject::Wait(DWORD milliseconds) {
  if (manualReset_) {
    std::shared_ptr<EventWork> work;
    {
      std::lock_guard<std::mutex> guard(workLock_);
      work = work_.lock();
    }
    if (work) return WaitCarryingOn(*work, milliseconds);
  }
  return WaitForSignal(milliseconds);
}

// In virtual time nobody sets the event during the wait but the waiter's own carrying on
// (above): the wait's time passes at once.
DWORD EventObject::WaitVirtually(DWORD milliseconds) {
  AdvanceVirtualClock(static_cast<std::int64_t>(milliseconds) * 1000);
  std::lock_guard<std::mutex> guard(stateLock_);
  return TakeSignalLocked() ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

DWORD EventObject::WaitForSignal(DWORD milliseconds) {
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    if (TakeSignalLocked()) return WAIT_OBJECT_0;
  }
  if (milliseconds == 0) return WAIT_TIMEOUT;
  if (VirtualClockOn() && milliseconds != INFINITE) return WaitVirtually(milliseconds);
  const int fd = BeginPoll();
  const std::int64_t end = milliseconds == INFINITE ? 0 : NowMs() + milliseconds;
  DWORD result = WAIT_TIMEOUT;
  for (;;) {
    int timeout = -1;
    if (milliseconds != INFINITE) {
      const std::int64_t left = end - NowMs();
      timeout = left <= 0 ? 0 : static_cast<int>(left > 0x7FFFFFFF ? 0x7FFFFFFF : left);
    }
    pollfd signalled = {fd, POLLIN, 0};
    const int ready = ::poll(&signalled, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      result = WAIT_FAILED;
      break;
    }
    if (ready == 0) break;
    // An automatic-reset event releases one waiter: whoever resets it.
    std::lock_guard<std::mutex> guard(stateLock_);
    if (TakeSignalLocked()) {
      result = WAIT_OBJECT_0;
      break;
    }
  }
  EndPoll();
  return result;
}

std::shared_ptr<EventObject> FindEvent(HANDLE handle) {
  return FindHandleOf<EventObject>(handle, ObjectKind::Event);
}

}  // namespace host

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES /*attributes*/, BOOL manualReset, BOOL initialState,
                    LPCSTR name) {
  const std::string wanted = name != nullptr ? name : "";
  std::shared_ptr<host::EventObject> event;
  bool existed = false;
  {
    std::lock_guard<std::mutex> guard(host::NamesLock());
    if (!wanted.empty()) {
      const auto found = host::Names().find(wanted);
      if (found != host::Names().end()) event = found->second.lock();
      existed = event != nullptr;
    }
    if (!event) {
      const int eventFd = ::eventfd(initialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (eventFd < 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
      }
      event = std::make_shared<host::EventObject>(eventFd, manualReset != FALSE,
                                                  initialState != FALSE, wanted);
      if (!wanted.empty()) host::Names()[wanted] = event;
    }
  }
  // Each handle has a descriptor of its own; the event object is shared by its handles.
  HANDLE handle = host::RegisterHandle(host::ReserveDescriptor(), event);
  if (handle == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

BOOL SetEvent(HANDLE event) {
  std::shared_ptr<host::EventObject> found = host::FindEvent(event);
  if (!found) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  found->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  std::shared_ptr<host::EventObject> found = host::FindEvent(event);
  if (!found) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  found->Reset();
  return TRUE;
}

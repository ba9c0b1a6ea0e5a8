// Events of the host layer: per process, manual or automatic reset, optionally named (a name
// is unique within the process). The state is kept in memory, where setting, resetting and a
// wait that finds the event set cost no system call. Each event also has an eventfd, readable
// while it is signalled, for waits that poll: it follows the state only while a wait polls it,
// and is brought up to date when the next one starts.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "host/process/handles.h"

namespace host {

// Work that will set an event and that a thread waiting for the event can carry on itself (a
// pending serial transfer): then the work's end wakes the waiter directly, not first another
// thread that would wake it.
class EventObject;

class EventWork {
 public:
  enum class Carried {
    kGoesOn,     // the time ran out, or the event was set from elsewhere
    kEnded,      // ended on the waiter's thread, which set the event
    kNotCarried  // nothing for a waiter to carry on: it has ended, or is not a waiter's
  };
  virtual ~EventWork() = default;
  // Carries the work on on the calling thread until it has ended, `event` (nullptr: none) is
  // set from elsewhere, or `milliseconds` (-1: no limit) have passed. Its pauses poll the
  // event's descriptor between BeginPoll and EndPoll.
  virtual Carried CarryOn(std::int64_t milliseconds, EventObject* event) = 0;
  // A wait found the event unset and did not wait (a time-out of 0): whoever carries the work
  // on when no waiter does should now.
  virtual void Unattended() {}
};

class EventObject : public Object {
 public:
  EventObject(int eventFd, bool manualReset, bool signalled, std::string name);
  ~EventObject() override;

  void Set();
  void Reset();
  DWORD Wait(DWORD milliseconds) override;
  const std::string& name() const { return name_; }
  bool manualReset() const { return manualReset_; }
  // The work that will set this event, manual-reset only; waits carry it on while it lasts.
  // The next work replaces it.
  void SetWork(std::weak_ptr<EventWork> work);
  // The descriptor to poll, readable while the event is signalled, until EndPoll.
  int BeginPoll();
  void EndPoll();

 private:
  bool Signalled();
  DWORD WaitForSignal(DWORD milliseconds);
  DWORD WaitVirtually(DWORD milliseconds);
  DWORD WaitCarryingOn(EventWork& work, DWORD milliseconds);
  // Makes the descriptor's counter say the state (above 0 while signalled); stateLock_ held.
  void SyncDescriptor();
  // Makes the descriptor this process's own, in a child made by fork(); stateLock_ held.
  void OwnDescriptor();
  // Whether a wait on an automatic-reset event, or any on a manual one, may go now; an
  // automatic-reset event is reset by it. stateLock_ held.
  bool TakeSignalLocked();

  int eventFd_;
  bool manualReset_;
  std::string name_;
  std::mutex stateLock_;
  bool signalled_;
  bool descriptorSignalled_;  // what the descriptor's counter says
  int pollers_ = 0;           // waits polling the descriptor now: it follows the state
  DWORD descriptorOf_;        // the process that made the descriptor
  std::mutex workLock_;
  std::weak_ptr<EventWork> work_;
};

std::shared_ptr<EventObject> FindEvent(HANDLE handle);

}  // namespace host

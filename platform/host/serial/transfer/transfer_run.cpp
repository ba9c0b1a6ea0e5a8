// The state machine of a transfer: carried on by a thread of the host layer (Run) or by a waiter
// for its event (CarryOn), handed between them, and completed once.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "host/serial/transfer/transfer_record.h"
#include "host/time/clock.h"

namespace host::transfer {

// Never destroyed: the library's unload may close handles after static destructors ran.
std::mutex& CompletionLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::condition_variable& Completed() {
  static auto* completed = new std::condition_variable;
  return *completed;
}
// A vector rather than a list: a transfer that starts costs no allocation of a node.
std::vector<std::shared_ptr<Transfer>>& Pending() {
  static auto* pending = new std::vector<std::shared_ptr<Transfer>>;
  return *pending;
}

void Complete(const std::shared_ptr<Transfer>& transfer, ULONG_PTR status) {
  std::lock_guard<std::mutex> guard(CompletionLock());
  if (transfer->reading && transfer->done > 0) {
    std::memcpy(transfer->callerBuffer, transfer->data.data(), transfer->done);
  }
  transfer->status = status;
  if (OVERLAPPED* overlapped = transfer->overlapped) {
    overlapped->InternalHigh = transfer->done;
    std::atomic_ref<ULONG_PTR>(overlapped->Internal).store(status, std::memory_order_release);
    if (transfer->event) transfer->event->Set();
  }
  transfer->finished = true;
  std::erase(Pending(), transfer);
  Completed().notify_all();
}

void Finish(const std::shared_ptr<Transfer>& transfer, ULONG_PTR status) {
  if (status != kStatusCancelled && transfer->completionDelayMs > 0) {
    status = DelayCompletion(*transfer, status);
  }
  Complete(transfer, status);
  // Out of every list now: the device may go with its last handle, not with this thread.
  transfer->device.reset();
}

void Run(const std::shared_ptr<Transfer>& transfer) {
  std::unique_lock<std::mutex> running(transfer->runLock);
  for (;;) {
    if (transfer->finished) return;
    if (transfer->assisting > 0) {
      transfer->threadHasIt = false;
      return;
    }
    transfer->handedBack = false;
    const ULONG_PTR status = Step(*transfer);
    if (status != kStatusPending) {
      Finish(transfer, status);
      return;
    }
    AwaitProgress(*transfer, running, true);
  }
}

EventWork::Carried Transfer::CarryOn(std::int64_t milliseconds, EventObject* waited) {
  // The knob's late completion is the thread's to make, never a waiter's.
  if (completionDelayMs > 0) return Carried::kNotCarried;
  const std::shared_ptr<Transfer> self = shared_from_this();
  // Ended: in a child made by fork(), a copy of the parent's, whose run lock a thread that is
  // not there may hold.
  if (finished) return Carried::kNotCarried;
  const std::int64_t end = milliseconds < 0 ? -1 : NowMs() + milliseconds;
  std::unique_lock<std::mutex> running(runLock);
  if (finished) return Carried::kNotCarried;
  ++assisting;
  Carried carried = Carried::kGoesOn;
  int looks = 0;
  // Looked at as it started, its answers not due yet: the first look is the planned one.
  bool lookNow = !PlannedLookAhead(*this);
  // Some of its answers have come: the rest are not all there before the planned look.
  bool answersCome = false;
  for (;;) {
    // A wait never ends without a look at its end.
    if (lookNow || (end >= 0 && NowMs() >= end)) {
      const DWORD before = done;
      const ULONG_PTR result = Step(*this);
      if (result != kStatusPending) {
        if (result == kStatusSuccess) NoteAnswersLate(*this, looks);
        Finish(self, result);
        carried = Carried::kEnded;
        break;
      }
      answersCome = answersCome || done > before;
    }
    lookNow = true;
    const std::int64_t now = NowMs();
    if (end >= 0 && now >= end) break;
    std::int64_t block = SpinToNextLook(*this, looks, end);
    if (block == 0) continue;
    // Blocked until shortly before its look, with nothing come meanwhile, it spins to the look.
    bool untilLook = block > 0;
    if (end >= 0 && (block < 0 || block > (end - now) * 1000)) {
      block = (end - now) * 1000;
      untilLook = false;
    }
    const bool planned = untilLook && answersCome && intervalMs == 0;
    const Seen seen = AwaitProgress(*this, running, false, waited, block, planned);
    if (finished) {
      carried = Carried::kNotCarried;
      break;
    }
    // Set from elsewhere: the wait is over, and the transfer goes on without it.
    if (seen.eventSet) break;
    // Nothing came before its look: it goes on to it (only an abort from elsewhere, which
    // nothing polls for, needs a look now). A pause cut short for a look of the transfer's own
    // (an interval's end, say) looks now.
    if (untilLook && seen.quiet && !seen.cut) lookNow = Aborted(*this);
  }
  --assisting;
  // In virtual time no thread takes it back: it waits for the next waiter (or an abort).
  const bool handBack =
      carried == Carried::kGoesOn && assisting == 0 && !threadHasIt && !VirtualClockOn();
  const bool threadWaits = threadHasIt;
  if (handBack) threadHasIt = true;
  running.unlock();
  if (handBack) {
    if (!StartThread(self, true)) Finish(self, kStatusFailed);
  } else if (threadWaits) {
    // Its thread goes on with it, or back to wait for the next transfer. One that has not
    // taken it off the queue yet is hurried to it.
    if (carried == Carried::kGoesOn) handedBack = true;
    Wake();
    if (carried == Carried::kGoesOn) HurryThreads();
  }
  return carried;
}

// A wait that found the event unset and did not wait: a thread carries the transfer on now.
void Transfer::Unattended() {
  if (!finished) HurryThreads();
}

}  // namespace host::transfer

// How a transfer waits until it may get further: a pause on its descriptor, its wake descriptor
// and a waiter's event; in virtual time, the clock moved to the next moment anything can change.
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "host/serial/transfer/transfer_record.h"
#include "host/time/clock.h"

namespace host::transfer {

namespace {

// Waits for the descriptor (fd -1: none), a wake-up, the event's descriptor (-1: none), or the
// time (us). `byThread`: the pause is the transfer's thread's, which a hand-back ends too.
Seen Pause(Transfer& transfer, int fd, short events, std::int64_t micros, int eventFd = -1,
           bool byThread = false) {
  pollfd watched[3] = {{transfer.wakeFd, POLLIN, 0}, {fd, events, 0}, {eventFd, POLLIN, 0}};
  micros = std::max<std::int64_t>(micros, 0);
  // Counted as pausing before the last look at what a wake-up would tell: a Wake() that comes
  // after that look sees the pause and writes.
  transfer.pausing.fetch_add(1);
  int ready = 1;
  if (!transfer.abortLocal.load() && !transfer.finished.load() &&
      !(byThread && transfer.handedBack.load())) {
    // Whole milliseconds, as the looks and time-outs come, wait in poll() as they always have;
    // only the short waits before a read's planned look need finer times.
    if (micros % 1000 == 0) {
      ready =
          ::poll(watched, 3, static_cast<int>(std::min<std::int64_t>(micros / 1000, INT32_MAX)));
    } else {
      const timespec timeout = {static_cast<time_t>(micros / 1000000),
                                static_cast<long>(micros % 1000000) * 1000};
      ready = ::ppoll(watched, 3, &timeout, nullptr);
    }
  }
  transfer.pausing.fetch_sub(1);
  if ((watched[0].revents & POLLIN) != 0) {
    std::uint64_t drained = 0;
    [[maybe_unused]] const ssize_t got = ::read(transfer.wakeFd, &drained, sizeof drained);
    // The thread's pause and a waiter's may poll the descriptor at once: the other is woken too.
    transfer.Wake();
  }
  return {fd >= 0 && (watched[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0,
          (watched[2].revents & POLLIN) != 0, ready == 0};
}

// How long to wait before looking again; the deadline and interval are met on time.
std::int64_t NextLook(const Transfer& transfer, std::int64_t now, std::int64_t lastByte) {
  std::int64_t wait = kLookAgainMs;
  if (transfer.deadline >= 0) wait = std::min(wait, transfer.deadline - now);
  if (transfer.intervalMs != 0 && lastByte >= 0) {
    wait = std::min(wait, lastByte + static_cast<std::int64_t>(transfer.intervalMs) - now);
  }
  return std::max<std::int64_t>(wait, 0);
}

// What a transfer waits for until it may get further: its descriptor, a wake-up, or its next
// look (and, for a waiter, the end of its wait: `limit`, -1 for none). Taken while it is held,
// so that the wait itself needs nothing of it that others may change.
struct Look {
  int fd;
  short events;
  std::int64_t micros;
};

Look NextLookOf(const Transfer& transfer, std::int64_t limitMicros = -1) {
  Look look = {transfer.pollDevice ? transfer.device->fd() : -1,
               static_cast<short>(transfer.reading ? POLLIN : POLLOUT),
               NextLook(transfer, NowMs(), transfer.reading ? transfer.lastByte : -1) * 1000};
  if (limitMicros >= 0) look.micros = std::min(look.micros, limitMicros);
  return look;
}

// In virtual time a transfer waits exactly until something can change: its deadline, the end
// of its interval, the next byte its device has due, the waiter's limit (us, -1 for none); or,
// waiting for what only a look tells (DSR, a device that cannot say when it answers), until its
// next look. The microseconds to let pass.
std::int64_t VirtualWait(Transfer& transfer, std::int64_t limitMicros) {
  constexpr std::int64_t kLook = kLookAgainMs * 1000;
  constexpr std::int64_t kNever = INT64_MAX;
  const std::int64_t now = VirtualMicros();
  std::int64_t wait = kLook;
  if (transfer.reading) {
    std::int64_t due = -1;
    {
      SerialRecordLock lock(transfer.device->record());
      due = transfer.device->driver().MicrosUntilInput();
    }
    if (due == kNoInputComing) {
      wait = kNever;
    } else if (due >= 0) {
      wait = due;
    }
  }
  if (transfer.deadline >= 0) wait = std::min(wait, transfer.deadline * 1000 - now);
  if (transfer.reading && transfer.intervalMs != 0 && transfer.lastByte >= 0) {
    wait = std::min(wait, (transfer.lastByte + transfer.intervalMs) * 1000 - now);
  }
  if (limitMicros >= 0) wait = std::min(wait, limitMicros);
  // Nothing can end it but a wait that never ends: it looks as often as in real time.
  if (wait == kNever) wait = kLook;
  return std::max<std::int64_t>(wait, 1);
}

}  // namespace

// Waits as the look says, at most `limitMicros` (-1: no limit), without the transfer held, and
// takes it again. What it saw: among it, whether the waiter's event (nullptr: none) was set.
// `byThread` as for Pause; `planned`: a read's wait for its planned look, all of `limitMicros`
// without watching the line.
Seen AwaitProgress(Transfer& transfer, std::unique_lock<std::mutex>& running, bool byThread,
                   EventObject* event, std::int64_t limitMicros, bool planned) {
  if (VirtualClockOn()) {
    AdvanceVirtualClock(VirtualWait(transfer, limitMicros));
    return {};
  }
  const Look look = planned ? Look{-1, 0, limitMicros} : NextLookOf(transfer, limitMicros);
  running.unlock();
  const int eventFd = event != nullptr ? event->BeginPoll() : -1;
  Seen seen = Pause(transfer, look.fd, look.events, look.micros, eventFd, byThread);
  seen.cut = limitMicros >= 0 && look.micros < limitMicros;
  if (event != nullptr) event->EndPoll();
  running.lock();
  // A line that has hung up (a pseudo-terminal without its other side) would wake poll at
  // once for ever: then the transfer only looks again from time to time.
  if (transfer.reading) transfer.hungUp = seen.hungUp;
  return seen;
}

// The test knob: the transfer ends that much later, unless it is aborted meanwhile.
ULONG_PTR DelayCompletion(Transfer& transfer, ULONG_PTR status) {
  const std::int64_t end = NowMs() + transfer.completionDelayMs;
  for (std::int64_t now = NowMs(); now < end; now = NowMs()) {
    if (Aborted(transfer)) return kStatusCancelled;
    Pause(transfer, -1, 0, std::min(end - now, kLookAgainMs) * 1000);
  }
  return Aborted(transfer) ? kStatusCancelled : status;
}

}  // namespace host::transfer

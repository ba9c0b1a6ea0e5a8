// How the transports' serving threads keep the answers on time. A thread sleeps until the next
// answer falls due, but a sleep ends late: by the kernel's timer slack (50 us unless a thread
// asks for less) and by the time an idle processor takes to wake (tens of microseconds, more
// under a hypervisor), while at the fast rates answers fall due less than 100 us apart. So a
// serving thread asks for no slack and sleeps only until shortly before an answer is due; from
// then on it looks without sleeping.
#pragma once

#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "trace.h"

namespace sim {

constexpr Micros kWakeEarlyMicros = 50;

// Called by a serving thread for itself.
inline void KeepAnswersOnTime() { ::prctl(PR_SET_TIMERSLACK, 1UL); }

// How long to sleep when the next answer is due at `due` (if any), it is `now`, and the thread
// must look again after `longest` at the latest.
inline Micros SleepBeforeAnswer(std::optional<Micros> due, Micros now, Micros longest) {
  if (!due) return longest;
  return std::clamp<Micros>(*due - kWakeEarlyMicros - now, 0, longest);
}

// The same holds for the port's next command: after the last answer of an exchange has gone out
// the port listens for a stray byte for an answer time or two and then writes again, and a
// thread blocked in poll would take in that write only once it has woken. So for a few byte
// times after an answer a serving thread looks without blocking, yielding the processor between
// looks, and only then blocks. At the slow rates a byte time dwarfs the wake-up and the look
// would only burn the processor: there it does not look at all.
constexpr std::int64_t kLookForCommandBytes = 4;
constexpr std::int64_t kLongestLookForCommandMicros = 1000;

using SteadyTime = std::chrono::steady_clock::time_point;

// Until when a serving thread that has just sent an answer at `rate` baud looks for the next
// command without blocking. The window is on the steady clock, whatever clock the emulator
// keeps, so that it ends even where the emulator's time stands still.
inline SteadyTime LookForCommandUntil(std::uint32_t rate) {
  const SteadyTime now = std::chrono::steady_clock::now();
  if (rate == 0) return now;
  const std::int64_t window = kLookForCommandBytes * 10'000'000 / rate;
  if (window > kLongestLookForCommandMicros) return now;
  return now + std::chrono::microseconds(window);
}

// ppoll for `wait` microseconds; while the look for a command lasts it does not block, and
// yields when nothing is there.
inline int PollPaced(pollfd* fds, nfds_t count, Micros wait, SteadyTime lookUntil) {
  if (wait > 0 && std::chrono::steady_clock::now() < lookUntil) {
    const timespec none = {0, 0};
    const int ready = ::ppoll(fds, count, &none, nullptr);
    if (ready == 0) ::sched_yield();
    return ready;
  }
  const timespec timeout = {0, static_cast<long>(wait * 1000)};
  return ::ppoll(fds, count, &timeout, nullptr);
}

}  // namespace sim

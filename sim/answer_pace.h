// How the transports' serving threads keep the answers on time. A thread sleeps until the next
// answer falls due, but a sleep ends late: by the kernel's timer slack (50 us unless a thread
// asks for less) and by the time an idle processor takes to wake (tens of microseconds, more
// under a hypervisor), while at the fast rates answers fall due less than 100 us apart. So a
// serving thread asks for no slack and sleeps only until shortly before an answer is due; from
// then on it looks without sleeping.
#pragma once

#include <sys/prctl.h>

#include <algorithm>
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

}  // namespace sim

// Never two valid sessions on one port at once, judged from the callers' logs: a session counts
// as using its port in every call that its validation let through. Another session granted
// while such a call runs, or before it starts, is a violation, except where the session rules
// allow it: a session whose owner has not validated it for the keep-alive time may be taken
// over, and the owner only learns at its next validation.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "stress_bus.h"

namespace stress {

struct CallerLog {
  int pid = 0;
  std::vector<Event> events;
  // When it was killed (0: it ended normally).
  std::int64_t killedAt = 0;
};

struct OverlapFigures {
  long sessions = 0;
  long calls = 0;
  long orphaned = 0;   // sessions still held by their owner when it was killed
  long takeovers = 0;  // taken over while the owner was in a call, its keep-alive run out
  std::vector<std::string> violations;
};

OverlapFigures CheckOverlaps(const std::vector<CallerLog>& logs, std::int64_t end);

}  // namespace stress

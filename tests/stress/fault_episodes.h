// The faults the stress program makes while its callers run, one at a time on each adapter,
// and the callers it pauses (SIGSTOP, then SIGCONT after their keep-alive has run out): each an
// episode with its times, so that afterwards every call that failed can be matched with what
// explains it. A fault may make a call fail (-12, -13, -7, -200); a call that fails with nothing
// to explain it is a violation.
//
// What explains a failure: a fault of the call's adapter while the call ran, or shortly before;
// for the paused caller, its pause; for the other callers of its port, the moments after it
// went on (what it then does to the adapter, in the middle of its call, is not theirs to
// know). While it stands still it does nothing, and the caller that takes its session over
// finds the adapter marked as out of step and puts it right first: a pause explains no failure
// then, however the paused caller left the adapter (in the middle of a reset, say). Nor does a
// kill, for the same reason.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "session_overlaps.h"

namespace stress {

enum class Fault : int {
  kStray,      // bytes the adapter sends unasked, at any moment
  kSurplus,    // an extra byte after the adapter's next answer
  kSilent,     // the adapter answers nothing
  kUnplugged,  // the adapter is gone (no answers, DSR low) and comes back in its power-on state
  kLate,       // each write's answers come late by a random time
  kPaused,     // a caller stopped past its keep-alive, wherever it was, then let go on
};
constexpr int kFaultKinds = 6;
const char* FaultName(Fault fault);

struct Episode {
  Fault fault = Fault::kStray;
  int port = 0;   // the adapter's; for a pause, found afterwards from the caller's log (0: none)
  pid_t pid = 0;  // the paused caller
  std::int64_t start = 0;  // NowMicros
  std::int64_t end = 0;
  // Silence or unplug: the port's owner killed while it resets the adapter.
  bool ownerKilled = false;
  // A pause of the port's owner while it resets a silent or unplugged adapter.
  bool inReset = false;
};

// How long after an episode its effects may still show: answers made late come after it, and
// a call that met it may take that long to fail.
constexpr std::int64_t kAftermathMicros = 300000;

struct FaultFigures {
  long episodes = 0;
  long calls = 0;   // calls that ran while it lasted (or its aftermath)
  long failed = 0;  // of those, the ones that failed
};

struct CauseFigures {
  std::array<FaultFigures, kFaultKinds> byFault{};
  long failed = 0;
  long unexplained = 0;
  long pausedInCall = 0;      // pauses that stopped a caller in the middle of a call
  long takenWhilePaused = 0;  // pauses during which another caller took the session over
  long ownersKilled = 0;      // owners killed while they reset a silent or unplugged adapter
  long ownersPaused = 0;      // owners paused while they reset one
  std::vector<std::string> violations;
};

// Matches every failed call of the logs with the episodes that explain it, and counts.
CauseFigures CheckFailures(const std::vector<CallerLog>& logs, std::vector<Episode> episodes);

}  // namespace stress

/*
 * Matches the bus calls in the callers' logs with the episodes that may excuse them, and counts
 * the outcome. CheckFailures first files the episodes in two indexes, one keyed by port and one by
 * paused caller; a pause on a known port also yields a second, derived episode for the port's
 * other callers. Both indexes are then sorted, and each call looks itself up in them by its start
 * and end times. A failed call that meets no episode becomes a violation.
 */
#include "fault_episodes.h"

#include <algorithm>
#include <map>

namespace stress {
namespace {

// A call failed: a bus call with a negative result other than -200 (its session lost), or a
// set-up that did not find the adapter.
bool Failed(const Event& event) {
  // ZNSetup succeeds with 1 alone, so 0 and 2 fail too; for the other calls 0 is an ordinary
  // result, such as ZNNext at the end of a walk.
  if (event.kind != 'O' || event.result == -200) return false;
  return event.text == "ZNSetup" ? event.result != 1 : event.result < 0;
}

// The port of the session that the caller had, or was being granted, at `moment`; 0 if none.
int PortAt(const CallerLog& log, std::int64_t moment) {
  int port = 0;
  for (const Event& event : log.events) {
    // Relies on the log being in order of start times. With a grant from 100 and an end running
    // 500..600, moment 550 still gives the port and 600 gives 0.
    if (event.t0 > moment) break;
    if (event.kind == 'G') port = event.port;
    const bool lost = event.kind == 'O' && event.result == -200;
    if ((event.kind == 'E' || lost) && event.t1 <= moment) port = 0;
  }
  return port;
}

// The episodes of one kind of key (a port, or a paused caller), by their start.
class Index {
 public:
  void Add(int key, const Episode* episode) { byKey_[key].push_back(episode); }
  // Must run after the last Add and before Meeting, which needs the order for its search and
  // longest_ for its early stop.
  void Sort() {
    for (auto& [key, episodes] : byKey_) {
      std::sort(episodes.begin(), episodes.end(),
                [](const Episode* a, const Episode* b) { return a->start < b->start; });
      for (const Episode* episode : episodes) {
        longest_ = std::max(longest_, episode->end - episode->start);
      }
    }
  }
  // Calls `each` with every episode under `key` whose time, aftermath included, meets
  // [t0, t1].
  template <class Each>
  void Meeting(int key, std::int64_t t0, std::int64_t t1, Each each) const {
    const auto found = byKey_.find(key);
    if (found == byKey_.end()) return;
    const std::vector<const Episode*>& episodes = found->second;
    auto it = std::upper_bound(episodes.begin(), episodes.end(), t1,
                               [](std::int64_t t, const Episode* e) { return t < e->start; });
    while (it != episodes.begin()) {
      const Episode* episode = *--it;
      // longest_ bounds the length of every episode, so once this holds no earlier start can reach
      // t0 either. With longest_ 2000000 and t0 5000000, the walk stops at the first start below
      // 2700000.
      if (episode->start + longest_ + kAftermathMicros < t0) break;
      if (episode->end + kAftermathMicros >= t0) each(*episode);
    }
  }

 private:
  std::map<int, std::vector<const Episode*>> byKey_;
  std::int64_t longest_ = 0;
};

std::string Describe(const CallerLog& log, const Event& event) {
  return "COM" + std::to_string(event.port) + ", process " + std::to_string(log.pid) + ": " +
         event.text + " gave " + std::to_string(event.result) + " at " + std::to_string(event.t0) +
         ".." + std::to_string(event.t1) + " with no fault or pause to explain it";
}

}  // namespace

const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::kStray:
      return "stray bytes";
    case Fault::kSurplus:
      return "surplus bytes";
    case Fault::kSilent:
      return "silent adapter";
    case Fault::kUnplugged:
      return "unplugged adapter";
    case Fault::kLate:
      return "late answers";
    case Fault::kPaused:
      return "paused callers";
  }
  return "?";
}

CauseFigures CheckFailures(const std::vector<CallerLog>& logs, std::vector<Episode> episodes) {
  CauseFigures figures;
  std::map<int, const CallerLog*> logOf;
  for (const CallerLog& log : logs) logOf[log.pid] = &log;

  Index byPort;    // adapter faults, and for the other callers the moments after a pause
  Index byCaller;  // pauses, for the paused caller
  std::vector<Episode> resumed;  // those moments: from the end of each pause
  // byPort keeps pointers into this vector, so it must not reallocate; a pause adds at most one
  // element.
  resumed.reserve(episodes.size());
  for (Episode& episode : episodes) {
    ++figures.byFault[static_cast<int>(episode.fault)].episodes;
    if (episode.ownerKilled) ++figures.ownersKilled;
    if (episode.inReset) ++figures.ownersPaused;
    if (episode.fault != Fault::kPaused) {
      byPort.Add(episode.port, &episode);
      continue;
    }
    const auto found = logOf.find(episode.pid);
    if (found == logOf.end()) continue;
    const CallerLog& paused = *found->second;
    if (episode.port == 0) episode.port = PortAt(paused, episode.start);
    byCaller.Add(episode.pid, &episode);
    if (episode.port != 0) {
      resumed.push_back(episode);
      // Shrinks the copy to the instant the pause ended, leaving only its aftermath: a pause of
      // 1000000..2500000 covers the other callers' calls that meet 2500000..2800000.
      resumed.back().start = episode.end;
      byPort.Add(episode.port, &resumed.back());
    }
    for (const Event& event : paused.events) {
      if (event.kind == 'O' && event.t0 < episode.start && event.t1 > episode.start) {
        ++figures.pausedInCall;
        break;
      }
    }
    for (const CallerLog& other : logs) {
      if (other.pid == episode.pid || episode.port == 0) continue;
      const bool taken = std::any_of(other.events.begin(), other.events.end(), [&](const Event& e) {
        return e.kind == 'G' && e.port == episode.port && e.t1 >= episode.start &&
               e.t1 <= episode.end;
      });
      if (taken) {
        ++figures.takenWhilePaused;
        break;
      }
    }
  }
  byPort.Sort();
  byCaller.Sort();

  for (const CallerLog& log : logs) {
    for (const Event& event : log.events) {
      if (event.kind != 'O') continue;
      const bool failed = Failed(event);
      if (failed) ++figures.failed;
      // One flag per kind: a call that meets several episodes of one kind counts once for it, but
      // one that meets two kinds counts under both.
      std::array<bool, kFaultKinds> met{};
      const auto meet = [&](const Episode& episode) {
        met[static_cast<int>(episode.fault)] = true;
      };
      byPort.Meeting(event.port, event.t0, event.t1, meet);
      byCaller.Meeting(log.pid, event.t0, event.t1, meet);
      bool explained = false;
      for (int kind = 0; kind < kFaultKinds; ++kind) {
        if (!met[static_cast<std::size_t>(kind)]) continue;
        explained = true;
        FaultFigures& counts = figures.byFault[static_cast<std::size_t>(kind)];
        ++counts.calls;
        if (failed) ++counts.failed;
      }
      if (failed && !explained) {
        ++figures.unexplained;
        figures.violations.push_back(Describe(log, event));
      }
    }
  }
  return figures;
}

}  // namespace stress

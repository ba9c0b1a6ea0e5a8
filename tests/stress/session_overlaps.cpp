#include "session_overlaps.h"

#include <algorithm>

namespace stress {
namespace {

// The keep-alive, less the tick count's granularity: a validation late in one millisecond and a
// start early in the millisecond its keep-alive ends are a little less than 1000 ms apart.
constexpr std::int64_t kKeepAliveMicros = 1000000 - 2000;

struct Session {
  int pid = 0;
  int port = 0;
  std::int32_t handle = 0;
  std::int64_t granted = 0;   // after the start returned
  std::int64_t released = 0;  // the end called, the session lost, or the owner killed
  std::vector<Event> calls;   // those the validation let through
  bool orphaned = false;
};

std::vector<Session> SessionsOf(const CallerLog& log, std::int64_t end) {
  std::vector<Session> sessions;
  for (const Event& event : log.events) {
    if (event.kind == 'G') {
      Session session;
      session.pid = log.pid;
      session.port = event.port;
      session.handle = event.handle;
      session.granted = event.t1;
      session.released = 0;
      sessions.push_back(session);
      continue;
    }
    if (sessions.empty() || sessions.back().handle != event.handle) continue;
    Session& session = sessions.back();
    if (session.released != 0) continue;
    if (event.kind == 'E') {
      session.released = event.t0;
    } else if (event.kind == 'O' && event.result == -200) {
      session.released = event.t0;
    } else if (event.kind == 'O') {
      session.calls.push_back(event);
    }
  }
  if (!sessions.empty() && sessions.back().released == 0) {
    sessions.back().released = log.killedAt != 0 ? log.killedAt : end;
    sessions.back().orphaned = log.killedAt != 0;
  }
  return sessions;
}

// The latest moment before `moment` at which the session was surely validated: the start of its
// grant or of a call that its validation let through.
std::int64_t LastValidatedBefore(const Session& session, std::int64_t moment) {
  std::int64_t last = session.granted;
  for (const Event& call : session.calls) {
    if (call.t0 < moment) last = std::max(last, call.t0);
  }
  return last;
}

}  // namespace

OverlapFigures CheckOverlaps(const std::vector<CallerLog>& logs, std::int64_t end) {
  OverlapFigures figures;
  std::map<int, std::vector<Session>> byPort;
  for (const CallerLog& log : logs) {
    for (Session& session : SessionsOf(log, end)) {
      figures.calls += static_cast<long>(session.calls.size());
      if (session.orphaned) ++figures.orphaned;
      byPort[session.port].push_back(std::move(session));
    }
  }
  for (auto& [port, sessions] : byPort) {
    figures.sessions += static_cast<long>(sessions.size());
    std::sort(sessions.begin(), sessions.end(),
              [](const Session& a, const Session& b) { return a.granted < b.granted; });
    for (std::size_t b = 0; b < sessions.size(); ++b) {
      const Session& later = sessions[b];
      for (std::size_t a = 0; a < b; ++a) {
        const Session& earlier = sessions[a];
        if (earlier.released <= later.granted) continue;
        // The earlier session was still held when the later one was granted: the takeover is
        // allowed once the earlier had gone a keep-alive time without validation.
        const bool lapsed =
            later.granted - LastValidatedBefore(earlier, later.granted) >= kKeepAliveMicros;
        if (lapsed) ++figures.takeovers;
        for (const Event& call : earlier.calls) {
          const bool during = call.t1 > later.granted && call.t0 < later.released;
          if (!during) continue;
          if (call.t0 < later.granted && lapsed) continue;
          figures.violations.push_back(
              "COM" + std::to_string(port) + ": session " + std::to_string(earlier.handle) +
              " of process " + std::to_string(earlier.pid) + " used the port at " +
              std::to_string(call.t0) + ".." + std::to_string(call.t1) + " while session " +
              std::to_string(later.handle) + " of process " + std::to_string(later.pid) +
              " held it from " + std::to_string(later.granted));
          break;
        }
      }
    }
  }
  return figures;
}

}  // namespace stress

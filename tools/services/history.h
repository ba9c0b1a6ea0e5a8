// The history of the rounds in one SQLite file: each round's state, its sensors' readings and
// the arrivals and departures it saw, written by serve (HistoryWriter) one transaction a round,
// and read by the history command and the page while serve writes it (HistoryReader). The file
// is in WAL mode, so that readers never hold up the writer nor the writer them.
//
// Tables (times in milliseconds since 1970 UTC):
//   rounds(time, port, state, message, sensors)  state: answering, outage or shorted; sensors:
//                                                the readings the round stored
//   readings(time, device, status, celsius)      a sensor's reading in the round of that time;
//                                                celsius null without one
//   events(time, port, device, event)            event: arrived or departed
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "services/readings.h"

// Rounds' state words, as the history, the page and its API write them.
const char* RoundState(const Round& round);

// Where the history of `port` goes without --history: in the service's state directory
// ($STATE_DIRECTORY, which systemd sets), else in $XDG_STATE_HOME/vestral or
// ~/.local/state/vestral; history-COMn.sqlite. With --sim, in the emulated adapter's private
// root (`simRoot`), since the run touches nothing of the user's.
std::string DefaultHistoryFile(int port, const std::string& simRoot);

class HistoryWriter {
 public:
  // Retention: rows older than `keepDays` go, at the start and then once an hour.
  HistoryWriter(std::string path, int keepDays);
  ~HistoryWriter();
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;

  // Stores the round whole or not at all. A failure (the file locked by another program, a full
  // disk) never stops the rounds: it is counted, kept in error(), and the next round opens the
  // file again. Returns whether it stored the round.
  bool Store(std::int64_t timeMs, int port, const Round& round);
  // Folds the journal back into the file once it has grown: a step that waits for the disk,
  // kept out of Store so that the round's readings are served first. A failure here is the
  // next Store's to see.
  void Tidy();

  const std::string& path() const { return path_; }
  std::uint64_t failures() const { return failures_; }
  bool healthy() const { return error_.empty(); }
  // Why the last round's write failed; empty when it did not.
  const std::string& error() const { return error_; }

 private:
  bool Open();
  void Close();
  bool Write(std::int64_t timeMs, int port, const Round& round);
  bool Prune(std::int64_t timeMs);
  std::string Problem(const char* what) const;

  std::string path_;
  std::int64_t keepMs_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* round_ = nullptr;
  sqlite3_stmt* reading_ = nullptr;
  sqlite3_stmt* event_ = nullptr;
  std::int64_t lastPruneMs_ = 0;
  int journalPages_ = 0;  // in the write-ahead log since its last checkpoint
  std::uint64_t failures_ = 0;
  std::string error_;
};

struct StoredReading {
  std::int64_t timeMs = 0;
  std::string device;
  std::string status;
  std::optional<double> celsius;
};

struct StoredEvent {
  std::int64_t timeMs = 0;
  int port = 0;
  std::string device;
  std::string event;
};

struct StoredRound {
  std::int64_t timeMs = 0;
  int port = 0;
  std::string state;
  std::string message;
};

// A reader of the file, opened read-only. Each query sees the rounds committed when it began.
class HistoryReader {
 public:
  HistoryReader() = default;
  ~HistoryReader();
  HistoryReader(const HistoryReader&) = delete;
  HistoryReader& operator=(const HistoryReader&) = delete;

  // False with `error` set when the file is not there or not a history.
  bool Open(const std::string& path, std::string& error);
  // From `sinceMs` up to and with `untilMs`, in time order; `device` empty for every device.
  bool Readings(const std::string& device, std::int64_t sinceMs, std::int64_t untilMs,
                std::vector<StoredReading>& rows, std::string& error);
  bool Events(const std::string& device, std::int64_t sinceMs, std::int64_t untilMs,
              std::vector<StoredEvent>& rows, std::string& error);
  // One sensor's temperatures as a plot draws them: a point for each round of `port` in the
  // range, null where the round gave none (an outage, a shorted bus, the sensor absent or
  // without a reading), so that no line is drawn across a time nothing was read.
  bool Series(const std::string& device, int port, std::int64_t sinceMs, std::int64_t untilMs,
              std::vector<std::pair<std::int64_t, std::optional<double>>>& points,
              std::string& error);
  // The rounds that failed (outage or shorted).
  bool Outages(std::int64_t sinceMs, std::int64_t untilMs, std::vector<StoredRound>& rows,
               std::string& error);

 private:
  sqlite3* db_ = nullptr;
};

// Milliseconds since 1970 UTC, now.
std::int64_t NowMs();

/*
 * Keeps rounds of sensor readings in SQLite and reads them back by time range. Store() opens the
 * connection when there is none, writes a round with its readings and events in one transaction,
 * then removes expired rows in a second one. A failure along that path closes the connection, so
 * that the next Store() begins again at Open(). HistoryReader needs a successful Open() before its
 * queries; each query empties its output and fills it in time order. Writer and reader share the
 * schema version and the busy wait. A reading row carries no port, so its time alone ties it to a
 * round.
 */
#include "services/history.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "output.h"

namespace {

// The layout this program writes; a file of another is left alone.
constexpr int kSchemaVersion = 1;

// The writer waits this long for a reader's or another writer's lock before the round's write
// counts as failed: short beside a round, long beside any transaction of ours.
constexpr int kBusyMs = 250;

constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;
// SQLite's own point for a checkpoint, which Tidy() takes over.
constexpr int kCheckpointPages = 1000;
constexpr std::int64_t kPruneEveryMs = 60LL * 60 * 1000;

// Open() runs this on every new connection, so each statement must do nothing when its table or
// index is already there. No column is unique: two rounds in the same millisecond are both kept. A
// change of the columns also has to reach the INSERT statements, which bind by position.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS rounds(time INTEGER NOT NULL, port INTEGER NOT NULL,"
    " state TEXT NOT NULL, message TEXT, sensors INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS rounds_by_time ON rounds(time);"
    "CREATE TABLE IF NOT EXISTS readings(time INTEGER NOT NULL, device TEXT NOT NULL,"
    " status TEXT NOT NULL, celsius REAL);"
    // One sensor over a range reads this index alone: it holds every column a query wants.
    "CREATE INDEX IF NOT EXISTS readings_by_device ON readings(device, time, status, celsius);"
    "CREATE INDEX IF NOT EXISTS readings_by_time ON readings(time);"
    "CREATE TABLE IF NOT EXISTS events(time INTEGER NOT NULL, port INTEGER NOT NULL,"
    " device TEXT NOT NULL, event TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS events_by_time ON events(time);";

// Runs one statement or several separated by semicolons, and stops at the first that fails. A
// transaction begun in the same text is then still open, so the caller has to roll it back.
bool Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// NULL becomes an empty string, as for the message of a round that did not fail. The text is
// copied because SQLite's pointer holds only until the next step or finalize.
std::string Column(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// Makes the folders of the default place (only this user's), as a service's state directory is.
void MakeFolders(const std::string& folder) {
  // The search starts at 1 to pass over the root's slash: "/home/u/.local" makes "/home",
  // "/home/u" and then the whole path, when no further slash is found.
  for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string part = folder.substr(0, slash);
    // Parents that exist are the usual case, and they keep their mode. Any other error ends the
    // work without a word; the missing folder then shows when the database is opened.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return;
    if (slash == std::string::npos) return;
  }
}

}  // namespace

// These words are stored in the state column, and Outages() finds the failed rounds by comparing
// with "answering", so a change here must be made there too.
const char* RoundState(const Round& round) {
  if (!round.failure.failed()) return "answering";
  return round.failure.code == kBusShorted ? "shorted" : "outage";
}

// The first place that applies wins. This also creates the folders, so asking for the name can
// change the disk, except under a simRoot or when only the bare file name is returned.
std::string DefaultHistoryFile(int port, const std::string& simRoot) {
  const std::string name = "history-" + PortName(port) + ".sqlite";
  if (!simRoot.empty()) return simRoot + "/" + name;
  std::string folder;
  if (const char* state = std::getenv("STATE_DIRECTORY"); state != nullptr && *state != '\0') {
    // systemd may list several, separated by colons: the first is this service's own.
    folder = state;
    // "/var/lib/a:/var/lib/b" gives "/var/lib/a"; without a colon, find() returns npos and the
    // text stays whole.
    folder = folder.substr(0, folder.find(':'));
  } else if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg == '/') {
    folder = std::string(xdg) + "/vestral";
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    folder = std::string(home) + "/.local/state/vestral";
  } else {
    // With no usable variable the file goes in the working directory, and there is no folder to
    // make.
    return name;
  }
  MakeFolders(folder);
  return folder + "/" + name;
}

// Wall clock time, since the values are stored and compared across runs. It can jump back when the
// clock is set, which Prune() allows for.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// kDayMs is 64 bits wide, so the product is too: 30 days are 2,592,000,000 ms, more than a 32-bit
// int holds.
HistoryWriter::HistoryWriter(std::string path, int keepDays)
    : path_(std::move(path)), keepMs_(keepDays * kDayMs) {}

HistoryWriter::~HistoryWriter() { Close(); }

// Reads the reason from the connection, so it has to be called before Close(): with db_ null the
// text would be "out of memory".
std::string HistoryWriter::Problem(const char* what) const {
  return std::string("cannot ") + what + " the history " + path_ + ": " +
         (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
}

// The statements go first, because sqlite3_close refuses a connection that still has some.
// Finalizing or closing null does nothing, so this works after an Open() that got only part of the
// way, and a second call is harmless.
void HistoryWriter::Close() {
  sqlite3_finalize(round_);
  sqlite3_finalize(reading_);
  sqlite3_finalize(event_);
  round_ = reading_ = event_ = nullptr;
  sqlite3_close(db_);
  db_ = nullptr;
}

// Either leaves the connection ready with all three statements prepared, or closes everything and
// leaves the reason in error_. An open connection is used as it is.
bool HistoryWriter::Open() {
  if (db_ != nullptr) return true;
  const int opened =
      sqlite3_open_v2(path_.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite usually hands back a connection even when opening fails. It holds the message and still
  // has to be closed.
  if (opened != SQLITE_OK) {
    error_ = Problem("open");
    Close();
    return false;
  }
  sqlite3_busy_timeout(db_, kBusyMs);
  sqlite3_wal_hook(
      db_,
      [](void* self, sqlite3*, const char*, int pages) {
        static_cast<HistoryWriter*>(self)->journalPages_ = pages;
        return SQLITE_OK;
      },
      this);
  sqlite3_stmt* version = nullptr;
  // -1 stays when the version cannot be read, which is told apart from 0, the value of a database
  // that never had one set, such as a file just created.
  int found = -1;
  if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &version, nullptr) == SQLITE_OK &&
      sqlite3_step(version) == SQLITE_ROW) {
    found = sqlite3_column_int(version, 0);
  }
  sqlite3_finalize(version);
  if (found != 0 && found != kSchemaVersion) {
    error_ = found < 0 ? Problem("read")
                       : "the history " + path_ + " has a layout this program does not know (" +
                             std::to_string(found) + ")";
    Close();
    return false;
  }
  // WAL: a reader (the history command, the page) and this writer never wait for each other;
  // NORMAL: a round committed survives the process killed, only a power cut can take the last.
  if (!Exec(db_, "PRAGMA journal_mode=WAL") || !Exec(db_, "PRAGMA synchronous=NORMAL") ||
      !Exec(db_, "PRAGMA wal_autocheckpoint=0") || !Exec(db_, "BEGIN IMMEDIATE")) {
    error_ = Problem("set up");
    Close();
    return false;
  }
  // The version is set in the same transaction as the tables, so a process killed in between
  // leaves neither, and the next Open() finds 0 and starts over.
  const std::string layout =
      std::string(kSchema) + "PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
  if (!Exec(db_, layout.c_str()) || !Exec(db_, "COMMIT")) {
    // The message is taken before ROLLBACK, whose own result would replace it.
    error_ = Problem("set up");
    Exec(db_, "ROLLBACK");
    Close();
    return false;
  }
  // Preparing checks the statements against the tables, so it has to follow the commit of the
  // layout.
  if (sqlite3_prepare_v2(db_, "INSERT INTO rounds VALUES(?, ?, ?, ?, ?)", -1, &round_, nullptr) !=
          SQLITE_OK ||
      sqlite3_prepare_v2(db_, "INSERT INTO readings VALUES(?, ?, ?, ?)", -1, &reading_, nullptr) !=
          SQLITE_OK ||
      sqlite3_prepare_v2(db_, "INSERT INTO events VALUES(?, ?, ?, ?)", -1, &event_, nullptr) !=
          SQLITE_OK) {
    error_ = Problem("prepare");
    Close();
    return false;
  }
  return true;
}

// Must run inside the transaction that Store() begins. On false, some rows may already be
// inserted, and only the caller's rollback removes them.
bool HistoryWriter::Write(std::int64_t timeMs, int port, const Round& round) {
  // A reset keeps the bound values, so they are cleared as well. Otherwise a sensor without a
  // reading after one at 21.5 would be stored with 21.5; cleared, its celsius is NULL.
  const auto done = [](sqlite3_stmt* statement) {
    const bool stepped = sqlite3_step(statement) == SQLITE_DONE;
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return stepped;
  };
  // Counts with the same test as the loop below, so the number equals the reading rows this round
  // inserts.
  int sensors = 0;
  for (const Reading& reading : round.devices) sensors += reading.sensor() ? 1 : 0;
  sqlite3_bind_int64(round_, 1, timeMs);
  sqlite3_bind_int(round_, 2, port);
  sqlite3_bind_text(round_, 3, RoundState(round), -1, SQLITE_STATIC);
  if (round.failure.failed()) {
    sqlite3_bind_text(round_, 4, round.failure.text.c_str(), -1, SQLITE_TRANSIENT);
  }
  sqlite3_bind_int(round_, 5, sensors);
  if (!done(round_)) return false;
  for (const Reading& reading : round.devices) {
    if (!reading.sensor()) continue;
    const std::string device = FormatIdentity(reading.id.data());
    sqlite3_bind_int64(reading_, 1, timeMs);
    sqlite3_bind_text(reading_, 2, device.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(reading_, 3, StatusKey(reading.status), -1, SQLITE_STATIC);
    // Left unbound when the reading is not valid, which stores NULL; the row itself is kept for
    // its status.
    if (reading.valid()) sqlite3_bind_double(reading_, 4, reading.celsius);
    if (!done(reading_)) return false;
  }
  // Arrivals are inserted before departures, and Events() keeps that order within one time by
  // sorting on rowid.
  for (const auto& [ids, word] :
       {std::pair{&round.arrived, "arrived"}, {&round.departed, "departed"}}) {
    for (const Id& id : *ids) {
      const std::string device = FormatIdentity(id.data());
      sqlite3_bind_int64(event_, 1, timeMs);
      sqlite3_bind_int(event_, 2, port);
      sqlite3_bind_text(event_, 3, device.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(event_, 4, word, -1, SQLITE_STATIC);
      if (!done(event_)) return false;
    }
  }
  return true;
}

bool HistoryWriter::Prune(std::int64_t timeMs) {
  // lastPruneMs_ starts at 0, so the first call prunes. After a prune at 10:00, a call at 10:59
  // returns here and one at 11:00 prunes. If the clock is set back to 09:00 the second condition
  // fails and it prunes, instead of waiting for the clock to pass 11:00.
  if (timeMs - lastPruneMs_ < kPruneEveryMs && lastPruneMs_ <= timeMs) return true;
  const std::string cutoff = std::to_string(timeMs - keepMs_);
  const std::string sql = "BEGIN IMMEDIATE; DELETE FROM readings WHERE time < " + cutoff +
                          "; DELETE FROM events WHERE time < " + cutoff +
                          "; DELETE FROM rounds WHERE time < " + cutoff + "; COMMIT;";
  if (!Exec(db_, sql.c_str())) {
    // The failed statement may have left the transaction open. lastPruneMs_ stays as it was, so
    // the next stored round tries again.
    Exec(db_, "ROLLBACK");
    return false;
  }
  lastPruneMs_ = timeMs;
  return true;
}

bool HistoryWriter::Store(std::int64_t timeMs, int port, const Round& round) {
  if (!Open()) {
    ++failures_;
    return false;
  }
  // IMMEDIATE takes the write lock now, so another writer is met here, with nothing inserted yet
  // to undo.
  if (!Exec(db_, "BEGIN IMMEDIATE")) {
    error_ = Problem("write");
    ++failures_;
    Close();
    return false;
  }
  if (!Write(timeMs, port, round) || !Exec(db_, "COMMIT")) {
    error_ = Problem("write");
    Exec(db_, "ROLLBACK");
    ++failures_;
    // Opened afresh next round: after a failed write the connection may be left in any state.
    Close();
    return false;
  }
  // The round is already committed, so a failed trim still returns true, but it counts as a
  // failure and leaves healthy() false until a later Store() succeeds in full.
  if (!Prune(timeMs)) {
    error_ = Problem("trim");
    ++failures_;
    Close();
    return true;
  }
  error_.clear();
  return true;
}

void HistoryWriter::Tidy() {
  if (db_ == nullptr || journalPages_ < kCheckpointPages) return;
  // Passive: a reader in the middle of a query is not waited for; what it holds is folded in
  // next time.
  sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  journalPages_ = 0;
}

HistoryReader::~HistoryReader() { sqlite3_close(db_); }

bool HistoryReader::Open(const std::string& path, std::string& error) {
  // Lets one reader be opened again on another file; closing null does nothing.
  sqlite3_close(db_);
  db_ = nullptr;
  struct stat info {};
  // Checked first so that a missing file is reported with the system's own reason.
  if (::stat(path.c_str(), &info) != 0) {
    error = "cannot read the history " + path + ": " + std::strerror(errno);
    return false;
  }
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    error = "cannot read the history " + path + ": " +
            (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
    return false;
  }
  sqlite3_busy_timeout(db_, kBusyMs);
  sqlite3_stmt* version = nullptr;
  int found = -1;
  if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &version, nullptr) == SQLITE_OK &&
      sqlite3_step(version) == SQLITE_ROW) {
    found = sqlite3_column_int(version, 0);
  }
  sqlite3_finalize(version);
  // Stricter than the writer: version 0, which an empty file has, is refused here, because a
  // reader cannot create the tables.
  if (found != kSchemaVersion) {
    error = found < 0 ? "cannot read the history " + path + ": " + sqlite3_errmsg(db_)
                      : path + " is not a history of this program";
    return false;
  }
  return true;
}

namespace {

// Runs a query with its bound values, calling `row` for each row; false with `error` set when
// it fails.
template <typename Row>
bool Query(sqlite3* db, const char* sql, const std::string& device, std::int64_t sinceMs,
           std::int64_t untilMs, Row row, std::string& error) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    error = std::string("cannot read the history: ") + sqlite3_errmsg(db);
    return false;
  }
  sqlite3_bind_int64(statement, 1, sinceMs);
  sqlite3_bind_int64(statement, 2, untilMs);
  // Only a statement with a device filter has a ?3, so the SQL passed in must contain it exactly
  // when device is not empty. The time bounds are ?1 and ?2 in all of them.
  if (!device.empty()) sqlite3_bind_text(statement, 3, device.c_str(), -1, SQLITE_TRANSIENT);
  int stepped = SQLITE_ROW;
  while ((stepped = sqlite3_step(statement)) == SQLITE_ROW) row(statement);
  // Rows handed over before the failure stay with the caller, so the result counts only when this
  // returns true.
  if (stepped != SQLITE_DONE) error = std::string("cannot read the history: ") + sqlite3_errmsg(db);
  sqlite3_finalize(statement);
  return stepped == SQLITE_DONE;
}

}  // namespace

bool HistoryReader::Readings(const std::string& device, std::int64_t sinceMs, std::int64_t untilMs,
                             std::vector<StoredReading>& rows, std::string& error) {
  rows.clear();
  const char* sql = device.empty()
                        ? "SELECT time, device, status, celsius FROM readings"
                          " WHERE time >= ?1 AND time <= ?2 ORDER BY time, device"
                        : "SELECT time, device, status, celsius FROM readings"
                          " WHERE device = ?3 AND time >= ?1 AND time <= ?2 ORDER BY time";
  return Query(
      db_, sql, device, sinceMs, untilMs,
      [&](sqlite3_stmt* statement) {
        StoredReading reading;
        reading.timeMs = sqlite3_column_int64(statement, 0);
        reading.device = Column(statement, 1);
        reading.status = Column(statement, 2);
        if (sqlite3_column_type(statement, 3) != SQLITE_NULL) {
          reading.celsius = sqlite3_column_double(statement, 3);
        }
        rows.push_back(std::move(reading));
      },
      error);
}

bool HistoryReader::Events(const std::string& device, std::int64_t sinceMs, std::int64_t untilMs,
                           std::vector<StoredEvent>& rows, std::string& error) {
  rows.clear();
  const char* sql = device.empty()
                        ? "SELECT time, port, device, event FROM events"
                          " WHERE time >= ?1 AND time <= ?2 ORDER BY time, rowid"
                        : "SELECT time, port, device, event FROM events"
                          " WHERE device = ?3 AND time >= ?1 AND time <= ?2 ORDER BY time, rowid";
  return Query(
      db_, sql, device, sinceMs, untilMs,
      [&](sqlite3_stmt* statement) {
        rows.push_back({sqlite3_column_int64(statement, 0), sqlite3_column_int(statement, 1),
                        Column(statement, 2), Column(statement, 3)});
      },
      error);
}

bool HistoryReader::Series(const std::string& device, int port, std::int64_t sinceMs,
                           std::int64_t untilMs,
                           std::vector<std::pair<std::int64_t, std::optional<double>>>& points,
                           std::string& error) {
  // Merges the sensor's readings with the port's rounds. With rounds at 1000, 2000 and 3000 and
  // readings of 21.5 at 1000 and 22 at 3000, the points are 21.5, null and 22.
  points.clear();
  std::vector<StoredReading> readings;
  if (!Readings(device, sinceMs, untilMs, readings, error)) return false;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "SELECT time FROM rounds WHERE time >= ?1 AND time <= ?2 AND port = ?3"
                         " ORDER BY time",
                         -1, &statement, nullptr) != SQLITE_OK) {
    error = std::string("cannot read the history: ") + sqlite3_errmsg(db_);
    return false;
  }
  sqlite3_bind_int64(statement, 1, sinceMs);
  sqlite3_bind_int64(statement, 2, untilMs);
  sqlite3_bind_int(statement, 3, port);
  // Both in time order: merged as they come.
  std::size_t next = 0;
  int stepped = SQLITE_ROW;
  while ((stepped = sqlite3_step(statement)) == SQLITE_ROW) {
    const std::int64_t round = sqlite3_column_int64(statement, 0);
    // Readings have no port, so one whose time matches no round of this port, such as a reading
    // taken on another port, gets a point of its own in its place.
    for (; next < readings.size() && readings[next].timeMs < round; ++next) {
      points.emplace_back(readings[next].timeMs, readings[next].celsius);
    }
    // The times must be equal to the millisecond, which holds because Write() gives the round and
    // its readings the same timeMs. A reading stored without a temperature gives a null point here
    // too.
    if (next < readings.size() && readings[next].timeMs == round) {
      points.emplace_back(round, readings[next++].celsius);
    } else {
      points.emplace_back(round, std::nullopt);
    }
  }
  // Readings later than the last round of this port.
  for (; next < readings.size(); ++next) {
    points.emplace_back(readings[next].timeMs, readings[next].celsius);
  }
  if (stepped != SQLITE_DONE)
    error = std::string("cannot read the history: ") + sqlite3_errmsg(db_);
  sqlite3_finalize(statement);
  return stepped == SQLITE_DONE;
}

bool HistoryReader::Outages(std::int64_t sinceMs, std::int64_t untilMs,
                            std::vector<StoredRound>& rows, std::string& error) {
  rows.clear();
  // The empty device tells Query() that there is no ?3 to bind.
  return Query(
      db_,
      "SELECT time, port, state, message FROM rounds"
      " WHERE time >= ?1 AND time <= ?2 AND state != 'answering' ORDER BY time",
      "", sinceMs, untilMs,
      [&](sqlite3_stmt* statement) {
        rows.push_back({sqlite3_column_int64(statement, 0), sqlite3_column_int(statement, 1),
                        Column(statement, 2), Column(statement, 3)});
      },
      error);
}

// history: what serve stored, read from the history file while serve may be writing it.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <regex>

#include "services/history.h"
#include "services/services.h"

const char kHistoryHelp[] =
    "Prints what serve stored in the history file (--history below; by default the one of\n"
    "the port of --port) from --since (default -24h) up to --until (default now): each\n"
    "sensor's reading a line, with the local time, its identity, degrees Celsius (\"-\"\n"
    "without a reading) and its status; between them the arrivals and departures, and the\n"
    "rounds that failed (outage, shorted) with why. --device ID keeps one device's readings\n"
    "and events.\n"
    "A TIME is ISO 8601, a date (2024-05-17) or a date and time (2024-05-17T14:00,\n"
    "2024-05-17 14:00:30), in local time or with Z or an offset (+02:00); or back from now: -90s,\n"
    "-30m, -24h, -7d, -2w; or now.\n"
    "With --csv: the readings alone, a header line \"time,device,status,celsius\" and then a\n"
    "line a reading, the time in ISO 8601 with its offset and celsius empty without a reading.\n"
    "With --json: {\"command\": \"history\", \"file\": ..., \"since\": ..., \"until\": ..., "
    "\"readings\":\n"
    "[{\"time\": \"2024-05-17T14:03:21.250+0200\", \"ms\": 1715947401250, \"id\": ..., "
    "\"status\":\n"
    "\"ok\", \"celsius\": 21.5}, ...], \"events\": [{\"time\", \"ms\", \"id\", \"event\": "
    "\"arrived\"}, ...],\n"
    "\"outages\": [{\"time\", \"ms\", \"state\": \"outage\", \"message\"}, ...]}.\n"
    "A file that is not there or not a history ends it with exit status 9.\n";

namespace {

// A TIME of --since and --until in milliseconds since 1970 UTC.
bool ParseTime(const std::string& text, std::int64_t nowMs, std::int64_t& ms) {
  // Tries "now", then a span back from nowMs, then a calendar time; ms is set only on success.
  if (text == "now") {
    ms = nowMs;
    return true;
  }
  // Nine digits at most keep the arithmetic in range: 999999999 weeks are about 6.0e17 ms, and 64
  // bits hold 9.2e18. The minus is required, so no span points forward.
  static const std::regex relative(R"(-(\d{1,9})([smhdw]))");
  std::smatch match;
  if (std::regex_match(text, match, relative)) {
    static const std::string units = "smhdw";
    static const std::int64_t unitMs[] = {1000, 60000, 3600000, 86400000, 604800000};
    // The letter's position in units picks the factor, so both lists must keep the same order:
    // "-30m" finds index 1 and goes back 30 * 60000 = 1800000 ms.
    ms = nowMs - std::stoll(match[1]) * unitMs[units.find(match[2].str()[0])];
    return true;
  }
  // Groups 1 to 3 are the date, 4 to 6 the time, 7 the fraction and 8 the zone. Seconds may be
  // left out, but a fraction needs them, and a zone may follow a bare date.
  static const std::regex iso(
      R"((\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?)?)"
      R"((Z|[+-]\d{2}(?::?\d{2})?)?)");
  if (!std::regex_match(text, match, iso)) return false;
  // Parts not given count as 0, so a bare date means its midnight, also for --until: 2024-05-17
  // there ends the range at the start of that day.
  const auto number = [&](int group) { return match[group].matched ? std::stoi(match[group]) : 0; };
  std::tm parts{};
  parts.tm_year = number(1) - 1900;
  parts.tm_mon = number(2) - 1;
  parts.tm_mday = number(3);
  parts.tm_hour = number(4);
  parts.tm_min = number(5);
  parts.tm_sec = number(6);
  // Checked by hand because the conversion below would carry month 13 into the next year instead
  // of failing. Second 60 is let through and carried: 14:00:60 becomes 14:01:00.
  if (parts.tm_mon > 11 || parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour > 23 ||
      parts.tm_min > 59 || parts.tm_sec > 60) {
    return false;
  }
  std::string fraction = match[7].matched ? match[7].str() : "0";
  // Pads on the right, as the digits are a decimal fraction: ".5" becomes "500" and so 500 ms, not
  // 5.
  fraction.resize(3, '0');
  // mktime and timegm rewrite their argument to a real date, so the parts as typed are kept for
  // the comparison below.
  const std::tm asGiven = parts;
  std::time_t seconds = 0;
  if (!match[8].matched) {
    // -1 leaves it to the library to find out whether summer time applied on that date.
    parts.tm_isdst = -1;
    seconds = std::mktime(&parts);
  } else {
    // Converted as if the time were UTC; the offset is taken off afterwards.
    seconds = timegm(&parts);
    const std::string zone = match[8];
    if (zone != "Z") {
      const int hours = std::stoi(zone.substr(1, 2));
      // The minutes are the last two characters with or without a colon, "+05:30" or "+0530";
      // "+05" has none and counts as 0.
      const std::string rest = zone.size() > 3 ? zone.substr(zone.size() - 2) : "0";
      const int offset = hours * 3600 + std::stoi(rest) * 60;
      if (hours > 23 || std::stoi(rest) > 59) return false;
      // A zone ahead of UTC reaches the same clock time earlier, so 14:00+02:00 loses 7200 seconds
      // and becomes 12:00 UTC, while -05:00 adds 18000.
      seconds -= zone[0] == '+' ? offset : -offset;
    }
  }
  // A day past the month's end (2024-02-30) comes back as another day: not a date.
  if (seconds == -1 || parts.tm_mday != asGiven.tm_mday || parts.tm_mon != asGiven.tm_mon) {
    return false;
  }
  ms = static_cast<std::int64_t>(seconds) * 1000 + std::stoi(fraction);
  return true;
}

// "2024-05-17 14:03:21.250" (iso false) or "2024-05-17T14:03:21.250+0200", in local time.
std::string FormatTime(std::int64_t ms, bool iso) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char date[32];
  std::strftime(date, sizeof date, iso ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &local);
  char zone[8] = "";
  if (iso) std::strftime(zone, sizeof zone, "%z", &local);
  char text[64];
  // The milliseconds are padded to three digits, so 5 ms is written ".005"; zone stays empty in
  // the plain form.
  std::snprintf(text, sizeof text, "%s.%03d%s", date, static_cast<int>(ms % 1000), zone);
  return text;
}

// Both ends are counted from the same nowMs, so the defaults span exactly 24 hours. Equal ends are
// allowed, since the queries include both bounds.
bool Range(const Options& options, std::int64_t nowMs, std::int64_t& since, std::int64_t& until,
           std::string& error) {
  if (!ParseTime(options.since.empty() ? "-24h" : options.since, nowMs, since)) {
    error = "--since needs a time (2024-05-17T14:00, -24h; see history --help), not \"" +
            options.since + "\"";
    return false;
  }
  if (!ParseTime(options.until.empty() ? "now" : options.until, nowMs, until)) {
    error = "--until needs a time (2024-05-17T14:00, -1h; see history --help), not \"" +
            options.until + "\"";
    return false;
  }
  if (until < since) {
    error = "--until is before --since";
    return false;
  }
  return true;
}

}  // namespace

bool CheckHistory(const Options& options, std::string& error) {
  Id id{};
  if (!options.device.empty() && !ParseIdentity(options.device, id, error)) {
    error = "--device: " + error;
    return false;
  }
  if (options.csv && options.json) {
    error = "--csv and --json are two ways of writing it: one of them";
    return false;
  }
  std::int64_t since = 0;
  std::int64_t until = 0;
  // The range is worked out only to find mistakes and then dropped. History() works it out again
  // from its own present, so "-24h" counts back from the moment it runs.
  return Range(options, NowMs(), since, until, error);
}

Failure History(Context& context) {
  const Options& options = context.options;
  std::string error;
  std::int64_t since = 0;
  std::int64_t until = 0;
  if (!Range(options, NowMs(), since, until, error)) return Fail(kBadArguments, error);
  std::string device;
  if (!options.device.empty()) {
    Id id{};
    // The result is not looked at, so the text has to have passed CheckHistory() before. The round
    // trip through Id gives the form that FormatIdentity() writes into the rows, which the query
    // compares as text.
    ParseIdentity(options.device, id, error);
    device = FormatIdentity(id.data());
  }
  const std::string file =
      !options.history.empty()
          ? options.history
          : DefaultHistoryFile(options.port, options.sim ? std::getenv("VESTRAL_ROOT") : "");
  HistoryReader reader;
  std::vector<StoredReading> readings;
  std::vector<StoredEvent> events;
  std::vector<StoredRound> outages;
  // Stops at the first step that fails, whose reason is then in error. A failed round belongs to a
  // port and not to a device, so with --device the outages are not read and their list stays
  // empty.
  if (!reader.Open(file, error) || !reader.Readings(device, since, until, readings, error) ||
      !reader.Events(device, since, until, events, error) ||
      (device.empty() && !reader.Outages(since, until, outages, error))) {
    return Fail(kUnusable, error);
  }

  if (options.csv) {
    std::string text = "time,device,status,celsius\n";
    for (const StoredReading& reading : readings) {
      text += FormatTime(reading.timeMs, true) + "," + reading.device + "," + reading.status + "," +
              (reading.celsius ? Decimal(*reading.celsius) : "") + "\n";
    }
    context.out.Print(text, Json::Null());
    return Success();
  }
  Json readingsJson = Json::Array();
  Json eventsJson = Json::Array();
  Json outagesJson = Json::Array();
  // The text merges the three by time (a round's events before its readings); the JSON keeps
  // them apart.
  std::vector<std::pair<std::int64_t, std::string>> lines;
  // Each of the three loops fills either the JSON array or the text lines, never both. Their order
  // matters to the sort below.
  for (const StoredEvent& event : events) {
    if (options.json) {
      eventsJson.Push(Json::Object()
                          .Add("time", Json::String(FormatTime(event.timeMs, true)))
                          .Add("ms", Json::Number(event.timeMs))
                          .Add("port", Json::Number(event.port))
                          .Add("id", Json::String(event.device))
                          .Add("event", Json::String(event.event)));
    } else {
      lines.emplace_back(event.timeMs, FormatTime(event.timeMs, false) + "  " + event.device +
                                           "  " + event.event + " (" + PortName(event.port) + ")");
    }
  }
  for (const StoredRound& round : outages) {
    if (options.json) {
      outagesJson.Push(Json::Object()
                           .Add("time", Json::String(FormatTime(round.timeMs, true)))
                           .Add("ms", Json::Number(round.timeMs))
                           .Add("port", Json::Number(round.port))
                           .Add("state", Json::String(round.state))
                           .Add("message", Json::String(round.message)));
    } else {
      lines.emplace_back(round.timeMs, FormatTime(round.timeMs, false) + "  " +
                                           PortName(round.port) + "  " + round.state + ": " +
                                           round.message);
    }
  }
  for (const StoredReading& reading : readings) {
    if (options.json) {
      readingsJson.Push(
          Json::Object()
              .Add("time", Json::String(FormatTime(reading.timeMs, true)))
              .Add("ms", Json::Number(reading.timeMs))
              .Add("id", Json::String(reading.device))
              .Add("status", Json::String(reading.status))
              .Add("celsius", reading.celsius ? Json::Real(*reading.celsius) : Json::Null()));
    } else {
      lines.emplace_back(reading.timeMs, FormatTime(reading.timeMs, false) + "  " + reading.device +
                                             "  " +
                                             (reading.celsius ? Decimal(*reading.celsius) : "-") +
                                             "  " + reading.status);
    }
  }
  // Must be stable: lines with the same time keep the order they were added in, so an arrival at
  // 14:03:21.250 stays above the reading of that same round.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text;
  for (const auto& line : lines) text += line.second + "\n";
  // since and until are written as the times they came to, so a default or "-24h" shows as a full
  // date and time.
  context.out.Print(text, Json::Object()
                              .Add("command", Json::String("history"))
                              .Add("file", Json::String(file))
                              .Add("since", Json::String(FormatTime(since, true)))
                              .Add("until", Json::String(FormatTime(until, true)))
                              .Add("readings", std::move(readingsJson))
                              .Add("events", std::move(eventsJson))
                              .Add("outages", std::move(outagesJson)));
  return Success();
}

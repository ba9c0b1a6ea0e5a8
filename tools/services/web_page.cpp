/*
 * Turns the rounds on the bus into the JSON and built-in files that the HTTP page is served from.
 * PageState gathers each round through Update, and Render writes the whole state as one JSON
 * object. That text goes to PageSite::Publish, which keeps it under a mutex until Answer copies it
 * out for /api/state. Publish has to come before the first such answer, because Answer drops the
 * state's opening brace to put its own "now" in front. History requests don't use the published
 * state: they open the history file anew each time.
 */
#include "services/web_page.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "output.h"
#include "services/history.h"
#include "services/page_assets.h"

namespace {

// How many arrivals and departures the page lists.
constexpr std::size_t kRecentEvents = 50;
// The longest range /api/history gives at once: the longest the page asks for, and then some.
constexpr std::int64_t kLongestRangeMs = 31LL * 24 * 60 * 60 * 1000;

const char* KindName(int kind) {
  switch (kind) {
    case VESDEV_KIND_TEMPERATURE:
      return "temperature";
    case VESDEV_KIND_MEMORY:
      return "memory";
    case VESDEV_KIND_SWITCH:
      return "switch";
    case VESDEV_KIND_COUNTER:
      return "counter";
    default:
      return "unknown";
  }
}

// Zero stands for "not yet" in the times kept here, so it goes out as null and not as 1970.
Json Time(std::int64_t ms) { return ms > 0 ? Json::Number(ms) : Json::Null(); }

Json Text(const std::string& text) { return text.empty() ? Json::Null() : Json::String(text); }

// A query argument that is a number of milliseconds; false when present and not one.
bool Milliseconds(const char* text, std::int64_t& value) {
  // An absent argument leaves value as it was, so the caller's default stands.
  if (text == nullptr) return true;
  // Sixteen digits stay far below the 64-bit limit, so the subtraction of two such times in
  // History can't overflow.
  if (*text == '\0' || std::strlen(text) > 16) return false;
  char* end = nullptr;
  errno = 0;
  const long long number = std::strtoll(text, &end, 10);
  // strtoll stops at the first character it can't use: "12x" leaves end at the x and is refused.
  if (*end != '\0' || errno != 0 || number < 0) return false;
  value = number;
  return true;
}

void JsonError(HttpReply& reply, unsigned status, const std::string& message) {
  reply.status = status;
  reply.type = "application/json";
  reply.body = Json::Object().Add("error", Json::String(message)).Text() + "\n";
}

}  // namespace

// With default-src 'none', a kind of content not named here, such as a font, is blocked, and
// 'self' leaves out inline scripts and styles.
const char PageSite::kContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Takes in one round, failed or not: the adapter's state, the history's health and the events
// change every time, the devices only when the round succeeded.
void PageState::Update(std::int64_t timeMs, const Round& round, const BusCounts& counts,
                       bool historyHealthy, std::uint64_t historyFailures,
                       const std::string& historyError) {
  timeMs_ = timeMs;
  rounds_ = counts.rounds;
  state_ = RoundState(round);
  message_ = round.failure.failed() ? round.failure.text : std::string();
  historyHealthy_ = historyHealthy;
  historyFailures_ = historyFailures;
  historyError_ = historyError;
  // Each event goes to the front, departures before arrivals, so within one round the arrivals end
  // up ahead in the list.
  for (const auto& [ids, word] :
       {std::pair{&round.departed, "departed"}, std::pair{&round.arrived, "arrived"}}) {
    for (const Id& id : *ids) {
      events_.push_front({timeMs, FormatIdentity(id.data()), word});
    }
  }
  while (events_.size() > kRecentEvents) events_.pop_back();
  // A round that failed tells nothing of the devices: they keep what the last one found.
  if (round.failure.failed()) return;
  answeredMs_ = timeMs;
  // Mark and sweep: all devices are marked absent, those found in this round are marked present
  // again, and the rest are dropped at the end.
  for (auto& [id, device] : devices_) device.present = false;
  for (const Reading& reading : round.devices) {
    const std::string id = FormatIdentity(reading.id.data());
    auto [place, added] = devices_.try_emplace(id);
    // order_ and devices_ hold the same ids; an id is added to both here and removed from both
    // below.
    if (added) order_.push_back(id);
    Device& device = place->second;
    device.reading = reading;
    device.seenMs = timeMs;
    device.present = true;
    // A failed reading leaves the last good temperature alone. After 21.5 in one round and an
    // invalid reading in the next, Render gives "celsius" null but "last" 21.5 with the earlier
    // time.
    if (reading.sensor() && reading.valid()) {
      device.validMs = timeMs;
      device.celsius = reading.celsius;
    }
  }
  // The departed go from the list (their departure is among the events).
  std::erase_if(order_, [&](const std::string& id) {
    // The test also erases from the map, so a device that comes back later starts afresh, at the
    // end of the order and with no last temperature.
    if (devices_.at(id).present) return false;
    devices_.erase(id);
    return true;
  });
}

std::string PageState::Render() const {
  Json devices = Json::Array();
  // One flag for all devices: after a failed round they are still listed from an older one, and
  // this tells the page so.
  const bool current = state_ == "answering";
  for (const std::string& id : order_) {
    const Device& device = devices_.at(id);
    const Reading& reading = device.reading;
    Json entry = IdentityJson(reading.id.data());
    entry.Add("kind", Json::String(KindName(reading.kind)))
        .Add("model", Json::String(reading.model))
        .Add("sensor", Json::Bool(reading.sensor()))
        .Add("current", Json::Bool(current))
        .Add("seen", Time(device.seenMs));
    if (reading.switches() || reading.counter()) {
      entry.Add("status", Json::String(StatusKey(reading.status)));
      if (reading.switches()) {
        Json channels = Json::Array();
        // Channel N is bit N of both masks: with on = 5 (binary 101), channels 0 and 2 are on. An
        // invalid reading skips the loop and gives null below, not an empty list.
        for (int channel = 0; reading.valid() && channel < reading.channels.channels; ++channel) {
          channels.Push(Json::Object()
                            .Add("on", Json::Bool(((reading.channels.on >> channel) & 1) != 0))
                            .Add("pin", Json::Bool(((reading.channels.pins >> channel) & 1) != 0)));
        }
        entry.Add("channels", reading.valid() ? std::move(channels) : Json::Null());
      } else {
        entry.Add("counts", reading.valid() ? Json::Array()
                                                  .Push(Json::Number(reading.counts[0]))
                                                  .Push(Json::Number(reading.counts[1]))
                                            : Json::Null());
      }
    }
    if (reading.sensor()) {
      entry.Add("status", Json::String(StatusKey(reading.status)))
          .Add("celsius", reading.valid() ? Json::Real(reading.celsius) : Json::Null())
          .Add("last", device.validMs > 0 ? Json::Object()
                                                .Add("celsius", Json::Real(device.celsius))
                                                .Add("time", Json::Number(device.validMs))
                                          : Json::Null());
    }
    devices.Push(std::move(entry));
  }
  Json events = Json::Array();
  for (const Event& event : events_) {
    events.Push(Json::Object()
                    .Add("time", Json::Number(event.timeMs))
                    .Add("id", Json::String(event.id))
                    .Add("event", Json::String(event.event)));
  }
  return Json::Object()
             .Add("port", Json::String(PortName(port_)))
             .Add("interval", Json::Real(intervalSeconds_))
             .Add("adapter", Json::Object()
                                 .Add("state", Json::String(state_))
                                 .Add("message", Text(message_))
                                 .Add("round", Json::Number(static_cast<long long>(rounds_)))
                                 .Add("time", Time(timeMs_))
                                 .Add("answered", Time(answeredMs_)))
             .Add("history",
                  Json::Object()
                      .Add("file", Json::String(historyPath_))
                      .Add("healthy", Json::Bool(historyHealthy_))
                      .Add("failures", Json::Number(static_cast<long long>(historyFailures_)))
                      .Add("error", Text(historyError_)))
             .Add("devices", std::move(devices))
             .Add("events", std::move(events))
             .Text() +
         "\n";
}

// Replaces the whole text under the lock, so an answer holds either the old state or the new one,
// never a mix.
void PageSite::Publish(std::string state) {
  const std::lock_guard<std::mutex> lock(mutex_);
  state_ = std::move(state);
}

void PageSite::History(const std::function<const char*(const char*)>& argument,
                       HttpReply& reply) const {
  const char* device = argument("device");
  Id id{};
  std::string error;
  if (device == nullptr || !ParseIdentity(device, id, error)) {
    JsonError(reply, 400, "history needs device=ID, an identity as search prints it");
    return;
  }
  const std::int64_t now = NowMs();
  std::int64_t until = now;
  std::int64_t since = now - 24LL * 60 * 60 * 1000;
  // Without arguments the range is the last 24 hours. Each default stands by itself, so an until
  // of two days ago without a since is refused as out of order.
  if (!Milliseconds(argument("since"), since) || !Milliseconds(argument("until"), until) ||
      until < since || until - since > kLongestRangeMs) {
    JsonError(reply, 400,
              "since and until are milliseconds since 1970, at most 31 days apart, since first");
    return;
  }
  // The rows are looked up by the identity as FormatIdentity writes it, not by the query's own
  // text.
  const std::string name = FormatIdentity(id.data());
  HistoryReader reader;
  std::vector<std::pair<std::int64_t, std::optional<double>>> rows;
  if (!reader.Open(historyPath_, error) || !reader.Series(name, port_, since, until, rows, error)) {
    JsonError(reply, 503, error);
    return;
  }
  // Written by hand, since a week of one sensor is tens of thousands of rows: columns, as the
  // chart takes them.
  std::string body;
  // A guess to save reallocations: a 13-digit time and its comma take 14 of the 24 bytes, the
  // value and its comma the rest.
  body.reserve(rows.size() * 24 + 128);
  body += "{\"device\": \"" + name + "\", \"since\": " + std::to_string(since) +
          ", \"until\": " + std::to_string(until) + ", \"time\": [";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) body += ',';
    body += std::to_string(rows[i].first);
  }
  body += "], \"celsius\": [";
  // Same rows in the same order, so the nth value belongs to the nth time; a row without a value
  // must still give null, or the columns would shift.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) body += ',';
    body += rows[i].second ? Decimal(*rows[i].second) : "null";
  }
  body += "]}\n";
  reply.type = "application/json";
  reply.body = std::move(body);
}

bool PageSite::Answer(const std::string& path,
                      const std::function<const char*(const char*)>& argument, HttpReply& reply) {
  if (path == "/api/state") {
    // "now" is the time of the answer, not of the round: the page sets its clock by it.
    std::string now = "{\"now\": " + std::to_string(NowMs()) + ", ";
    // Held until the copy is made, since the rounds may publish meanwhile.
    const std::lock_guard<std::mutex> lock(mutex_);
    reply.type = "application/json";
    // Skips the state's "{", as now already has one: {"now": 5, and {"port"... become {"now": 5,
    // "port"...
    reply.body = now.append(state_, 1);
    return true;
  }
  if (path == "/api/history") {
    History(argument, reply);
    return true;
  }
  // Must follow the two known paths, as it takes whatever else begins with /api/; other unknown
  // paths return false and are left to the caller.
  if (path.rfind("/api/", 0) == 0) {
    JsonError(reply, 404, "no such API: /api/state and /api/history are");
    return true;
  }
  const PageAsset* end = kPageAssets + kPageAssetCount;
  const PageAsset* asset = std::find_if(
      kPageAssets, end, [&](const PageAsset& candidate) { return path == candidate.path; });
  if (asset == end) return false;
  reply.type = std::string(asset->type) + "; charset=utf-8";
  // Points at the built-in bytes without copying them; body stays empty.
  reply.data = asset->data;
  reply.size = asset->size;
  return true;
}

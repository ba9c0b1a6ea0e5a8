// serve --http: a read-only page of the adapter and its devices, and the JSON API it reads
// (docs/page.md):
//   /api/state                          the adapter's state, its devices with their latest
//                                       readings, the recent arrivals and departures
//   /api/history?device=ID&since=&until= one sensor's readings from the history (milliseconds),
//                                       null for the rounds of this port that gave none
// The page's files are built into the program (page_assets.h); nothing is fetched at run time.
// The rounds (main thread) hand each state over whole; the HTTP thread copies it out and reads
// the history file with a connection of its own.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "services/readings.h"

struct HttpReply {
  unsigned status = 200;
  std::string type = "text/plain; charset=utf-8";
  std::string body;
  const unsigned char* data = nullptr;  // a built-in file instead of body
  std::size_t size = 0;
};

// What the page shows of the rounds, kept from round to round.
class PageState {
 public:
  PageState(int port, double intervalSeconds, std::string historyPath)
      : port_(port), intervalSeconds_(intervalSeconds), historyPath_(std::move(historyPath)) {}

  void Update(std::int64_t timeMs, const Round& round, const BusCounts& counts, bool historyHealthy,
              std::uint64_t historyFailures, const std::string& historyError);
  // The document of /api/state, but for its "now", which PageSite adds to each answer.
  std::string Render() const;

 private:
  struct Device {
    Reading reading;           // of the last round that found it
    std::int64_t seenMs = 0;   // that round
    std::int64_t validMs = 0;  // the last round that gave its temperature (0: none yet)
    double celsius = 0;        // that temperature
    bool present = true;
  };

  int port_;
  double intervalSeconds_;
  std::string historyPath_;
  std::int64_t timeMs_ = 0;
  std::uint64_t rounds_ = 0;
  std::string state_ = "starting";
  std::string message_;
  std::int64_t answeredMs_ = 0;
  std::vector<std::string> order_;  // the devices' ids, in the order they were first found
  std::map<std::string, Device> devices_;
  struct Event {
    std::int64_t timeMs;
    std::string id;
    const char* event;
  };
  std::deque<Event> events_;  // the latest first
  bool historyHealthy_ = true;
  std::uint64_t historyFailures_ = 0;
  std::string historyError_;
};

class PageSite {
 public:
  PageSite(int port, std::string historyPath) : port_(port), historyPath_(std::move(historyPath)) {}

  // The state as PageState renders it: an object, "{...}".
  void Publish(std::string state);
  // The answer to a GET of `path`, with `argument` giving the query's values (null when
  // absent); false when the path is none of the page's.
  bool Answer(const std::string& path, const std::function<const char*(const char*)>& argument,
              HttpReply& reply);

  // The header every answer of the page carries: nothing but the program's own files runs,
  // nothing is loaded from elsewhere, and the page cannot be framed or post anywhere.
  static const char kContentSecurityPolicy[];

 private:
  void History(const std::function<const char*(const char*)>& argument, HttpReply& reply) const;

  int port_;
  std::string historyPath_;
  std::mutex mutex_;
  std::string state_;
};

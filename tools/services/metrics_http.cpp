// serve: the bus's devices, temperatures and error counts as Prometheus metrics over HTTP, on
// /metrics, and with --http the page of web_page.h (libmicrohttpd, on a thread of its own);
// each round also goes to the history (history.h). The rounds on the bus run on the main thread
// and hand each page over whole; the HTTP thread only copies the latest page out.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "log_follower.h"
#include "platform/system.h"
#include "services/history.h"
#include "services/readings.h"
#include "services/round_notes.h"
#include "services/services.h"
#include "services/web_page.h"

// The limits named in this text repeat the constants below (8 and 64 connections, 2 s idle, 60 s
// back-off), so a change to one of those needs the same change here.
const char kServeHelp[] =
    "Reads the bus every --interval seconds (default 10): searches it, converts and reads the\n"
    "temperature sensors, reads the switches and counters, and serves what the last round found\n"
    "in Prometheus' text format at http://ADDRESS:PORT/metrics:\n"
    "  vestral_up                     1 when the last round on the bus succeeded, else 0\n"
    "  vestral_bus_shorted            1 when the last round found the bus shorted, else 0\n"
    "  vestral_devices                the devices present\n"
    "  vestral_device_present         1 for each device present, by id, family and kind\n"
    "  vestral_temperature_celsius    each sensor's temperature, by id, when it gave one\n"
    "  vestral_temperature_valid      1 for a sensor that gave a temperature, 0 for one that\n"
    "                                 did not\n"
    "  vestral_temperature_status     for each sensor a series for each status (status=\"ok\",\n"
    "                                 \"crc_error\", ...), 1 for the one it has, else 0\n"
    "  vestral_switch_on              1 for each channel of a switch that is on, 0 for one that\n"
    "                                 is off, by id and channel (when the switch was read)\n"
    "  vestral_switch_pin             each channel's pin level, 1 high, 0 low\n"
    "  vestral_counter_total          each counter input's count, by id and input (a, b)\n"
    "  vestral_switch_valid, vestral_counter_valid  1 for a switch or counter that was read, 0\n"
    "                                 for one that was not (its status as a label)\n"
    "  vestral_rounds_total, vestral_rounds_failed_total\n"
    "  vestral_bus_errors_total       failed bus operations and answers that failed their CRC\n"
    "  vestral_resyncs_total          communication failures, after which the adapter was\n"
    "                                 synchronised again\n"
    "  vestral_history_write_failures_total  rounds the history could not store (a locked\n"
    "                                 file, a full disk); the rounds go on all the same\n"
    "  vestral_history_healthy        1 when the last round went to the history, else 0\n"
    "Every metric carries the port (port=\"COM1\"). Any other path is not found. At most 8\n"
    "connections from one address are taken (64 in all), and one idle for 2 s is closed.\n"
    "With --http ADDRESS:PORT it serves a page of the adapter and its devices at\n"
    "http://ADDRESS:PORT/: each device's kind, its latest reading with its age and status,\n"
    "the adapter's state (answering, outage, shorted), the recent arrivals and departures, and\n"
    "a plot of each sensor's history (hours, a day, a week; drag to zoom). It follows the\n"
    "rounds by itself. The page reads a JSON API: /api/state and\n"
    "/api/history?device=ID&since=MS&until=MS. --metrics and --http may name one port.\n"
    "Each round goes to the history file (--history, see vestral history --help) as one\n"
    "transaction; --keep DAYS (default 30) is how long it keeps a reading.\n"
    "A failure of the first round ends it; a later round's failure is reported on standard\n"
    "error and the next round tries again. An address it cannot listen on (one in use, say)\n"
    "ends it with exit status 11; one not assigned to the machine yet (before DHCP) is tried\n"
    "again after 1 s, 2 s, ... up to 60 s. Ctrl-C or SIGTERM ends it (exit status 0).\n"
    "With --json, the first lines are {\"event\": \"listening\", \"serves\": \"metrics\", "
    "\"page\"\n"
    "or \"page and metrics\", \"url\": ...}, one for each address.\n";

namespace {

// The wait doubles from 1 s: 1, 2, 4, 8, 16, 32, and then 60, because 64 is cut to this value.
constexpr auto kLongestBackOff = std::chrono::seconds(60);
// With 8 connections allowed per address, eight addresses must each use up their share before this
// total is reached.
constexpr unsigned kMostConnections = 64;
constexpr unsigned kMostConnectionsPerAddress = 8;
// Seconds a connection may be idle, its request unfinished or between requests (a scraper
// that keeps its connection makes a new one after that).
constexpr unsigned kIdleSeconds = 2;

// A parsed --metrics or --http address, ready for bind(). The storage holds an IPv4 or an IPv6
// address, `v6` tells which one to read it as, and `length` stays 0 until parsing has succeeded.
struct ListenAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
  bool v6 = false;
};

// Port 0 asks the system for a free port, so two such addresses end up on different ports even
// when they are written alike. Zero is the same in either byte order, so no ntohs is needed.
bool AnyPort(const ListenAddress& listen) {
  return listen.v6 ? reinterpret_cast<const sockaddr_in6*>(&listen.address)->sin6_port == 0
                   : reinterpret_cast<const sockaddr_in*>(&listen.address)->sin_port == 0;
}

// Comparing raw bytes works because ParseListenAddress clears the whole structure before filling
// it, which leaves no stray padding. An IPv4 and an IPv6 address already differ in length.
bool SameAddress(const ListenAddress& a, const ListenAddress& b) {
  return a.length == b.length && std::memcmp(&a.address, &b.address, a.length) == 0;
}

// Takes PORT, ADDRESS:PORT or [ADDRESS]:PORT. On failure it returns false with `error` naming the
// option; `listen` is then not to be used, as a bad host is found after it was cleared.
bool ParseListenAddress(const char* option, const std::string& text, ListenAddress& listen,
                        std::string& error) {
  std::string host = "127.0.0.1";
  std::string port = text;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    // The size is tested before the character after the bracket is read, so "[::1]" without a port
    // is refused here and not read past its end.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error =
          std::string(option) + " needs [ADDRESS]:PORT for an IPv6 address, not \"" + text + "\"";
      return false;
    }
    // For "[::1]:9100" the bracket closes at index 4, so the host is the 3 characters from index 1
    // (\"::1\") and the port starts at index 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
    // The split is at the last colon, so ":9100" gives an empty host, which is refused below as no
    // IP address.
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  char* end = nullptr;
  const long number = std::strtol(port.c_str(), &end, 10);
  // An empty port needs its own test, because strtol turns it into 0, which would pass as "any
  // free port". Five digits at most keep the number far from overflow, and *end catches trailing
  // text such as "80x".
  if (port.empty() || port.size() > 5 || *end != '\0' || number < 0 || number > 65535) {
    error = std::string(option) + " needs a port from 0 to 65535, not \"" + port + "\"";
    return false;
  }
  // Everything is reset first: CheckServe parses both options into one object, and `v6` left over
  // from the first would otherwise mark an IPv4 address as IPv6.
  listen = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&listen.address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&listen.address);
  // inet_pton takes numeric addresses and looks nothing up, so a name such as "localhost" ends in
  // the error below.
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(number));
    listen.length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(number));
    listen.length = sizeof *v6;
    listen.v6 = true;
  } else {
    error = std::string(option) + " needs an IP address to listen on, not \"" + host + "\"";
    return false;
  }
  return true;
}

// Writes ADDRESS:PORT for messages and URLs. An address of another family than IPv6 is read as
// IPv4, which holds for what ParseListenAddress produces.
std::string AddressName(const sockaddr_storage& address) {
  // Appended piece by piece: GCC 12's -Wrestrict at -O3 flags "[" + std::string(...).
  char text[INET6_ADDRSTRLEN] = {};
  std::string name;
  std::uint16_t port = 0;
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    // The brackets keep the address's own colons apart from the port's, as a URL requires:
    // [::1]:9100.
    name.append("[").append(text).append("]");
    port = ntohs(v6->sin6_port);
  } else {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    name.append(text);
    port = ntohs(v4->sin_port);
  }
  return name.append(":").append(std::to_string(port));
}

// A label value as the text format wants it: backslash, double quote and line feed escaped.
std::string LabelValue(const std::string& text) {
  // For example, a"b comes out as a\"b. A backslash has to be doubled as well, since one at the
  // end of the text would otherwise escape the label's closing quote.
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Turns a round and the running totals into the complete text of /metrics. It keeps nothing
// between calls but the port label, so the page depends on the arguments alone.
class MetricsPage {
 public:
  // The port label is built once, without braces, so that `sample` can put further labels behind
  // it.
  explicit MetricsPage(int port) : port_("port=\"" + PortName(port) + "\"") {}

  // Builds the page from nothing on each call, so a device that has left the bus drops out of it
  // by itself. The caller must have stored the round in `history` first for the last two metrics
  // to count it.
  std::string Render(const Round& round, const BusCounts& counts,
                     const HistoryWriter& history) const {
    std::string page;
    // Writes the HELP and TYPE lines that introduce a metric; they come before its samples.
    const auto family = [&](const char* name, const char* type, const char* help) {
      page += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    };
    // `labels` is either empty or starts with a comma, because the port label always stands before
    // it: an empty one gives vestral_up{port="COM1"} 1.
    const auto sample = [&](const char* name, const std::string& labels, const std::string& value) {
      page += std::string(name) + "{" + port_ + labels + "} " + value + "\n";
    };
    const bool up = !round.failure.failed();
    family("vestral_up", "gauge", "Whether the last round on the bus succeeded.");
    sample("vestral_up", "", up ? "1" : "0");
    family("vestral_bus_shorted", "gauge", "Whether the last round found the bus shorted.");
    sample("vestral_bus_shorted", "", round.failure.code == kBusShorted ? "1" : "0");
    // After a failed round the device metrics are left out, so that a scraper does not take old or
    // missing readings for current ones; vestral_up at 0 tells why they are absent.
    if (up) {
      family("vestral_devices", "gauge", "Devices present on the bus.");
      sample("vestral_devices", "", std::to_string(round.devices.size()));
      family("vestral_device_present", "gauge", "A device present on the bus.");
      for (const Reading& reading : round.devices) {
        sample("vestral_device_present",
               DeviceLabels(reading) + ",kind=\"" + LabelValue(reading.model) + "\"", "1");
      }
      family("vestral_temperature_celsius", "gauge", "A sensor's temperature.");
      for (const Reading& reading : round.devices) {
        // A sensor without a good reading gets no temperature sample at all, since any number here
        // would look like a measurement. The next metric reports it with 0.
        if (reading.sensor() && reading.valid()) {
          sample("vestral_temperature_celsius", DeviceLabels(reading), Decimal(reading.celsius));
        }
      }
      family("vestral_temperature_valid", "gauge",
             "Whether a sensor gave a temperature in the last round.");
      for (const Reading& reading : round.devices) {
        if (!reading.sensor()) continue;
        sample("vestral_temperature_valid", DeviceLabels(reading), reading.valid() ? "1" : "0");
      }
      // A series for each status a sensor may have, 1 for the one it has: the series stay the
      // same whatever the status, as a label on the value would not.
      family("vestral_temperature_status", "gauge", "A sensor's status in the last round.");
      for (const Reading& reading : round.devices) {
        if (!reading.sensor()) continue;
// VESDEV_STATUSES expands this once for each status it lists. `key` must be a string literal,
// because it is joined to its neighbours by being placed next to them.
#define VESTRAL_STATUS_SAMPLE(name, value, key, words)                                \
  sample("vestral_temperature_status", DeviceLabels(reading) + ",status=\"" key "\"", \
         reading.status == (value) ? "1" : "0");
        VESDEV_STATUSES(VESTRAL_STATUS_SAMPLE)
#undef VESTRAL_STATUS_SAMPLE
      }
    }
    if (up) {
      family("vestral_switch_on", "gauge",
             "Whether a switch's channel is on (its output conducts).");
      family("vestral_switch_pin", "gauge", "The level of a switch channel's pin (1 high).");
      for (const Reading& reading : round.devices) {
        // A switch that could not be read has no known channel states, so it is passed over here
        // and appears in vestral_switch_valid with 0.
        if (!reading.switches() || reading.status != VESDEV_OK) continue;
        for (int channel = 0; channel < reading.channels.channels; ++channel) {
          const std::string labels =
              DeviceLabels(reading) + ",channel=\"" + std::to_string(channel) + "\"";
          // Bit n belongs to channel n, and the shift binds before the &: with `on` equal to 2,
          // channel 0 gives 0 and channel 1 gives 1.
          sample("vestral_switch_on", labels, (reading.channels.on >> channel & 1) ? "1" : "0");
          sample("vestral_switch_pin", labels, (reading.channels.pins >> channel & 1) ? "1" : "0");
        }
      }
      family("vestral_switch_valid", "gauge", "Whether a switch was read in the last round.");
      family("vestral_counter_valid", "gauge", "Whether a counter was read in the last round.");
      for (const Reading& reading : round.devices) {
        if (!reading.switches() && !reading.counter()) continue;
        // The status is a label here, so a device has one sample a round, where
        // vestral_temperature_status has one for each possible status.
        sample(reading.switches() ? "vestral_switch_valid" : "vestral_counter_valid",
               DeviceLabels(reading) + ",status=\"" + StatusKey(reading.status) + "\"",
               reading.status == VESDEV_OK ? "1" : "0");
      }
      family("vestral_counter_total", "counter", "The pulses a counter input has counted.");
      for (const Reading& reading : round.devices) {
        // A counter that was not read is left out: a 0 in its place would look to Prometheus like
        // a counter that was reset.
        if (!reading.counter() || reading.status != VESDEV_OK) continue;
        sample("vestral_counter_total", DeviceLabels(reading) + ",input=\"a\"",
               std::to_string(reading.counts[0]));
        sample("vestral_counter_total", DeviceLabels(reading) + ",input=\"b\"",
               std::to_string(reading.counts[1]));
      }
    }
    // From here on the metrics are written after failed rounds too. They are totals of the run,
    // and the failures they count must show while the bus is down.
    family("vestral_rounds_total", "counter", "Rounds on the bus.");
    sample("vestral_rounds_total", "", std::to_string(counts.rounds));
    family("vestral_rounds_failed_total", "counter", "Rounds on the bus that failed.");
    sample("vestral_rounds_failed_total", "", std::to_string(counts.failedRounds));
    family("vestral_bus_errors_total", "counter",
           "Failed bus operations and answers that failed their CRC.");
    sample("vestral_bus_errors_total", "", std::to_string(counts.busErrors));
    family("vestral_resyncs_total", "counter",
           "Communication failures after which the adapter was synchronised again.");
    sample("vestral_resyncs_total", "", std::to_string(counts.resyncs));
    family("vestral_history_write_failures_total", "counter",
           "Rounds that the history could not store.");
    sample("vestral_history_write_failures_total", "", std::to_string(history.failures()));
    family("vestral_history_healthy", "gauge", "Whether the last round went to the history.");
    sample("vestral_history_healthy", "", history.healthy() ? "1" : "0");
    return page;
  }

 private:
  // Starts with a comma because `sample` puts the port label in front. The family is the first
  // byte of the identity.
  static std::string DeviceLabels(const Reading& reading) {
    return ",id=\"" + FormatIdentity(reading.id.data()) + "\",family=\"" + Hex(reading.id[0]) +
           "\"";
  }

  std::string port_;
};

// The latest metrics page, handed from the rounds to the HTTP thread.
struct MetricsShared {
  // Held by the main thread while it replaces `page` and by the HTTP thread while it copies it.
  std::mutex mutex;
  std::string page;
};

// What a server answers: /metrics when `metrics` is set, the page when `site` is.
struct MetricsServerRole {
  // Neither pointer is owned: both targets must outlive the server, whose thread reads them until
  // it has stopped.
  MetricsShared* metrics = nullptr;
  PageSite* site = nullptr;
};

// One listening address: the metrics, the page, or both.
class HttpServer {
 public:
  explicit HttpServer(const MetricsServerRole& role) : role_(role) {}
  // Not copyable: the daemon calls back with this object's address, and a copy would close the
  // same socket and stop the same daemon a second time.
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer() {
    // Stopping the daemon waits for its thread to end, so no request can reach this object after
    // its destructor.
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
    // Still set when Start failed before the daemon took the socket over; after the handover it is
    // -1, so the socket is not closed twice.
    if (socket_ >= 0) ::close(socket_);
  }

  // Listens (the socket is ours, so that a refusal is told with its reason); `where` is the
  // address as bound, with the port that port 0 took. `notAssigned`: it failed for an address
  // that is not the machine's, which may pass with time (DHCP at boot).
  Failure Start(const ListenAddress& listen, std::string& where, bool& notAssigned) {
    notAssigned = false;
    // Serve calls Start again on the same object while the address is not assigned, so the socket
    // of the failed attempt is closed first.
    if (socket_ >= 0) ::close(socket_);
    socket_ = ::socket(listen.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    // Lets a restarted program bind its port again while old connections to it are still in
    // TIME_WAIT.
    if (socket_ >= 0) ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (socket_ >= 0 && listen.v6) {
      ::setsockopt(socket_, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    }
    sockaddr_storage bound = listen.address;
    socklen_t length = listen.length;
    // The chain stops at the first call that fails, so errno belongs to that call. getsockname
    // comes last because port 0 has its real number only once the socket is bound.
    if (socket_ < 0 ||
        ::bind(socket_, reinterpret_cast<const sockaddr*>(&listen.address), listen.length) != 0 ||
        ::listen(socket_, 16) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
      // Saved at once, since the calls that build the message may change errno.
      const int error = errno;
      notAssigned = error == EADDRNOTAVAIL;
      return Fail(kCannotListen,
                  "cannot listen on " + AddressName(listen.address) + ": " + std::strerror(error));
    }
    where = AddressName(bound);
    // Clients that hold a connection and send next to nothing (a byte every few seconds) must
    // not take every connection: each address has a few, and an idle one is closed soon.
    daemon_ = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | (listen.v6 ? MHD_USE_IPv6 : 0), 0, nullptr, nullptr,
        &HttpServer::Answer, this, MHD_OPTION_LISTEN_SOCKET, socket_, MHD_OPTION_CONNECTION_LIMIT,
        kMostConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT, kMostConnectionsPerAddress,
        MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_END);
    if (daemon_ == nullptr) {
      return Fail(kCannotListen, "cannot serve HTTP on " + where);
    }
    // Start must not be called again after this point, as it would replace `daemon_` without
    // stopping it.
    socket_ = -1;  // the daemon's now, and closed with it
    return Success();
  }

 private:
  // libmicrohttpd calls this on the daemon's thread. The unused arguments are the HTTP version,
  // the upload and the per-request state, none of which the answer depends on.
  static MHD_Result Answer(void* self, MHD_Connection* connection, const char* url,
                           const char* method, const char*, const char*, std::size_t*, void**) {
    return static_cast<HttpServer*>(self)->Reply(connection, url, method);
  }

  MHD_Result Reply(MHD_Connection* connection, const char* url, const char* method) {
    // HEAD takes the same path as GET; the library sends the headers with the right length and
    // leaves the body out.
    const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 ||
                     std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    HttpReply reply;
    bool page = false;
    if (!get) {
      reply.status = MHD_HTTP_METHOD_NOT_ALLOWED;
      reply.body = "only GET\n";
    } else if (role_.metrics != nullptr && std::strcmp(url, "/metrics") == 0) {
      reply.type = "text/plain; version=0.0.4; charset=utf-8";
      // The lock ends with this branch, so the main thread waits for one string copy at most and
      // not for a slow client.
      const std::lock_guard<std::mutex> lock(role_.metrics->mutex);
      reply.body = role_.metrics->page;
    } else if (role_.site != nullptr && role_.site->Answer(
                                            url,
                                            [&](const char* name) {
                                              // Gives the site a query argument by name, such as
                                              // `device` in /api/history, or null when the request
                                              // does not have it.
                                              return MHD_lookup_connection_value(
                                                  connection, MHD_GET_ARGUMENT_KIND, name);
                                            },
                                            reply)) {
      page = true;
    } else {
      // Reached also when the site does not know the path. The longer text is for a server of
      // metrics alone, where somebody opening "/" learns the right path.
      reply.status = MHD_HTTP_NOT_FOUND;
      reply.body = role_.metrics != nullptr && role_.site == nullptr
                       ? "not found: the metrics are at /metrics\n"
                       : "not found\n";
    }
    // `reply.data` is sent without a copy and so must stay valid after this function returns.
    // `reply.body` is a local string that is gone by then, so the library copies it.
    MHD_Response* response =
        reply.data != nullptr
            ? MHD_create_response_from_buffer(reply.size, const_cast<unsigned char*>(reply.data),
                                              MHD_RESPMEM_PERSISTENT)
            : MHD_create_response_from_buffer(reply.body.size(), reply.body.data(),
                                              MHD_RESPMEM_MUST_COPY);
    // MHD_NO makes the library close the connection without an answer.
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.type.c_str());
    // HTTP requires a 405 answer to list the methods that are allowed.
    if (reply.status == MHD_HTTP_METHOD_NOT_ALLOWED) {
      MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    }
    // These headers are for what the site answered; the metrics and the error texts go out without
    // them. "no-cache" lets a browser store the page but makes it ask again before using it.
    if (page) {
      MHD_add_response_header(response, "Content-Security-Policy",
                              PageSite::kContentSecurityPolicy);
      MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
      MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
      MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    }
    const MHD_Result queued = MHD_queue_response(connection, reply.status, response);
    // Gives up this function's reference; a queued response keeps its own until it has been sent.
    MHD_destroy_response(response);
    return queued;
  }

  MetricsServerRole role_;
  // Ours between socket() and the start of the daemon, otherwise -1.
  int socket_ = -1;
  MHD_Daemon* daemon_ = nullptr;
};

}  // namespace

// Checks the options without opening anything. The parsed address is thrown away, which is why
// Serve parses again.
bool CheckServe(const Options& options, std::string& error) {
  if (options.metrics.empty() && options.http.empty()) {
    error = "serve needs --metrics [ADDRESS:]PORT or --http [ADDRESS:]PORT, or both";
    return false;
  }
  ListenAddress listen;
  return (options.metrics.empty() ||
          ParseListenAddress("--metrics", options.metrics, listen, error)) &&
         (options.http.empty() || ParseListenAddress("--http", options.http, listen, error));
}

// Loads the bus, prepares the pages, starts listening and then runs the rounds until interrupted.
// The calling thread does the bus work, while each server answers on its own.
Failure Serve(Context& context) {
  const Options& options = context.options;
  ListenAddress metricsAddress;
  ListenAddress pageAddress;
  std::string error;
  if ((!options.metrics.empty() &&
       !ParseListenAddress("--metrics", options.metrics, metricsAddress, error)) ||
      (!options.http.empty() && !ParseListenAddress("--http", options.http, pageAddress, error))) {
    return Fail(kBadArguments, error);
  }
  BusRounds bus(context.library, context.devices, options);
  // Done before any address is opened, so a failure here ends the run with nothing listening.
  Failure failure = bus.Load();
  if (failure.failed()) return failure;

  const double intervalSeconds =
      options.intervalGiven ? options.intervalSeconds : kServiceIntervalSeconds;
  HistoryWriter history(
      !options.history.empty()
          ? options.history
          : DefaultHistoryFile(options.port, options.sim ? std::getenv("VESTRAL_ROOT") : ""),
      options.keepDays);
  // Declared before `servers` on purpose: locals are destroyed in reverse order, so the HTTP
  // threads have stopped before the metrics and the site they read are gone.
  MetricsShared metrics;
  PageSite site(options.port, history.path());
  PageState state(options.port, intervalSeconds, history.path());
  const MetricsPage page(options.port);
  // Requests can arrive before the first round is over. This made-up failed round gives them
  // vestral_up 0 and not an empty page.
  metrics.page =
      page.Render(Round{Fail(kExchangeFailed, "no round yet"), {}, {}, {}}, bus.counts(), history);
  site.Publish(state.Render());

  // One server for both when --metrics and --http name the same address (port 0 is two).
  const bool shared = !options.metrics.empty() && !options.http.empty() &&
                      SameAddress(metricsAddress, pageAddress) && !AnyPort(pageAddress);
  // Held by pointer because the daemon keeps the address of its HttpServer, which must not move
  // when the vector grows.
  std::vector<std::unique_ptr<HttpServer>> servers;
  // Brings one server up, waiting as long as its address is not assigned, and announces it. It
  // returns kInterrupted when stopped during that wait.
  const auto start = [&](const ListenAddress& listen, MetricsServerRole role,
                         const char* path) -> Failure {
    servers.push_back(std::make_unique<HttpServer>(role));
    std::string where;
    // An address that is not the machine's yet is tried again (after 1 s, 2 s, ... up to 60 s)
    // until it is.
    for (auto backOff = std::chrono::seconds(1);;
         backOff = std::min(backOff * 2, kLongestBackOff)) {
      bool notAssigned = false;
      Failure started = servers.back()->Start(listen, where, notAssigned);
      // Either it listens or it failed for a reason that waiting is not expected to cure, such as
      // a port in use.
      if (!notAssigned) {
        if (started.failed()) return started;
        break;
      }
      Output::Note(TimeStamp(false) + "  " + started.text +
                   " (the address is not this machine's, not yet); trying again in " +
                   std::to_string(backOff.count()) + " s");
      if (!WaitUnlessInterrupted(backOff)) return Fail(kInterrupted, "interrupted");
    }
    // `where` comes from the bound socket, so with port 0 the URL shows the port actually taken.
    const std::string url = "http://" + where + path;
    const bool metricsHere = role.metrics != nullptr;
    const std::string what = role.site == nullptr ? "the metrics"
                             : metricsHere        ? "the page and the metrics (/metrics)"
                                                  : "the page";
    context.out.Print("serving " + what + " of " + PortName(options.port) + " at " + url + "\n",
                      Json::Object()
                          .Add("event", Json::String("listening"))
                          .Add("serves", Json::String(role.site == nullptr ? "metrics"
                                                      : metricsHere        ? "page and metrics"
                                                                           : "page"))
                          .Add("url", Json::String(url)));
    return Success();
  };
  if (shared) {
    failure = start(pageAddress, {&metrics, &site}, "/");
  } else {
    // `start` returns once the address is listening, so while the metrics address is waited for,
    // the page is not served yet.
    if (!options.metrics.empty()) failure = start(metricsAddress, {&metrics, nullptr}, "/metrics");
    if (!failure.failed() && !options.http.empty()) {
      failure = start(pageAddress, {nullptr, &site}, "/");
    }
  }
  if (failure.code == kInterrupted) return Success();  // stopped while it waited for an address
  if (failure.failed()) return failure;

  // Fractions of a millisecond are cut off: 2.5 s becomes 2500 ms, and anything under 1 ms becomes
  // 0.
  const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(intervalSeconds));
  // The history error last reported, empty while writing works. Comparing against it keeps a
  // lasting failure from being noted again each round.
  std::string historyError;
  RoundNotes notes(options.port, options.verbose);
  for (bool first = true; !Interrupted(); first = false) {
    const Round round = bus.Next();
    LogFollower::ShowNew();
    // An interrupted round is incomplete, so it reaches neither the history nor the pages.
    if (round.failure.code == kInterrupted) break;
    // Failing at once shows a wrong port or a missing adapter at the start. Later failures go on
    // through the loop as rounds with vestral_up 0.
    if (round.failure.failed() && first) return round.failure;
    notes.Take(round);
    // Taken once, so that the history and the page give the same round the same time.
    const std::int64_t now = NowMs();
    // Stored before the pages are rendered, because both report the history's health and failure
    // count, which must include this round.
    history.Store(now, options.port, round);
    // A write that fails is said once, and again when it fails otherwise or works again.
    if (history.error() != historyError) {
      Output::Note(TimeStamp(false) + "  " +
                   (history.healthy() ? "history: writing " + history.path() + " again"
                                      : "history: " + history.error()));
      historyError = history.error();
    }
    {
      // Rendered before the lock is taken, so the HTTP thread is held up for a move of the string
      // and not for the rendering.
      std::string rendered = page.Render(round, bus.counts(), history);
      const std::lock_guard<std::mutex> lock(metrics.mutex);
      metrics.page = std::move(rendered);
    }
    state.Update(now, round, bus.counts(), history.healthy(), history.failures(), history.error());
    site.Publish(state.Render());
    history.Tidy();
    // The interval counts from the end of the round's work: with 10 s and a round of 2 s, rounds
    // start 12 s apart.
    if (!WaitUnlessInterrupted(interval)) break;
  }
  // An interrupt is the normal way to end, hence success. Leaving the function destroys the
  // servers, which stops their threads and closes their ports.
  return Success();
}

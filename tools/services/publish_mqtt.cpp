// publish: the bus's devices and temperatures on an MQTT broker (libmosquitto), round after
// round. Every message is sent with QoS 1; a reading is reported as sent only once the broker
// has acknowledged it. State is retained, so that a subscriber that comes later sees it; all the
// retained messages are sent again on every connection, for a broker that lost them when it
// restarted. One thread: the rounds on the bus and the network loop take turns.
#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "log_follower.h"
#include "platform/system.h"
#include "services/broker_tls.h"
#include "services/name_lookup.h"
#include "services/readings.h"
#include "services/round_notes.h"
#include "services/services.h"
#include "services/switch_entities.h"

const char kPublishHelp[] =
    "Reads the bus every --interval seconds (default 10): searches it, converts and reads the\n"
    "temperature sensors, reads the switches and counters, and publishes to the MQTT broker at\n"
    "HOST (port 1883, or 8883 with --cafile), with QoS 1, under the topic prefix P (--topic;\n"
    "default vestral/HOSTNAME/COMN):\n"
    "  P/ID            each device's state, retained: {\"id\": ..., \"family\": ..., \"rom\": "
    "...,\n"
    "                  \"model\": ..., \"present\": true, \"temperature\": 21.5, \"status\": "
    "\"ok\",\n"
    "                  \"resolution\": 12, \"power\": \"supply\", \"time\": ...} (temperature, "
    "status,\n"
    "                  resolution and power for temperature sensors; temperature null when there\n"
    "                  is no good reading, resolution and power null while not known; present\n"
    "                  false once it has departed); after a round that failed, \"error\" says "
    "why,\n"
    "                  and a sensor's status is \"shorted\" or \"unavailable\"\n"
    "  P/events        {\"event\": \"arrived\" or \"departed\", \"id\": ..., \"time\": ...}; at "
    "the start,\n"
    "                  against the states the broker kept: a device they had present has not\n"
    "                  arrived, and one they had that is gone has departed\n"
    "  P/bus           the last round, retained: {\"available\": true, \"status\": \"ok\",\n"
    "                  \"error\": null, \"time\": ...}; after a round that failed, available\n"
    "                  false, status \"shorted\" or \"failed\", and error the failure's line\n"
    "  P/availability  \"online\", retained; \"offline\" when publish ends, and from the broker\n"
    "                  (the last will) when it dies or loses the connection\n"
    "  D/sensor/vestral_ROM/config  a discovery config for each temperature sensor, retained,\n"
    "                  under the prefix D (--discovery-prefix; default homeassistant), so that\n"
    "                  Home Assistant shows it with no configuration, with its status,\n"
    "                  resolution and power as attributes; it is unavailable while publish is not\n"
    "                  running or its last round failed, and its reading expires when no round\n"
    "                  renews it for an interval and a round\n"
    "Switches (families 3A, 29) and counters (1D): a switch's state has \"channels\": "
    "[{\"channel\":\n"
    "0, \"on\": true, \"pin\": 0, \"activity\": null}, ...], a counter's \"counters\": {\"a\": 5,\n"
    "\"b\": 7}, both with \"status\". Each channel is a Home Assistant switch\n"
    "(D/switch/vestral_ROM_N/config) with the command topic P/ID/N/set, each\n"
    "counter input a sensor with state_class total_increasing (D/sensor/vestral_ROM_a/config,\n"
    "_b). publish subscribes to those command topics alone: a command\n"
    "ON or OFF switches the channel, is read back, and the state that the switch read back is\n"
    "published. A command that is not ON or OFF, one that the broker kept (retained), or one\n"
    "for a switch that the last round did not find is refused with a line on standard error,\n"
    "and does not reach the bus.\n"
    "A lost broker is connected again (after 1 s, 2 s, ... up to 60 s); the latest state is sent\n"
    "then. Its name is looked up beside the rounds, and given up after 10 s without an answer.\n"
    "A line is printed for each message once the broker has taken it, when it differs from the\n"
    "last of its topic (every one with --verbose). Ctrl-C or SIGTERM ends it (exit status 0).\n"
    "A broker that refuses the username and password (or the TLS handshake, at the first\n"
    "connection) ends it with exit status 10; one whose certificate is not valid yet by this\n"
    "machine's clock (not set yet) is tried again, as a lost one, until the clock passes it.\n"
    "With --json: one object a line for each message taken, {\"time\": ..., \"event\": \"sent\",\n"
    "\"topic\": ..., \"id\": ..., ...}.\n";

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kKeepAliveSeconds = 30;
// A broker that takes the connection but does not answer it in this time is given up, as one
// that refused it: the connection is made again after the back-off.
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// A lookup of the broker's name that has no answer in this time is given up for this attempt.
constexpr auto kLookupTimeout = std::chrono::seconds(10);
constexpr auto kFirstBackOff = std::chrono::seconds(1);
constexpr auto kLongestBackOff = std::chrono::seconds(60);
constexpr std::size_t kMostEventsKept = 1000;
// What a round takes at most beyond the wait for the port: a search, the longest conversion,
// the reads, with room to spare. A reading not renewed in an interval and that expires.
constexpr double kLongestRoundSeconds = 10;

struct Broker {
  std::string host;
  int port = 0;
  std::string Name() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  }
};

bool ParseBroker(const std::string& text, bool tls, Broker& broker, std::string& error) {
  std::string host = text;
  std::string port;
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string::npos || (close + 1 < host.size() && host[close + 1] != ':')) {
      error = "--mqtt needs HOST[:PORT] with an IPv6 address in brackets, not \"" + text + "\"";
      return false;
    }
    if (close + 1 < host.size()) port = host.substr(close + 2);
    host = host.substr(1, close - 1);
  } else if (const std::size_t colon = host.find(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host.erase(colon);
  }
  if (host.empty() || host.find_first_of(" \t/") != std::string::npos) {
    error = "--mqtt needs HOST[:PORT], not \"" + text + "\"";
    return false;
  }
  broker.host = host;
  broker.port = tls ? 8883 : 1883;
  if (port.empty() && text.back() != ':') return true;
  char* end = nullptr;
  const long number = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || port.size() > 5 || *end != '\0' || number < 1 || number > 65535) {
    error = "--mqtt needs a port from 1 to 65535, not \"" + port + "\"";
    return false;
  }
  broker.port = static_cast<int>(number);
  return true;
}

struct Credentials {
  std::string username;
  std::string password;
  bool given = false;
};

// From --credentials FILE, else from the environment: never from the command line, where every
// user of the machine sees it.
bool ReadCredentials(const Options& options, Credentials& credentials, std::string& error) {
  credentials = {};
  if (!options.credentials.empty()) {
    std::ifstream file(options.credentials);
    if (!file) {
      error = "cannot read --credentials " + options.credentials + ": " + std::strerror(errno);
      return false;
    }
    std::getline(file, credentials.username);
    std::getline(file, credentials.password);
    for (std::string* line : {&credentials.username, &credentials.password}) {
      if (!line->empty() && line->back() == '\r') line->pop_back();
    }
    // An empty file is a broker that takes clients without a username (the service's unit
    // hands over an empty one when the machine has none for it).
    if (credentials.username.empty() && credentials.password.empty() && file.peek() == EOF) {
      return true;
    }
    if (credentials.username.empty()) {
      error = "--credentials " + options.credentials +
              " holds no username (the first line is the username, the second the password)";
      return false;
    }
    credentials.given = true;
    return true;
  }
  const char* username = std::getenv("VESTRAL_MQTT_USERNAME");
  const char* password = std::getenv("VESTRAL_MQTT_PASSWORD");
  if (password != nullptr && (username == nullptr || *username == '\0')) {
    error = "VESTRAL_MQTT_PASSWORD is set without VESTRAL_MQTT_USERNAME";
    return false;
  }
  if (username == nullptr || *username == '\0') return true;
  credentials.username = username;
  credentials.password = password != nullptr ? password : "";
  credentials.given = true;
  return true;
}

// The host's name as a topic level: what a topic filter would take for a wildcard goes.
std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  std::string text = name;
  for (char& c : text) {
    if (c == '/' || c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20) c = '_';
  }
  return text;
}

std::string TopicPrefix(const Options& options) {
  if (!options.topic.empty()) return options.topic;
  return "vestral/" + HostName() + "/" + PortName(options.port);
}

std::string RomText(const Id& id, bool lower) {
  std::string text = HexBytes(std::vector<std::uint8_t>(id.begin(), id.end()), "");
  if (lower) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

std::string UniqueId(const Id& id) { return "vestral_" + RomText(id, true); }

// One message as it is kept until the broker takes it. `report` is the line printed then (none
// for the messages that are not readings).
struct Message {
  std::string topic;
  std::string payload;
  bool retain = false;
  std::string report;
  Json reportJson = Json::Object();
  // An arrival of the first round: dropped when the broker's kept state had the device present.
  bool firstArrival = false;
  Id device{};
};

class Publisher {
 public:
  Publisher(const Options& options, const Output& out, const Broker& broker,
            const Credentials& credentials)
      : options_(options),
        out_(out),
        broker_(broker),
        credentials_(credentials),
        prefix_(TopicPrefix(options)) {}
  ~Publisher() {
    if (client_ != nullptr) mosquitto_destroy(client_);
  }
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  Failure Start();
  // What a round found, to be sent.
  void Take(const Round& round);
  // A round that failed: the bus unavailable, and why in each device's state.
  void TakeFailure(const Failure& failure);
  // Sends what waits, keeps the connection (and makes it again) until `until`, or until
  // interrupted. A failure is one that ends the run.
  Failure Run(Clock::time_point until);
  // Says "offline" and waits a little for the broker to take it, then disconnects.
  void Stop();

  // A command that came on a command topic, for the switch's channel `channel`; false when
  // none is waiting. One that is refused is said and dropped here.
  bool NextCommand(Id& id, int& channel, bool& on);
  // A switch as a command left it: its state (what it read back), and a line that says it.
  void TakeSwitched(const Reading& reading, int channel, bool on, const Failure& failure);

 private:
  static void OnConnect(mosquitto*, void* self, int code) {
    static_cast<Publisher*>(self)->Connected(code);
  }
  static void OnDisconnect(mosquitto*, void* self, int code) {
    static_cast<Publisher*>(self)->dropped_ = true;
    static_cast<Publisher*>(self)->dropCode_ = code;
  }
  static void OnPublish(mosquitto*, void* self, int mid) {
    static_cast<Publisher*>(self)->Acknowledged(mid);
  }
  static void OnSubscribe(mosquitto*, void* self, int mid, int, const int*) {
    static_cast<Publisher*>(self)->Subscribed(mid);
  }
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
    if (message == nullptr || message->topic == nullptr) return;
    if (static_cast<Publisher*>(self)->KeptState(*message)) return;
    static_cast<Publisher*>(self)->commands_.push_back(
        {message->topic,
         std::string(
             static_cast<const char*>(message->payload),
             message->payload != nullptr ? static_cast<std::size_t>(message->payloadlen) : 0),
         message->retain});
  }
  static void OnLog(mosquitto*, void* self, int level, const char* text) {
    if (level == MOSQ_LOG_ERR && text != nullptr) static_cast<Publisher*>(self)->lastError_ = text;
  }

  enum class State { kDown, kLookingUp, kConnecting, kUp };
  // What the broker kept from an earlier run: asked for once, at the first connection, so that
  // a restart does not announce every device again as arrived.
  enum class Earlier { kNotAsked, kAsked, kKnown };

  Failure MakeClient();
  void Connected(int code);
  Failure Refused() const;
  Failure TlsRefused() const;
  // Why the connection failed, in words: the certificate check's when it failed.
  std::string Cause(const std::string& library) const;
  void Acknowledged(int mid);
  void Lost(const std::string& why);
  void Attempt();
  void Connect(const std::string& address);
  // The lookup of the broker's name: connects once it has an answer, or gives it up.
  void LookedUp();
  void SendWaiting();
  bool Send(const Message& message);
  void Keep(Message message);
  void KeepEvent(const Id& id, const char* what, const char* sign, bool firstArrival);
  void KeepDeparture(const Id& id, bool sensor);
  // Asks for the states the broker kept; true while their answer is awaited.
  bool AwaitEarlier();
  void Subscribed(int mid);
  // Takes a message of the subscription to the kept states; false for any other message.
  bool KeptState(const mosquitto_message& message);
  // The earlier states known: the first round's arrivals of devices they had present are
  // dropped, and their devices that the first round did not find have departed.
  void TakeEarlier();
  // `why`: the failure of the round, when it failed.
  std::string DeviceState(const Reading& reading, const Failure* why = nullptr) const;
  void KeepBusState(const Failure* why);
  std::string Discovery(const Reading& reading) const;
  // The availability of an entity: publish's, the bus's, and `present` (or `whenPresent`) in
  // the device's state.
  Json Availability(const std::string& state, const char* whenPresent = "value_json.present") const;
  // The switch's and counter's discovery configs, and a switch's command topics subscribed.
  void KeepEntities(const Reading& reading);
  void Subscribe(const std::string& topic);
  void Note(const std::string& text) const { Output::Note(TimeStamp(false) + "  " + text); }
  // How long a reading holds: the interval and the longest round, rounded up.
  long long ExpireAfterSeconds() const {
    const double interval =
        options_.intervalGiven ? options_.intervalSeconds : kServiceIntervalSeconds;
    return static_cast<long long>(
        std::ceil(interval + options_.waitSeconds + kLongestRoundSeconds));
  }

  const Options& options_;
  const Output& out_;
  Broker broker_;
  Credentials credentials_;
  std::string prefix_;
  BrokerTls tls_;
  NameLookup lookup_;
  Clock::time_point lookupStarted_;
  unsigned attempts_ = 0;  // since the last connection: which of the name's addresses is next
  mosquitto* client_ = nullptr;

  State state_ = State::kDown;
  bool everConnected_ = false;
  bool justConnected_ = false;
  bool dropped_ = false;
  int dropCode_ = 0;  // why, as the library tells it
  int refusal_ = 0;   // the broker's refusal of the connection, when it refused
  bool tlsFailed_ = false;
  bool attempted_ = false;  // the client has tried a connection: the next one gets a new client
  std::string lastError_;
  Clock::time_point nextAttempt_;
  Clock::time_point connectStarted_;
  Clock::duration backOff_ = kFirstBackOff;

  std::map<std::string, Message> retained_;     // the latest of each retained topic
  std::set<std::string> unsent_;                // retained topics whose latest the broker lacks
  std::deque<Message> events_;                  // not retained: each sent once
  std::map<int, Message> inFlight_;             // sent, not yet acknowledged, by message id
  std::set<std::string> retainedInFlight_;      // retained topics with a message in inFlight_
  std::vector<Reading> present_;                // the devices of the last round that did not fail
  std::map<std::string, std::string> printed_;  // the last line printed of each topic
  bool tookRound_ = false;
  Earlier earlier_ = Earlier::kNotAsked;
  int earlierMid_ = 0;  // the subscription whose acknowledgement ends the kept states
  Clock::time_point earlierAsked_;
  std::map<Id, bool> earlierPresent_;  // the devices kept present, and whether sensors
  struct Command {
    std::string topic;
    std::string payload;
    bool retained;
  };
  std::deque<Command> commands_;  // come in, not yet carried out
  // The command topics subscribed to (again on every connection): the switch and channel of
  // each.
  std::map<std::string, std::pair<Id, int>> commandTopics_;
};

// A result of libmosquitto in words; `error` is errno after it. Not all of its codes have words
// of the library's own ("Unknown error." for a broker that stopped answering).
std::string LibraryWords(int result, int error) {
  switch (result) {
    case MOSQ_ERR_SUCCESS:
      return "the broker closed the connection";
    case MOSQ_ERR_ERRNO:
      return error != 0 ? std::strerror(error) : "the connection was closed";
    case MOSQ_ERR_KEEPALIVE:
      return "the broker did not answer within the keep-alive time of " +
             std::to_string(kKeepAliveSeconds) + " s";
    case MOSQ_ERR_CONN_LOST:
      return "the connection was closed";
    case MOSQ_ERR_TIMEOUT:
      return "the broker did not answer in time";
    default:
      break;
  }
  const std::string words = mosquitto_strerror(result);
  if (words.rfind("Unknown", 0) == 0) return "libmosquitto error " + std::to_string(result);
  return words;
}

// Whether a device's state as published is a sensor's (it has a temperature, null or not).
bool IsSensorState(const std::string& payload) {
  const nlohmann::json state = nlohmann::json::parse(payload, nullptr, false);
  return state.is_object() && state.contains("temperature");
}

// The failure's line without the tool's name: "the bus on COM1 is shorted (ZNTouchReset: ...)".
std::string Why(const Failure& failure) { return FailureLine(failure).substr(9); }

Failure Publisher::Start() {
  const std::string availability = prefix_ + "/availability";
  Keep({availability, "online", true, {}, Json::Object()});
  if (std::string error;
      !options_.cafile.empty() && !tls_.Load(options_.cafile, broker_.host, error)) {
    return Fail(kBadArguments, error);
  }
  const Failure made = MakeClient();
  if (made.failed()) return made;
  Attempt();
  return Success();
}

// A client of its own for each connection: what an earlier one still queued is gone with it,
// so that no stale state goes out after a newer one when the broker is back.
Failure Publisher::MakeClient() {
  if (client_ != nullptr) mosquitto_destroy(client_);
  client_ =
      mosquitto_new(options_.clientId.empty() ? nullptr : options_.clientId.c_str(), true, this);
  if (client_ == nullptr) return Fail(kUnusable, "cannot make an MQTT client");
  mosquitto_connect_callback_set(client_, OnConnect);
  mosquitto_disconnect_callback_set(client_, OnDisconnect);
  mosquitto_publish_callback_set(client_, OnPublish);
  mosquitto_subscribe_callback_set(client_, OnSubscribe);
  mosquitto_message_callback_set(client_, OnMessage);
  mosquitto_log_callback_set(client_, OnLog);
  const std::string availability = prefix_ + "/availability";
  if (mosquitto_will_set(client_, availability.c_str(), 7, "offline", 1, true) !=
      MOSQ_ERR_SUCCESS) {
    return Fail(kBadArguments, "the topic prefix \"" + prefix_ + "\" is not a topic to publish to");
  }
  if (credentials_.given &&
      mosquitto_username_pw_set(client_, credentials_.username.c_str(),
                                credentials_.password.c_str()) != MOSQ_ERR_SUCCESS) {
    return Fail(kBadArguments, "the username or password is not one MQTT can carry");
  }
  // TLS with the context of our own, which checks the certificate and its name itself.
  if (tls_.context() != nullptr) {
    int result = mosquitto_int_option(client_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    if (result == MOSQ_ERR_SUCCESS) {
      result = mosquitto_void_option(client_, MOSQ_OPT_SSL_CTX, tls_.context());
    }
    if (result != MOSQ_ERR_SUCCESS) {
      return Fail(kUnusable, std::string("cannot use TLS: ") + mosquitto_strerror(result));
    }
  }
  return Success();
}

void Publisher::Attempt() {
  lastError_.clear();
  dropped_ = false;
  dropCode_ = 0;
  tlsFailed_ = false;
  tls_.ForgetCheck();
  if (client_ == nullptr || attempted_) {
    if (const Failure made = MakeClient(); made.failed()) {
      Lost(made.text);
      return;
    }
  }
  if (NameLookup::IsAddress(broker_.host)) {
    Connect(broker_.host);
    return;
  }
  lookup_.Start(broker_.host);
  lookupStarted_ = Clock::now();
  state_ = State::kLookingUp;
}

void Publisher::LookedUp() {
  std::vector<std::string> addresses;
  std::string error;
  if (lookup_.Done(addresses, error)) {
    lookup_.Abandon();
    if (!error.empty()) {
      Lost("cannot look up the broker's name " + broker_.host + " (" + error + ")");
      return;
    }
    // A broker whose first address does not answer is tried at the next one the next time.
    Connect(addresses[attempts_++ % addresses.size()]);
    return;
  }
  if (Clock::now() - lookupStarted_ >= kLookupTimeout) {
    lookup_.Abandon();
    Lost("the broker's name " + broker_.host + " did not resolve within " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kLookupTimeout).count()) +
         " s (the resolver does not answer)");
  }
}

void Publisher::Connect(const std::string& address) {
  attempted_ = true;
  // Without waiting for the connection: the loop sees it made (or not), so that a broker
  // that does not answer holds up neither the rounds nor Ctrl-C.
  const int result =
      mosquitto_connect_async(client_, address.c_str(), broker_.port, kKeepAliveSeconds);
  const int error = errno;
  if (result == MOSQ_ERR_SUCCESS) {
    state_ = State::kConnecting;  // the broker's answer comes in the loop
    connectStarted_ = Clock::now();
    return;
  }
  if (result == MOSQ_ERR_TLS) tlsFailed_ = true;
  Lost("cannot connect to the broker at " + broker_.Name() + " (" +
       Cause(LibraryWords(result, error)) + ")");
}

void Publisher::Lost(const std::string& why) {
  state_ = State::kDown;
  if (earlier_ == Earlier::kAsked) {
    earlier_ = Earlier::kNotAsked;  // asked again on the next connection
    earlierPresent_.clear();
  }
  dropped_ = false;
  // What the broker has not acknowledged may not have reached it: the latest state goes again
  // on the next connection, the events go again in their order.
  for (auto entry = inFlight_.rbegin(); entry != inFlight_.rend(); ++entry) {
    if (entry->second.retain) {
      unsent_.insert(entry->second.topic);
    } else {
      events_.push_front(std::move(entry->second));
    }
  }
  inFlight_.clear();
  retainedInFlight_.clear();
  nextAttempt_ = Clock::now() + backOff_;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(backOff_).count();
  Note(why + "; trying again in " + std::to_string(seconds) + " s");
  backOff_ = std::min<Clock::duration>(backOff_ * 2, kLongestBackOff);
}

void Publisher::Connected(int code) {
  if (code != 0) {
    refusal_ = code;
    return;
  }
  state_ = State::kUp;
  everConnected_ = true;
  justConnected_ = true;
  attempts_ = 0;
  backOff_ = kFirstBackOff;
}

void Publisher::Acknowledged(int mid) {
  const auto entry = inFlight_.find(mid);
  if (entry == inFlight_.end()) return;
  const Message& message = entry->second;
  // A line for what changed since the last line of its topic; every one with --verbose.
  const auto last = printed_.find(message.topic);
  const bool changed = last == printed_.end() || last->second != message.report;
  if (!message.report.empty() && (changed || options_.verbose)) {
    printed_[message.topic] = message.report;
    Json line = Json::Object()
                    .Add("time", Json::String(TimeStamp(true)))
                    .Add("event", Json::String("sent"))
                    .Add("topic", Json::String(message.topic));
    Json copy = message.reportJson;
    line.Add("message", std::move(copy));
    out_.Print(TimeStamp(false) + "  sent " + message.report + "\n", line);
  }
  if (message.retain) retainedInFlight_.erase(message.topic);
  inFlight_.erase(entry);
}

bool Publisher::Send(const Message& message) {
  int mid = 0;
  const int result = mosquitto_publish(client_, &mid, message.topic.c_str(),
                                       static_cast<int>(message.payload.size()),
                                       message.payload.data(), 1, message.retain);
  if (result != MOSQ_ERR_SUCCESS) return false;
  inFlight_[mid] = message;
  if (message.retain) retainedInFlight_.insert(message.topic);
  return true;
}

// The broker sends the retained messages of a subscription after its acknowledgement and before
// it answers the next packet: once the second subscription is acknowledged, all the kept states
// of the first are in.
bool Publisher::AwaitEarlier() {
  constexpr auto kLongestWait = std::chrono::seconds(5);
  if (earlier_ == Earlier::kNotAsked) {
    int first = 0;
    int second = 0;
    const std::string states = prefix_ + "/+";
    const std::string availability = prefix_ + "/availability";
    if (mosquitto_subscribe(client_, &first, states.c_str(), 1) != MOSQ_ERR_SUCCESS ||
        mosquitto_subscribe(client_, &second, availability.c_str(), 1) != MOSQ_ERR_SUCCESS) {
      earlier_ = Earlier::kKnown;  // not to be had: every device is new
      return false;
    }
    earlierMid_ = second;
    earlier_ = Earlier::kAsked;
    earlierAsked_ = Clock::now();
    return true;
  }
  if (earlier_ == Earlier::kAsked && Clock::now() - earlierAsked_ >= kLongestWait) {
    Note(
        "the broker did not answer the subscription to the kept states within 5 s: every "
        "device is taken as new");
    Subscribed(earlierMid_);
  }
  return earlier_ == Earlier::kAsked;
}

void Publisher::Subscribed(int mid) {
  if (earlier_ != Earlier::kAsked || mid != earlierMid_) return;
  earlier_ = Earlier::kKnown;
  mosquitto_unsubscribe(client_, nullptr, (prefix_ + "/+").c_str());
  mosquitto_unsubscribe(client_, nullptr, (prefix_ + "/availability").c_str());
  TakeEarlier();
}

bool Publisher::KeptState(const mosquitto_message& message) {
  if (earlier_ != Earlier::kAsked) return false;
  const std::string topic = message.topic;
  const std::string head = prefix_ + "/";
  if (topic.rfind(head, 0) != 0 || topic.find('/', head.size()) != std::string::npos) {
    return false;  // deeper: a command topic's
  }
  if (!message.retain || message.payloadlen <= 0) return true;
  const nlohmann::json state = nlohmann::json::parse(
      static_cast<const char*>(message.payload),
      static_cast<const char*>(message.payload) + message.payloadlen, nullptr, false);
  // What the broker holds is anyone's: anything but a present device's state is passed over.
  const nlohmann::json present =
      state.is_object() ? state.value("present", nlohmann::json()) : nullptr;
  const nlohmann::json romValue =
      state.is_object() ? state.value("rom", nlohmann::json()) : nullptr;
  if (!present.is_boolean() || !present.get<bool>() || !romValue.is_string()) return true;
  const std::string rom = romValue.get<std::string>();
  Id id{};
  if (rom.size() != 2 * id.size()) return true;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char* end = nullptr;
    const std::string byte = rom.substr(2 * i, 2);
    id[i] = static_cast<std::uint8_t>(std::strtoul(byte.c_str(), &end, 16));
    if (*end != '\0') return true;
  }
  // Only the state of its own topic counts.
  if (head + FormatIdentity(id.data()) != topic) return true;
  earlierPresent_[id] = state.contains("temperature");
  return true;
}

void Publisher::TakeEarlier() {
  for (auto event = events_.begin(); event != events_.end();) {
    if (event->firstArrival && earlierPresent_.count(event->device) != 0) {
      event = events_.erase(event);
    } else {
      ++event;
    }
  }
  // A device the broker has present that this run has not published: it departed while
  // nothing published.
  for (const auto& [id, sensor] : earlierPresent_) {
    if (tookRound_ && retained_.count(prefix_ + "/" + FormatIdentity(id.data())) == 0) {
      KeepDeparture(id, sensor);
    }
  }
  earlierPresent_.clear();
}

void Publisher::SendWaiting() {
  if (justConnected_) {
    justConnected_ = false;
    Note("connected to the broker at " + broker_.Name());
    // A broker that restarted may have lost every retained message.
    for (const auto& entry : retained_) unsent_.insert(entry.first);
    // A new connection has no subscriptions (a clean session).
    for (const auto& entry : commandTopics_) Subscribe(entry.first);
  }
  if (AwaitEarlier()) return;
  // The availability and the bus's first, the discovery configs before the states they
  // describe, a round's arrivals and departures before its states.
  const auto head = [&](const std::string& topic) {
    return topic == prefix_ + "/availability" || topic == prefix_ + "/bus" ||
           topic.rfind(options_.discoveryPrefix + "/", 0) == 0;
  };
  for (const bool first : {true, false}) {
    for (auto topic = unsent_.begin(); topic != unsent_.end();) {
      // One message of a topic in flight at a time: a broker that takes nothing for a while
      // holds up one state per topic, not one per round.
      if (head(*topic) != first || retainedInFlight_.count(*topic) != 0) {
        ++topic;
        continue;
      }
      if (!Send(retained_[*topic])) return;
      topic = unsent_.erase(topic);
    }
    while (first && !events_.empty()) {
      if (!Send(events_.front())) return;
      events_.pop_front();
    }
  }
}

void Publisher::Keep(Message message) {
  if (message.retain) {
    unsent_.insert(message.topic);
    retained_[message.topic] = std::move(message);
    return;
  }
  if (events_.size() >= kMostEventsKept) events_.pop_front();
  events_.push_back(std::move(message));
}

std::string Publisher::DeviceState(const Reading& reading, const Failure* why) const {
  Json state = IdentityJson(reading.id.data());
  if (!reading.model.empty()) state.Add("model", Json::String(reading.model));
  state.Add("present", Json::Bool(true));
  if (reading.sensor()) {
    const bool valid = why == nullptr && reading.valid();
    const std::string status = why == nullptr             ? StatusKey(reading.status)
                               : why->code == kBusShorted ? "shorted"
                                                          : "unavailable";
    state.Add("temperature", valid ? Json::Raw(Decimal(reading.celsius)) : Json::Null())
        .Add("status", Json::String(status))
        .Add("resolution", reading.resolution > 0 ? Json::Number(reading.resolution) : Json::Null())
        .Add("power", reading.power == VESDEV_POWER_BUS      ? Json::String("bus")
                      : reading.power == VESDEV_POWER_SUPPLY ? Json::String("supply")
                                                             : Json::Null());
  }
  if ((reading.switches() || reading.counter()) && why == nullptr) {
    AddSwitchOrCounterState(reading, state);
  } else if (reading.switches() || reading.counter()) {
    state.Add(reading.switches() ? "channels" : "counters", Json::Null())
        .Add("status", Json::String(why->code == kBusShorted ? "shorted" : "unavailable"));
  }
  if (why != nullptr) state.Add("error", Json::String(Why(*why)));
  state.Add("time", Json::String(TimeStamp(true)));
  return state.Text();
}

Json Publisher::Availability(const std::string& state, const char* whenPresent) const {
  Json availability = Json::Array();
  availability.Push(Json::Object().Add("topic", Json::String(prefix_ + "/availability")));
  availability.Push(
      Json::Object()
          .Add("topic", Json::String(prefix_ + "/bus"))
          .Add("value_template",
               Json::String("{{ 'online' if value_json.available else 'offline' }}")));
  availability.Push(Json::Object()
                        .Add("topic", Json::String(state))
                        .Add("value_template", Json::String(std::string("{{ 'online' if ") +
                                                            whenPresent + " else 'offline' }}")));
  return availability;
}

void Publisher::Subscribe(const std::string& topic) {
  if (state_ != State::kUp) return;  // on the connection, with the others
  if (mosquitto_subscribe(client_, nullptr, topic.c_str(), 1) != MOSQ_ERR_SUCCESS) {
    Note("cannot subscribe to " + topic);
  }
}

void Publisher::KeepEntities(const Reading& reading) {
  // A switch or counter that was not read has no state to show: unavailable, not off or 0.
  const EntityCommon common{prefix_,
                            Availability(prefix_ + "/" + FormatIdentity(reading.id.data()),
                                         "value_json.present and value_json.status == 'ok'"),
                            ExpireAfterSeconds()};
  if (reading.counter()) {
    for (int input = 0; input < 2; ++input) {
      const std::string config = CounterConfigTopic(options_.discoveryPrefix, reading.id, input);
      if (retained_.find(config) == retained_.end()) {
        Keep({config, CounterConfig(common, reading, input), true, {}, Json::Object()});
      }
    }
    return;
  }
  // The channels are known once the switch has been read.
  if (!reading.switches() || reading.status != VESDEV_OK) return;
  for (int channel = 0; channel < reading.channels.channels; ++channel) {
    const std::string config = SwitchConfigTopic(options_.discoveryPrefix, reading.id, channel);
    if (retained_.find(config) == retained_.end()) {
      Keep({config, SwitchConfig(common, reading, channel), true, {}, Json::Object()});
    }
    const std::string command = CommandTopic(prefix_, reading.id, channel);
    if (commandTopics_.emplace(command, std::make_pair(reading.id, channel)).second) {
      Subscribe(command);
    }
  }
}

bool Publisher::NextCommand(Id& id, int& channel, bool& on) {
  while (!commands_.empty()) {
    const Command command = commands_.front();
    commands_.pop_front();
    const auto known = commandTopics_.find(command.topic);
    std::string why;
    if (known == commandTopics_.end()) {
      why = "it is not a command topic of publish";
    } else if (command.retained) {
      why = "the broker kept it (retained): a command is carried out only as it is sent";
    } else if (!ParseSwitchCommand(command.payload, on, why)) {
    } else if (std::none_of(present_.begin(), present_.end(), [&](const Reading& reading) {
                 return reading.id == known->second.first;
               })) {
      why = FormatIdentity(known->second.first.data()) + " was not on the bus in the last round";
    } else {
      id = known->second.first;
      channel = known->second.second;
      return true;
    }
    Note("refused the command on " + command.topic + ": " + why);
  }
  return false;
}

void Publisher::TakeSwitched(const Reading& reading, int channel, bool on, const Failure& failure) {
  const std::string id = FormatIdentity(reading.id.data());
  const std::string what =
      "channel " + std::to_string(channel) + " of " + id + " " + (on ? "on" : "off");
  if (failure.failed()) {
    Note("the command to switch " + what + " failed: " + Why(failure));
    return;
  }
  if (reading.status != VESDEV_OK) {
    Note("the command to switch " + what + " failed: " +
         (reading.status == VESDEV_VERIFY_FAILED ? std::string("it did not take")
                                                 : std::string(StatusWords(reading.status))));
  } else {
    Note("switched " + what + " (a command), read back");
  }
  // What the switch read back is its state; without a read-back there is nothing new to say.
  if (reading.status != VESDEV_OK && reading.status != VESDEV_VERIFY_FAILED) return;
  Reading state = reading;
  state.status = VESDEV_OK;
  for (Reading& known : present_) {
    if (known.id == reading.id) known = state;
  }
  const std::string topic = prefix_ + "/" + id;
  const std::string payload = DeviceState(state);
  Keep({topic, payload, true, topic + ": " + SwitchOrCounterReport(state), Json::Raw(payload)});
}

void Publisher::KeepBusState(const Failure* why) {
  const std::string topic = prefix_ + "/bus";
  Json state = Json::Object()
                   .Add("available", Json::Bool(why == nullptr))
                   .Add("status", Json::String(why == nullptr             ? "ok"
                                               : why->code == kBusShorted ? "shorted"
                                                                          : "failed"))
                   .Add("error", why != nullptr ? Json::String(Why(*why)) : Json::Null())
                   .Add("time", Json::String(TimeStamp(true)));
  const std::string payload = state.Text();
  Keep({topic, payload, true, topic + ": " + (why != nullptr ? Why(*why) : "available"),
        Json::Raw(payload)});
}

std::string Publisher::Discovery(const Reading& reading) const {
  const std::string unique = UniqueId(reading.id);
  const std::string state = prefix_ + "/" + FormatIdentity(reading.id.data());
  Json availability = Availability(state);
  Json identifiers = Json::Array();
  identifiers.Push(Json::String(unique));
  return Json::Object()
      .Add("name", Json::String("Temperature"))
      .Add("unique_id", Json::String(unique))
      .Add("state_topic", Json::String(state))
      .Add("value_template", Json::String("{{ value_json.temperature }}"))
      .Add("unit_of_measurement", Json::String("\u00b0C"))
      .Add("device_class", Json::String("temperature"))
      .Add("state_class", Json::String("measurement"))
      .Add("availability", std::move(availability))
      .Add("availability_mode", Json::String("all"))
      // The sensor's status, resolution and power as the entity's attributes; a departed
      // device's state has none of them.
      .Add("json_attributes_topic", Json::String(state))
      .Add("json_attributes_template",
           Json::String("{{ {'status': value_json.get('status'), 'resolution': "
                        "value_json.get('resolution'), 'power': value_json.get('power')} | "
                        "tojson }}"))
      .Add("expire_after", Json::Number(ExpireAfterSeconds()))
      .Add("device", Json::Object()
                         .Add("identifiers", std::move(identifiers))
                         .Add("name", Json::String(FormatIdentity(reading.id.data())))
                         .Add("manufacturer", Json::String("VESTRAL"))
                         .Add("model", Json::String(reading.model)))
      .Text();
}

void Publisher::KeepEvent(const Id& id, const char* what, const char* sign, bool firstArrival) {
  Message message{prefix_ + "/events", {}, false, {}, Json::Object()};
  message.firstArrival = firstArrival;
  message.device = id;
  Json body = Json::Object().Add("event", Json::String(what));
  body.Add("id", Json::String(FormatIdentity(id.data())))
      .Add("family", Json::String(Hex(id[0])))
      .Add("rom", Json::String(RomText(id, false)))
      .Add("time", Json::String(TimeStamp(true)));
  message.payload = body.Text();
  message.report = message.topic + ": " + sign + " " + FormatIdentity(id.data()) + " " + what;
  message.reportJson = std::move(body);
  Keep(std::move(message));
}

void Publisher::KeepDeparture(const Id& id, bool sensor) {
  KeepEvent(id, "departed", "-", false);
  const std::string topic = prefix_ + "/" + FormatIdentity(id.data());
  Json body = IdentityJson(id.data());
  body.Add("present", Json::Bool(false));
  if (sensor) body.Add("temperature", Json::Null());
  body.Add("time", Json::String(TimeStamp(true)));
  Keep({topic, body.Text(), true, topic + ": departed", Json::Raw(body.Text())});
}

void Publisher::Take(const Round& round) {
  for (const Id& id : round.departed) {
    const auto known = retained_.find(prefix_ + "/" + FormatIdentity(id.data()));
    KeepDeparture(id, known != retained_.end() && IsSensorState(known->second.payload));
  }
  for (const Id& id : round.arrived) KeepEvent(id, "arrived", "+", !tookRound_);
  tookRound_ = true;
  KeepBusState(nullptr);
  for (const Reading& reading : round.devices) {
    const std::string id = FormatIdentity(reading.id.data());
    const std::string topic = prefix_ + "/" + id;
    if (reading.sensor()) {
      const std::string config =
          options_.discoveryPrefix + "/sensor/" + UniqueId(reading.id) + "/config";
      if (retained_.find(config) == retained_.end()) {
        Keep({config, Discovery(reading), true, {}, Json::Object()});
      }
    }
    KeepEntities(reading);
    const std::string payload = DeviceState(reading);
    std::string report = topic + ": ";
    if (reading.switches() || reading.counter()) {
      report += SwitchOrCounterReport(reading);
    } else if (!reading.sensor()) {
      report += "present";
    } else if (reading.valid()) {
      report += Decimal(reading.celsius) + " \u00b0C";
    } else {
      report += StatusWords(reading.status);
    }
    Keep({topic, payload, true, report, Json::Raw(payload)});
  }
  present_ = round.devices;
}

void Publisher::TakeFailure(const Failure& failure) {
  KeepBusState(&failure);
  for (const Reading& reading : present_) {
    const std::string topic = prefix_ + "/" + FormatIdentity(reading.id.data());
    const std::string payload = DeviceState(reading, &failure);
    Keep({topic, payload, true, topic + ": " + Why(failure), Json::Raw(payload)});
  }
}

Failure Publisher::Refused() const {
  std::string text = "the broker at " + broker_.Name() + " refused the connection (" +
                     mosquitto_connack_string(refusal_) + ")";
  if (refusal_ == 4 || refusal_ == 5) {
    text += credentials_.given ? ": check the username and password"
                               : ": it wants a username and password (--credentials FILE, or "
                                 "VESTRAL_MQTT_USERNAME and VESTRAL_MQTT_PASSWORD)";
  }
  return Fail(kBrokerRefused, text);
}

std::string Publisher::Cause(const std::string& library) const {
  if (tls_.check().error != 0) return tls_.check().Words();
  return lastError_.empty() ? library : library + ": " + lastError_;
}

Failure Publisher::TlsRefused() const {
  std::string text = "the TLS connection to the broker at " + broker_.Name() + " failed (";
  if (tls_.check().error != 0) {
    text += tls_.check().Words() + ")";
  } else {
    text += (lastError_.empty() ? std::string("no certificate check failed") : lastError_) + ")";
  }
  if (!tls_.check().Expired()) {
    text += ": is its certificate signed by the CA of --cafile, for the name " + broker_.host + "?";
  }
  return Fail(kBrokerRefused, text);
}

Failure Publisher::Run(Clock::time_point until) {
  // The network has its turn at least once, also when the time is up already (--interval 0).
  for (bool turned = false;;) {
    if (refusal_ != 0) {
      // A busy broker is tried again; anything else it refuses, it refuses every time.
      if (refusal_ != 3) return Refused();
      const Failure busy = Refused();
      refusal_ = 0;
      Lost(busy.text);
    }
    // A certificate not valid yet by this clock is waited for: the clock may not be set yet.
    if (tlsFailed_ && !everConnected_ && !tls_.check().NotValidYet()) return TlsRefused();
    if (state_ == State::kUp) SendWaiting();
    const auto now = Clock::now();
    const bool offline = state_ == State::kDown || state_ == State::kLookingUp;
    if (Interrupted() || (now >= until && (turned || offline))) return Success();
    if (state_ == State::kLookingUp) {
      LookedUp();
      if (state_ == State::kLookingUp) {
        WaitUnlessInterrupted(
            std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(until - now),
                       std::chrono::milliseconds(1), std::chrono::milliseconds(50)));
      }
      continue;
    }
    if (state_ == State::kDown) {
      if (now >= nextAttempt_) {
        Attempt();
      } else {
        WaitUnlessInterrupted(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::min(until, nextAttempt_) - now),
                                       std::chrono::milliseconds(200)));
      }
      continue;
    }
    if (state_ == State::kConnecting && now - connectStarted_ >= kConnectTimeout) {
      Lost("the broker at " + broker_.Name() + " did not answer the connection within " +
           std::to_string(
               std::chrono::duration_cast<std::chrono::seconds>(kConnectTimeout).count()) +
           " s");
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    const int timeout = static_cast<int>(std::clamp<long long>(left, 1, 100));
    lastError_.clear();
    const int result = mosquitto_loop(client_, timeout, 1);
    const int error = errno;
    turned = true;
    if (refusal_ != 0) continue;
    if (result == MOSQ_ERR_SUCCESS && !dropped_) {
      if (!commands_.empty()) return Success();  // for the caller to carry out
      continue;
    }
    if (result == MOSQ_ERR_TLS) tlsFailed_ = true;
    const std::string why =
        Cause(LibraryWords(result == MOSQ_ERR_SUCCESS ? dropCode_ : result, error));
    Lost((state_ == State::kUp ? "the connection to the broker at " + broker_.Name() + " was lost"
                               : "cannot connect to the broker at " + broker_.Name()) +
         " (" + why + ")");
  }
}

void Publisher::Stop() {
  if (state_ == State::kUp) {
    Message offline{prefix_ + "/availability", "offline", true, {}, Json::Object()};
    int mid = 0;
    if (mosquitto_publish(client_, &mid, offline.topic.c_str(), 7, "offline", 1, true) ==
        MOSQ_ERR_SUCCESS) {
      inFlight_[mid] = offline;
      const auto end = Clock::now() + std::chrono::seconds(2);
      while (inFlight_.count(mid) != 0 && Clock::now() < end &&
             mosquitto_loop(client_, 100, 1) == MOSQ_ERR_SUCCESS) {
      }
    }
    mosquitto_disconnect(client_);
  }
  state_ = State::kDown;
}

}  // namespace

bool CheckPublish(const Options& options, std::string& error) {
  if (options.mqtt.empty()) {
    error = "publish needs --mqtt HOST[:PORT]";
    return false;
  }
  Broker broker;
  if (!ParseBroker(options.mqtt, !options.cafile.empty(), broker, error)) return false;
  const std::string prefix = TopicPrefix(options);
  if (prefix.empty() || prefix.back() == '/' ||
      mosquitto_pub_topic_check(prefix.c_str()) != MOSQ_ERR_SUCCESS) {
    error = "--topic needs a topic prefix without + or # and without a / at its end, not \"" +
            options.topic + "\"";
    return false;
  }
  const std::string& discovery = options.discoveryPrefix;
  if (discovery.empty() || discovery.back() == '/' ||
      mosquitto_pub_topic_check(discovery.c_str()) != MOSQ_ERR_SUCCESS) {
    error =
        "--discovery-prefix needs a topic prefix without + or # and without a / at its end, "
        "not \"" +
        discovery + "\"";
    return false;
  }
  if (options.clientIdGiven &&
      (options.clientId.empty() || options.clientId.size() > 65535 ||
       mosquitto_validate_utf8(options.clientId.c_str(),
                               static_cast<int>(options.clientId.size())) != MOSQ_ERR_SUCCESS)) {
    error = "--client-id needs a client id of UTF-8 characters, not \"" + options.clientId + "\"";
    return false;
  }
  if (!options.cafile.empty() && ::access(options.cafile.c_str(), R_OK) != 0) {
    error = "cannot read --cafile " + options.cafile + ": " + std::strerror(errno);
    return false;
  }
  Credentials credentials;
  return ReadCredentials(options, credentials, error);
}

Failure Publish(Context& context) {
  const Options& options = context.options;
  Broker broker;
  Credentials credentials;
  std::string error;
  if (!ParseBroker(options.mqtt, !options.cafile.empty(), broker, error) ||
      !ReadCredentials(options, credentials, error)) {
    return Fail(kBadArguments, error);
  }
  BusRounds bus(context.library, context.devices, options);
  Failure failure = bus.Load();
  if (failure.failed()) return failure;

  mosquitto_lib_init();
  failure = [&] {
    Publisher publisher(options, context.out, broker, credentials);
    Failure result = publisher.Start();
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        options.intervalGiven ? options.intervalSeconds : kServiceIntervalSeconds));
    RoundNotes notes(options.port, options.verbose);
    for (bool first = true; !result.failed() && !Interrupted(); first = false) {
      Round round = bus.Next();
      // The interval counts from the round's end: the port stays free for other programs
      // between rounds however long a round takes.
      const auto next = Clock::now() + interval;
      LogFollower::ShowNew();
      if (round.failure.code == kInterrupted) break;
      if (round.failure.failed()) {
        if (first) {
          result = round.failure;
          break;
        }
        notes.Take(round);
        publisher.TakeFailure(round.failure);
      } else {
        notes.Take(round);
        publisher.Take(round);
      }
      result = publisher.Run(next);
      // Commands between rounds, each on the bus as it comes; then the rest of the interval.
      Id id{};
      int channel = 0;
      bool on = false;
      while (!result.failed() && !Interrupted() && publisher.NextCommand(id, channel, on)) {
        Reading switched;
        const Failure failed = bus.Switch(id, channel, on, switched);
        publisher.TakeSwitched(switched, channel, on, failed);
        result = publisher.Run(next);
      }
    }
    publisher.Stop();
    return result;
  }();
  mosquitto_lib_cleanup();
  return failure;
}

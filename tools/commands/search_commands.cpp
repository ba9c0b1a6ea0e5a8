// search and watch: the walk over the bus's identities, once or round after round.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "commands/commands.h"
#include "log_follower.h"
#include "platform/system.h"

Failure Walk(Library& library, std::int32_t session, int port, bool alarm, std::vector<Id>& found) {
  found.clear();
  const auto first = alarm ? library.ZNFirstAlarm : library.ZNFirst;
  const auto next = alarm ? library.ZNNextAlarm : library.ZNNext;
  const char* function = alarm ? "ZNFirstAlarm" : "ZNFirst";
  // Zeroed: a buffer that VESFIL has never saved into holds no position.
  VestralSearchState state{};
  int result = first(session, &state);
  bool ended = false;
  while (result == VESTRAL_SUCCESS) {
    if (std::memcmp(state.mark, "VSS1", sizeof state.mark) != 0) {
      return Fail(kUnusable,
                  "the search found a device on " + PortName(port) +
                      " but cannot tell which: the library did not load its sibling VESFIL "
                      "(libvesfil.so beside libvestral.so, VESFIL.DLL beside VESTRAL.DLL)");
    }
    Id id;
    std::memcpy(id.data(), state.romId, id.size());
    if (std::find(found.begin(), found.end(), id) != found.end()) {
      return Fail(kExchangeFailed, "the search on " + PortName(port) +
                                       " met a device twice: the bus changed while it ran");
    }
    found.push_back(id);
    if (state.lastDevice != 0) {
      ended = true;
      break;
    }
    if (Interrupted()) return Fail(kInterrupted, "interrupted during the search");
    function = alarm ? "ZNNextAlarm" : "ZNNext";
    result = next(session, &state);
  }
  if (result < 0) return OperationFailed("the search", port, function, result);
  if (found.empty()) {
    // The search's own reset tells only whether something answered: a shorted bus and an empty
    // one both end it at once. A reset of its own tells them apart.
    const int reset = library.ZNTouchReset(session);
    if (reset == VESTRAL_BUS_SHORTED) return BusShorted(port, "ZNTouchReset", reset);
    if (reset < 0) return OperationFailed("the bus reset", port, "ZNTouchReset", reset);
  }
  // No further device before the walk's last one: an answer failed its check, or the devices
  // went while the walk ran.
  if (!ended && !found.empty()) {
    return Fail(kExchangeFailed,
                "the search on " + PortName(port) +
                    " ended early (an answer was rejected, or the devices left the bus)",
                function, result);
  }
  return Success();
}

std::string DeviceLine(const DeviceLibrary& devices, const Id& id) {
  std::string line = FormatIdentity(id.data()) + "  family " + Hex(id[0]);
  const VesdevFamilyInfo family = devices.Family(id[0]);
  if (family.name[0] != '\0') line += std::string("  ") + family.name;
  return line;
}

namespace {

Json DeviceJson(const DeviceLibrary& devices, const Id& id) {
  const VesdevFamilyInfo family = devices.Family(id[0]);
  return IdentityJson(id.data()).Add(
      "kind", family.name[0] != '\0' ? Json::String(family.name) : Json::Null());
}

}  // namespace

Failure Search(Context& context) {
  const int port = context.options.port;
  const bool alarm = context.options.alarm;
  // The kinds are a help, not the search: without the device library the search goes on.
  std::string unused;
  context.devices.Load(unused);
  std::vector<Id> found;
  Failure failure = Walk(context.library, context.session->handle(), port, alarm, found);
  if (failure.failed()) return failure;

  std::string human;
  Json devices = Json::Array();
  for (const Id& id : found) {
    human += DeviceLine(context.devices, id) + "\n";
    devices.Push(DeviceJson(context.devices, id));
  }
  const std::string kind = alarm ? "alarming devices" : "devices";
  if (found.empty()) {
    human += "no " + kind + " on " + PortName(port) + "\n";
  } else {
    human += std::to_string(found.size()) + " " +
             (found.size() == 1 ? (alarm ? "alarming device" : "device") : kind) + " on " +
             PortName(port) + "\n";
  }
  context.out.Print(human, Json::Object()
                               .Add("command", Json::String("search"))
                               .Add("port", Json::Number(port))
                               .Add("alarm", Json::Bool(alarm))
                               .Add("devices", std::move(devices)));
  return Success();
}

namespace {

void PrintEvent(const Context& context, const char* event, const char* sign, const Id& id) {
  Json line =
      Json::Object().Add("time", Json::String(TimeStamp(true))).Add("event", Json::String(event));
  line.Add("id", Json::String(FormatIdentity(id.data())))
      .Add("family", Json::String(Hex(id[0])))
      .Add("rom", Json::String(HexBytes(std::vector<std::uint8_t>(id.begin(), id.end()), "")));
  const VesdevFamilyInfo family = context.devices.Family(id[0]);
  line.Add("kind", family.name[0] != '\0' ? Json::String(family.name) : Json::Null());
  context.out.Print(TimeStamp(false) + "  " + sign + " " + DeviceLine(context.devices, id) + "\n",
                    line);
}

}  // namespace

void PrintRoundFailure(const Output& out, const Failure& failure) {
  Output::Note(TimeStamp(false) + "  " + FailureLine(failure));
  if (!out.json()) return;
  Json line = Json::Object()
                  .Add("time", Json::String(TimeStamp(true)))
                  .Add("event", Json::String("error"))
                  .Add("message", Json::String(failure.text));
  if (failure.function != nullptr) {
    line.Add("function", Json::String(failure.function))
        .Add("result", Json::Number(failure.result))
        .Add("meaning", Json::String(ResultWords(failure.function, failure.result)));
  }
  out.Print("", line);
}

Failure Repeat(Context& context, double intervalSeconds,
               const std::function<Failure(PortSession& session)>& round) {
  const Options& options = context.options;
  PortSession session(context.library, options.port);
  const auto interval = std::chrono::milliseconds(static_cast<long long>(intervalSeconds * 1000));
  bool setUp = false;
  for (bool firstRound = true;; firstRound = false) {
    Failure failure = session.Start(options.waitSeconds);
    if (failure.failed() && failure.code != kInterrupted && !firstRound) {
      PrintRoundFailure(context.out, failure);
    } else if (failure.failed()) {
      return failure.code == kInterrupted ? Success() : failure;
    } else {
      if (!setUp) {
        failure = session.SetUp();
        if (failure.failed()) return failure;
        setUp = true;
      }
      failure = round(session);
      session.End();
      if (failure.code == kInterrupted) return Success();
      if (failure.failed()) PrintRoundFailure(context.out, failure);
    }
    LogFollower::ShowNew();
    if (Interrupted() || !WaitUnlessInterrupted(interval)) return Success();
  }
}

Failure Watch(Context& context) {
  const Options& options = context.options;
  std::vector<Id> present;
  std::vector<Id> found;
  // The kinds are a help, not the watch: without the device library the watch goes on.
  std::string unused;
  context.devices.Load(unused);
  return Repeat(context, options.intervalSeconds, [&](PortSession& session) {
    Failure failure = Walk(context.library, session.handle(), options.port, options.alarm, found);
    if (failure.failed()) return failure;
    for (const Id& id : found) {
      if (std::find(present.begin(), present.end(), id) == present.end()) {
        PrintEvent(context, "arrived", "+", id);
      }
    }
    for (const Id& id : present) {
      if (std::find(found.begin(), found.end(), id) == found.end()) {
        PrintEvent(context, "departed", "-", id);
      }
    }
    present = found;
    return Success();
  });
}

// search and watch: the walk over the bus's identities, once or round after round.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "commands/commands.h"
#include "log_follower.h"
#include "platform/system.h"
#include "progress.h"

Failure Walk(Library& library, std::int32_t session, int port, bool alarm, std::vector<Id>& found,
             const std::function<void(const Id&)>& onFound) {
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
    if (onFound) onFound(id);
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

// "5 devices on COM1", "no alarming devices on COM1"
std::string CountOfDevices(std::size_t count, bool alarm, int port) {
  const std::string kind = alarm ? "alarming device" : "device";
  const std::string where = " on " + PortName(port);
  if (count == 0) return "no " + kind + "s" + where;
  return std::to_string(count) + " " + kind + (count == 1 ? "" : "s") + where;
}

Failure Search(Context& context) {
  const int port = context.options.port;
  const bool alarm = context.options.alarm;
  // The kinds are a help, not the search: without the device library the search goes on.
  std::string unused;
  context.devices.Load(unused);
  // A person at a terminal sees each device as it is found; a script gets the list once the
  // walk has come to its end, and a person watching a slow one its count on standard error.
  const bool streamed = !context.out.json() && StandardOutputIsTerminal();
  Progress progress(context.out);
  std::vector<Id> found;
  Failure failure =
      Walk(context.library, context.session->handle(), port, alarm, found, [&](const Id& id) {
        if (streamed) {
          context.out.Print(DeviceLine(context.devices, id) + "\n", Json::Null());
        } else {
          progress.Show("searching " + PortName(port) + ": " + std::to_string(found.size()) +
                        " found so far");
        }
      });
  progress.Clear();
  if (failure.failed()) return failure;

  std::string human;
  Json devices = Json::Array();
  for (const Id& id : found) {
    if (!streamed) human += DeviceLine(context.devices, id) + "\n";
    devices.Push(DeviceJson(context.devices, id));
  }
  context.out.Print(human, Json::Object()
                               .Add("command", Json::String("search"))
                               .Add("port", Json::Number(port))
                               .Add("alarm", Json::Bool(alarm))
                               .Add("devices", std::move(devices)));
  context.out.Summary(CountOfDevices(found.size(), alarm, port));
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

namespace {

// A repeating command ends with success on Ctrl-C; when the reader of its output has gone, as a
// write to it that failed.
Failure Stopped() {
  return OutputReaderGone() ? Fail(kOutputClosed, "the output was closed") : Success();
}

}  // namespace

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
      return failure.code == kInterrupted ? Stopped() : failure;
    } else {
      if (!setUp) {
        failure = session.SetUp();
        if (failure.failed()) return failure;
        setUp = true;
      }
      failure = round(session);
      session.End();
      if (failure.code == kInterrupted) return Stopped();
      if (failure.failed()) PrintRoundFailure(context.out, failure);
    }
    LogFollower::ShowNew();
    if (Interrupted() || !WaitUnlessInterrupted(interval)) return Stopped();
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

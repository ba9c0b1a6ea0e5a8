// search and watch: the walk over the bus's identities, once or round after round.
#include <algorithm>
#include <array>
#include <cstring>

#include "commands.h"
#include "log_follower.h"
#include "system.h"

namespace {

using Id = std::array<std::uint8_t, 8>;

// One whole walk: every identity in the walk's order, or why it did not come to its end.
Failure Walk(Library& library, std::int32_t session, int port, bool alarm, std::vector<Id>& found) {
  // Watch passes the same vector every round; identities left from the last one would trip the
  // met-twice test below.
  found.clear();
  const auto first = alarm ? library.ZNFirstAlarm : library.ZNFirst;
  const auto next = alarm ? library.ZNNextAlarm : library.ZNNext;
  // Names the call that gave the latest result, so that a failure after the loop blames the right
  // one; it changes just before each further call.
  const char* function = alarm ? "ZNFirstAlarm" : "ZNFirst";
  // Zeroed: a buffer that VESFIL has never saved into holds no position.
  VestralSearchState state{};
  int result = first(session, &state);
  bool ended = false;
  while (result == 1) {
    // Tested for each device before romId is read: a state still zeroed fails here instead of
    // yielding an identity of eight zero bytes.
    if (std::memcmp(state.mark, "VSS1", sizeof state.mark) != 0) {
      return Fail(kUnusable,
                  "the search found a device on " + PortName(port) +
                      " but cannot tell which: the library did not load its sibling VESFIL "
                      "(libvesfil.so beside libvestral.so, VESFIL.DLL beside VESTRAL.DLL)");
    }
    Id id;
    std::memcpy(id.data(), state.romId, id.size());
    // Keeps the identities in found unique, and also stops a walk that circles on the bus from
    // running forever.
    if (std::find(found.begin(), found.end(), id) != found.end()) {
      return Fail(kExchangeFailed, "the search on " + PortName(port) +
                                       " met a device twice: the bus changed while it ran");
    }
    found.push_back(id);
    // The device is stored before this test, so a bus with a single device ends after the first
    // call with one identity in found.
    if (state.lastDevice != 0) {
      ended = true;
      break;
    }
    // Asked only when more devices are to come, so an interrupt during the last one still yields
    // the whole walk.
    if (Interrupted()) return Fail(kInterrupted, "interrupted during the search");
    function = alarm ? "ZNNextAlarm" : "ZNNext";
    result = next(session, &state);
  }
  // A result of 0 passes this test. With nothing found it means an empty bus and success; after
  // two devices with no last one flagged, it becomes the failure below.
  if (result < 0) return OperationFailed("the search", port, function, result);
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

std::string DeviceLine(const Id& id) {
  return FormatIdentity(id.data()) + "  family " + Hex(id[0]);
}

}  // namespace

Failure Search(Context& context) {
  const int port = context.options.port;
  const bool alarm = context.options.alarm;
  std::vector<Id> found;
  Failure failure = Walk(context.library, context.session->handle(), port, alarm, found);
  // After a failure found may hold part of a walk, so none of it is printed.
  if (failure.failed()) return failure;

  std::string human;
  Json devices = Json::Array();
  for (const Id& id : found) {
    human += DeviceLine(id) + "\n";
    devices.Push(IdentityJson(id.data()));
  }
  const std::string kind = alarm ? "alarming devices" : "devices";
  if (found.empty()) {
    human += "no " + kind + " on " + PortName(port) + "\n";
  } else {
    // One device in an alarm search gives "1 alarming device on" and the port's name; two give "2
    // alarming devices on".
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

// The JSON line and the text line each take their own time, so the two stamps can differ slightly.
void PrintEvent(const Output& out, const char* event, const char* sign, const Id& id) {
  Json line =
      Json::Object().Add("time", Json::String(TimeStamp(true))).Add("event", Json::String(event));
  line.Add("id", Json::String(FormatIdentity(id.data())))
      .Add("family", Json::String(Hex(id[0])))
      .Add("rom", Json::String(HexBytes(std::vector<std::uint8_t>(id.begin(), id.end()), "")));
  out.Print(TimeStamp(false) + "  " + sign + " " + DeviceLine(id) + "\n", line);
}

void PrintRoundFailure(const Output& out, const Failure& failure) {
  Output::Note(TimeStamp(false) + "  " + FailureLine(failure));
  if (!out.json()) return;
  Json line = Json::Object()
                  .Add("time", Json::String(TimeStamp(true)))
                  .Add("event", Json::String("error"))
                  .Add("message", Json::String(failure.text));
  // Without a function there is no result to explain, so these three fields are left out together.
  if (failure.function != nullptr) {
    line.Add("function", Json::String(failure.function))
        .Add("result", Json::Number(failure.result))
        .Add("meaning", Json::String(ResultWords(failure.function, failure.result)));
  }
  out.Print("", line);
}

}  // namespace

// Each round takes a session, searches and gives the session back, so that other programs
// have the port between rounds. What stops the first round (no adapter, a shorted bus) stops
// the watch; a later round's failure is reported and the next round tries again.
Failure Watch(Context& context) {
  const Options& options = context.options;
  PortSession session(context.library, options.port);
  // The cast cuts off what is below a millisecond: 0.25 seconds gives 250, 0.0005 gives 0.
  const auto interval =
      std::chrono::milliseconds(static_cast<long long>(options.intervalSeconds * 1000));
  bool setUp = false;
  // Holds what the last complete walk found. It starts empty, so the first complete walk reports
  // each device it finds as arrived.
  std::vector<Id> present;
  std::vector<Id> found;
  for (bool firstRound = true;; firstRound = false) {
    Failure failure = session.Start(options.waitSeconds);
    // A later round that gets no session skips the walk and leaves present as it was. An interrupt
    // is kept out of this branch because it ends the watch as a success.
    if (failure.failed() && failure.code != kInterrupted && !firstRound) {
      PrintRoundFailure(context.out, failure);
    } else if (failure.failed()) {
      return failure.code == kInterrupted ? Success() : failure;
    } else {
      if (!setUp) {
        failure = session.SetUp();
        // No End is needed here: the session's destructor calls it on return.
        if (failure.failed()) return failure;
        setUp = true;
      }
      failure = Walk(context.library, session.handle(), options.port, options.alarm, found);
      // Ended before the outcome is looked at, so the port is not held while events are printed or
      // during the wait.
      session.End();
      if (failure.code == kInterrupted) return Success();
      if (failure.failed()) {
        // The partial list is not compared. If present is A and B and the walk breaks off after A,
        // comparing would report B as departed although it may still be there.
        PrintRoundFailure(context.out, failure);
      } else {
        // Both directions are compared against the old present, so it is replaced only afterwards:
        // from A, B to B, C the output is C arrived, then A departed.
        for (const Id& id : found) {
          if (std::find(present.begin(), present.end(), id) == present.end()) {
            PrintEvent(context.out, "arrived", "+", id);
          }
        }
        for (const Id& id : present) {
          if (std::find(found.begin(), found.end(), id) == found.end()) {
            PrintEvent(context.out, "departed", "-", id);
          }
        }
        present = found;
      }
    }
    LogFollower::ShowNew();
    // Failed rounds wait here too, so a port that stays busy or a faulty bus is not tried again
    // without a pause.
    if (Interrupted() || !WaitUnlessInterrupted(interval)) return Success();
  }
}

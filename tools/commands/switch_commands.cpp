// switch and count: the addressable switches' channels and the counters' inputs through the
// device library, which checks every answer and reads back every write.
#include "commands/commands.h"

namespace {

struct SwitchRequest {
  Id id{};
  bool set = false;
  int channel = 0;
  bool on = false;
};

bool ParseSwitch(const std::vector<std::string>& arguments, SwitchRequest& request,
                 std::string& error) {
  if (arguments.size() != 1 && arguments.size() != 3) {
    error = "switch needs ID, or ID CHANNEL on|off";
    return false;
  }
  if (!ParseIdentity(arguments[0], request.id, error)) return false;
  if (arguments.size() == 1) return true;
  request.set = true;
  const std::string& channel = arguments[1];
  if (channel.size() != 1 || channel[0] < '0' || channel[0] > '7') {
    error = "the channel is a number from 0 to 7, not \"" + channel + "\"";
    return false;
  }
  request.channel = channel[0] - '0';
  if (arguments[2] != "on" && arguments[2] != "off") {
    error = "switch a channel on or off, not \"" + arguments[2] + "\"";
    return false;
  }
  request.on = arguments[2] == "on";
  return true;
}

// The failure for a device's status other than VESDEV_OK.
Failure StatusFailure(int status, const std::string& name, const std::string& what, int port) {
  switch (status) {
    case VESDEV_ABSENT:
      return Fail(kNoDevice, name + " did not answer on " + PortName(port));
    case VESDEV_VERIFY_FAILED:
      return Fail(kExchangeFailed, what + " on " + PortName(port) +
                                       " failed: it did not take (the switch did not confirm it, "
                                       "or it did not read back as written)");
    case VESDEV_CRC_ERROR:
      return Fail(kExchangeFailed,
                  what + " on " + PortName(port) + " failed: its answer failed its check, twice");
    default:
      return Fail(kExchangeFailed,
                  what + " on " + PortName(port) + " failed (" + StatusWords(status) + ")");
  }
}

// The device's family is of `kind`, else why not.
Failure CheckKind(Context& context, const Id& id, int kind, const char* what) {
  std::string error;
  if (!context.devices.Load(error)) return Fail(kUnusable, error);
  const VesdevFamilyInfo family = context.devices.Family(id[0]);
  if (family.kind == kind) return Success();
  return Fail(kNotSupported,
              FormatIdentity(id.data()) + " is no " + what + " that this library knows (family " +
                  Hex(id[0]) +
                  (family.name[0] != '\0' ? std::string(", ") + family.name : std::string()) + ")");
}

std::string ChannelLine(const VesdevSwitch& state, int channel) {
  const int bit = 1 << channel;
  std::string line = "channel " + std::to_string(channel) + "  " +
                     ((state.on & bit) != 0 ? "on " : "off") + "  pin " +
                     ((state.pins & bit) != 0 ? "high" : "low");
  if (state.channels == 8)
    line += std::string("  activity ") + ((state.activity & bit) ? "yes" : "no");
  return line;
}

Json SwitchJson(const VesdevSwitch& state) {
  Json channels = Json::Array();
  for (int channel = 0; channel < state.channels; ++channel) {
    const int bit = 1 << channel;
    channels.Push(Json::Object()
                      .Add("channel", Json::Number(channel))
                      .Add("on", Json::Bool((state.on & bit) != 0))
                      .Add("pin", Json::Number((state.pins & bit) != 0 ? 1 : 0))
                      .Add("activity", state.channels == 8 ? Json::Bool((state.activity & bit) != 0)
                                                           : Json::Null()));
  }
  return channels;
}

}  // namespace

bool CheckSwitch(const Options& options, std::string& error) {
  SwitchRequest request;
  return ParseSwitch(options.arguments, request, error);
}

Failure SwitchCommand(Context& context) {
  const int port = context.options.port;
  SwitchRequest request;
  std::string error;
  ParseSwitch(context.options.arguments, request, error);
  Failure failure = CheckKind(context, request.id, VESDEV_KIND_SWITCH, "switch");
  if (failure.failed()) return failure;
  const std::string name = FormatIdentity(request.id.data());
  const int channels = request.id[0] == 0x3A ? 2 : 8;
  if (request.set && request.channel >= channels) {
    return Fail(kBadArguments, name + " has channels 0 to " + std::to_string(channels - 1) +
                                   ", no channel " + std::to_string(request.channel));
  }
  const std::int32_t session = context.session->handle();
  VesdevSwitch state{};
  const int result =
      request.set ? context.devices.VesdevSetSwitch(session, request.id.data(), request.channel,
                                                    request.on ? 1 : 0, &state)
                  : context.devices.VesdevReadSwitch(session, request.id.data(), &state);
  const std::string what = request.set ? "switching channel " + std::to_string(request.channel) +
                                             (request.on ? " on" : " off") + " of " + name
                                       : "reading the switch " + name;
  if (result < 0) {
    return OperationFailed(what, port, request.set ? "VesdevSetSwitch" : "VesdevReadSwitch",
                           result);
  }
  if (result != VESDEV_OK) return StatusFailure(result, name, what, port);

  std::string human;
  if (request.set) {
    human = name + "  channel " + std::to_string(request.channel) + " switched " +
            (request.on ? "on" : "off") + ", read back\n";
  }
  for (int channel = 0; channel < state.channels; ++channel) {
    if (!request.set || channel == request.channel) {
      human += name + "  " + ChannelLine(state, channel) + "\n";
    }
  }
  Json document = Json::Object()
                      .Add("command", Json::String("switch"))
                      .Add("port", Json::Number(port))
                      .Add("id", Json::String(name))
                      .Add("set", request.set ? Json::Object()
                                                    .Add("channel", Json::Number(request.channel))
                                                    .Add("on", Json::Bool(request.on))
                                              : Json::Null())
                      .Add("channels", SwitchJson(state));
  context.out.Print(human, document);
  return Success();
}

bool CheckCount(const Options& options, std::string& error) {
  Id id{};
  return ParseIdentity(options.arguments.empty() ? std::string() : options.arguments[0], id, error);
}

Failure Count(Context& context) {
  const int port = context.options.port;
  Id id{};
  std::string error;
  ParseIdentity(context.options.arguments[0], id, error);
  Failure failure = CheckKind(context, id, VESDEV_KIND_COUNTER, "counter");
  if (failure.failed()) return failure;
  const std::string name = FormatIdentity(id.data());
  const struct {
    const char* input;
    int page;
  } inputs[] = {{"A", VESDEV_COUNTER_PAGE_A}, {"B", VESDEV_COUNTER_PAGE_B}};
  std::string human = name;
  Json counters = Json::Array();
  for (const auto& input : inputs) {
    std::uint32_t count = 0;
    const int result =
        context.devices.VesdevReadCounter(context.session->handle(), id.data(), input.page, &count);
    const std::string what = std::string("reading counter ") + input.input + " of " + name;
    if (result < 0) return OperationFailed(what, port, "VesdevReadCounter", result);
    if (result != VESDEV_OK) return StatusFailure(result, name, what, port);
    human += std::string("  ") + input.input + " " + std::to_string(count);
    counters.Push(Json::Object()
                      .Add("input", Json::String(input.input))
                      .Add("page", Json::Number(input.page))
                      .Add("count", Json::Number(count)));
  }
  Json document = Json::Object()
                      .Add("command", Json::String("count"))
                      .Add("port", Json::Number(port))
                      .Add("id", Json::String(name))
                      .Add("counters", std::move(counters));
  context.out.Print(human + "\n", document);
  return Success();
}

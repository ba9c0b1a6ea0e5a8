/*
 * Turns switch and counter readings into what is published: a JSON state, a short text report, and
 * the discovery topics and configurations for each channel or input. It also checks the payloads
 * of incoming switch commands. The pieces depend on each other by name: the templates in the
 * configurations pick out the keys that the state writes, and the payloads they announce are the
 * two the parser accepts. A change to one side needs the same change on the other.
 */
#include "services/switch_entities.h"

#include <cctype>

#include "device_library.h"

namespace {

// Lower-case hex without separators, so a byte 0x3A becomes "3a". The unique ids and discovery
// topics are built from it, so another format would make known devices appear as new ones. The
// cast keeps tolower within its defined range.
std::string Rom(const Id& id) {
  std::string text = HexBytes(std::vector<std::uint8_t>(id.begin(), id.end()), "");
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Indexed by input, 0 or 1 only; the letters must match the keys under "counters" in the state,
// since the counter template is built from them.
const char* const kInputs[] = {"a", "b"};

// The identifier comes from the id alone, without channel or input, so all entities of one device
// carry the same block and are grouped together.
Json DeviceJson(const Reading& reading) {
  Json identifiers = Json::Array();
  identifiers.Push(Json::String("vestral_" + Rom(reading.id)));
  return Json::Object()
      .Add("identifiers", std::move(identifiers))
      .Add("name", Json::String(FormatIdentity(reading.id.data())))
      .Add("manufacturer", Json::String("VESTRAL"))
      .Add("model", Json::String(reading.model));
}

}  // namespace

// A reading that is not VESDEV_OK gives null for the channels or counters rather than stale or
// zero values, while the status is added in every case and tells why.
void AddSwitchOrCounterState(const Reading& reading, Json& state) {
  const bool ok = reading.status == VESDEV_OK;
  if (reading.switches()) {
    Json channels = Json::Array();
    for (int channel = 0; ok && channel < reading.channels.channels; ++channel) {
      // One bit per channel, lowest first: with on = 5, channels 0 and 2 are on and channel 1 is
      // off. Activity is given only for devices with eight channels and is null for others.
      const int bit = 1 << channel;
      channels.Push(Json::Object()
                        .Add("channel", Json::Number(channel))
                        .Add("on", Json::Bool((reading.channels.on & bit) != 0))
                        .Add("pin", Json::Number((reading.channels.pins & bit) != 0 ? 1 : 0))
                        .Add("activity", reading.channels.channels == 8
                                             ? Json::Bool((reading.channels.activity & bit) != 0)
                                             : Json::Null()));
    }
    state.Add("channels", ok ? std::move(channels) : Json::Null());
  } else if (reading.counter()) {
    state.Add("counters", ok ? Json::Object()
                                   .Add("a", Json::Number(reading.counts[0]))
                                   .Add("b", Json::Number(reading.counts[1]))
                             : Json::Null());
  }
  state.Add("status", Json::String(StatusKey(reading.status)));
}

// Anything that is neither failed nor a counter is taken as a switch, so callers should pass only
// those two kinds.
std::string SwitchOrCounterReport(const Reading& reading) {
  if (reading.status != VESDEV_OK) return StatusWords(reading.status);
  if (reading.counter()) {
    return "A " + std::to_string(reading.counts[0]) + ", B " + std::to_string(reading.counts[1]);
  }
  std::string on;
  for (int channel = 0; channel < reading.channels.channels; ++channel) {
    // The shift binds tighter than the mask. With on = 5 and eight channels the text grows from
    // "on 0" to "on 0, 2"; with no bit set it stays empty and becomes "all off".
    if ((reading.channels.on >> channel & 1) != 0) {
      on.append(on.empty() ? "on " : ", ").append(std::to_string(channel));
    }
  }
  return on.empty() ? "all off" : on;
}

std::string CommandTopic(const std::string& prefix, const Id& id, int channel) {
  return prefix + "/" + FormatIdentity(id.data()) + "/" + std::to_string(channel) + "/set";
}

// The part before "/config" ends in the same text as the unique id in SwitchConfig, so each
// channel has its own topic and entity.
std::string SwitchConfigTopic(const std::string& discovery, const Id& id, int channel) {
  return discovery + "/switch/vestral_" + Rom(id) + "_" + std::to_string(channel) + "/config";
}

std::string SwitchConfig(const EntityCommon& common, const Reading& reading, int channel) {
  const std::string unique = "vestral_" + Rom(reading.id) + "_" + std::to_string(channel);
  const std::string index = std::to_string(channel);
  // The common part is const and serves many entities, so a copy is made to be moved into this
  // one.
  Json availability = common.availability;
  return Json::Object()
      .Add("name", Json::String("Channel " + index))
      .Add("unique_id", Json::String(unique))
      .Add("state_topic", Json::String(common.prefix + "/" + FormatIdentity(reading.id.data())))
      .Add("value_template",
           Json::String("{{ 'ON' if value_json.channels[" + index + "].on else 'OFF' }}"))
      .Add("command_topic", Json::String(CommandTopic(common.prefix, reading.id, channel)))
      .Add("payload_on", Json::String("ON"))
      .Add("payload_off", Json::String("OFF"))
      .Add("state_on", Json::String("ON"))
      .Add("state_off", Json::String("OFF"))
      .Add("availability", std::move(availability))
      .Add("availability_mode", Json::String("all"))
      .Add("device", DeviceJson(reading))
      .Text();
}

std::string CounterConfigTopic(const std::string& discovery, const Id& id, int input) {
  return discovery + "/sensor/vestral_" + Rom(id) + "_" + kInputs[input] + "/config";
}

// The input must be 0 or 1. The count is declared as total_increasing, so a drop is taken as a
// restart from zero and not as a negative amount.
std::string CounterConfig(const EntityCommon& common, const Reading& reading, int input) {
  const std::string name = input == 0 ? "A" : "B";
  Json availability = common.availability;
  return Json::Object()
      .Add("name", Json::String("Counter " + name))
      .Add("unique_id", Json::String("vestral_" + Rom(reading.id) + "_" + kInputs[input]))
      .Add("state_topic", Json::String(common.prefix + "/" + FormatIdentity(reading.id.data())))
      .Add("value_template",
           Json::String(std::string("{{ value_json.counters.") + kInputs[input] + " }}"))
      .Add("state_class", Json::String("total_increasing"))
      .Add("availability", std::move(availability))
      .Add("availability_mode", Json::String("all"))
      .Add("expire_after", Json::Number(common.expireAfter))
      .Add("device", DeviceJson(reading))
      .Text();
}

// The match is exact, so "on" or "ON" with a trailing space is refused; on refusal only the error
// is written and the switch value stays as it was.
bool ParseSwitchCommand(const std::string& payload, bool& on, std::string& error) {
  if (payload == "ON" || payload == "OFF") {
    on = payload == "ON";
    return true;
  }
  std::string shown;
  // At most 32 bytes are quoted, with unprintable ones as question marks, so that a long or binary
  // payload cannot break up the message; a 40-byte payload shows its first 32 and then dots.
  for (const char c : payload.substr(0, 32)) {
    shown += std::isprint(static_cast<unsigned char>(c)) != 0 ? c : '?';
  }
  error =
      "the payload \"" + shown + (payload.size() > 32 ? "...\"" : "\"") + " is neither ON nor OFF";
  return false;
}

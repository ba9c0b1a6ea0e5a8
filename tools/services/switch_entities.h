// What publish sends and takes for switches and counters: the channels and counts in a device's
// state, Home Assistant's discovery configs (a switch entity a channel, with its command topic;
// a sensor a counter input), and the commands that come in on the command topics.
#pragma once

#include <string>

#include "output.h"
#include "services/readings.h"

// Adds a switch's channels ({"channels": [{"channel": 0, "on": true, "pin": 0, ...}]}) or a
// counter's counts ({"counters": {"a": 5, "b": 7}}) and the status to a device's state; null
// for what was not read.
void AddSwitchOrCounterState(const Reading& reading, Json& state);
// "on 0, 3", "all off", "A 5, B 7", or the status in words.
std::string SwitchOrCounterReport(const Reading& reading);

// PREFIX/ID/CHANNEL/set
std::string CommandTopic(const std::string& prefix, const Id& id, int channel);

// Everything a discovery config of one entity needs beyond the entity itself.
struct EntityCommon {
  std::string prefix;     // the topic prefix
  Json availability;      // the availability list every entity of publish uses
  long long expireAfter;  // seconds
};

// DISCOVERY/switch/vestral_ROM_N/config (DISCOVERY: homeassistant, or --discovery-prefix) and
// its payload, for channel N.
std::string SwitchConfigTopic(const std::string& discovery, const Id& id, int channel);
std::string SwitchConfig(const EntityCommon& common, const Reading& reading, int channel);
// DISCOVERY/sensor/vestral_ROM_a/config (input A; b for B) and its payload.
std::string CounterConfigTopic(const std::string& discovery, const Id& id, int input);
std::string CounterConfig(const EntityCommon& common, const Reading& reading, int input);

// A command as it came: "ON" or "OFF" and nothing else. False with why in `error`.
bool ParseSwitchCommand(const std::string& payload, bool& on, std::string& error);

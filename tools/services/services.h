// The tool as a service: publish (the readings to an MQTT broker, publish_mqtt.cpp) and serve
// (Prometheus metrics over HTTP, metrics_http.cpp). Both read the bus round after round
// (readings.h) until they are stopped. The Linux build has them (VESTRAL_TOOL_SERVICES); the
// Windows one has neither, since no MQTT or HTTP library comes with its cross toolchain.
#pragma once

#include <string>

#include "commands/commands.h"

extern const char kPublishHelp[];
extern const char kServeHelp[];

Failure Publish(Context& context);
bool CheckPublish(const Options& options, std::string& error);
Failure Serve(Context& context);
bool CheckServe(const Options& options, std::string& error);

// The time between rounds of either, unless --interval says otherwise.
constexpr double kServiceIntervalSeconds = 10;

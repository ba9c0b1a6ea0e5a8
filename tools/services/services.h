// The tool as a service: publish (the readings to an MQTT broker, publish_mqtt.cpp) and serve
// (Prometheus metrics and a page over HTTP, metrics_http.cpp and web_page.cpp, each round
// stored in the history, history.cpp). Both read the bus round after round (readings.h) until
// they are stopped. The history command reads what serve stored (history_command.cpp). The
// Linux build has them (VESTRAL_TOOL_SERVICES); the Windows one has none, since no MQTT, HTTP
// or SQLite library comes with its cross toolchain.
#pragma once

#include <string>

#include "commands/commands.h"

extern const char kPublishHelp[];
extern const char kServeHelp[];
extern const char kHistoryHelp[];

Failure Publish(Context& context);
bool CheckPublish(const Options& options, std::string& error);
Failure Serve(Context& context);
bool CheckServe(const Options& options, std::string& error);
Failure History(Context& context);
bool CheckHistory(const Options& options, std::string& error);

// The time between rounds of either, unless --interval says otherwise.
constexpr double kServiceIntervalSeconds = 10;

// Windows: a network serial port is a COM port of the system's; RemoteAddressOf never names one.
#include "platform/remote_port.h"

std::string RemoteAddressOf(int) { return {}; }

struct ConnectingNotice::Waiter {};
ConnectingNotice::ConnectingNotice(const std::string&) {}
ConnectingNotice::~ConnectingNotice() = default;

std::string WhyRemoteFails(const std::string&) { return {}; }

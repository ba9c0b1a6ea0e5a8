// remote: the device map of the system root (devices/comN), where a port is pointed at a
// remote adapter served over the network (RFC 2217, e.g. by ser2net). Linux build only.
#pragma once

#include "commands.h"

Failure Remote(Context& context);
bool CheckRemote(const Options& options, std::string& error);

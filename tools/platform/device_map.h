// remote: the device map of the system root (devices/comN), where a port is pointed at a
// remote adapter served over the network (RFC 2217, e.g. by ser2net). Linux build only.
#pragma once

#include "commands/commands.h"

Failure Remote(Context& context);
bool CheckRemote(const Options& options, std::string& error);

// The system root as the library takes it, checked as the library checks it: "the system root
// R cannot be used: WHY" (kUnusable) when it cannot. On Windows there is none (Success).
Failure SystemRootFolder(std::string& root);
// Why the library could not open the port, found by asking its device as the library opens it:
// "COM1 cannot be opened: there is no /dev/ttyS0 (no such port)", "... you may not open
// /dev/ttyUSB0 (join the group dialout, ...)" (kPortUnavailable), "COM1 is in use by a program
// that does not use this library (it holds /dev/ttyUSB0)" (kPortInUse); Success when nothing
// tells (and on Windows).
Failure WhyPortFails(int port);

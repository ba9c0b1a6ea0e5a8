// Windows: a COM port is the system's; a remote adapter is set up there with the system's own
// tools for network serial ports.
#include "platform/device_map.h"

bool CheckRemote(const Options&, std::string& error) {
  error =
      "remote is in the Linux build only; on Windows, a network serial port is set up in the "
      "system, as a COM port";
  return false;
}

Failure Remote(Context&) { return Fail(kBadArguments, "remote is in the Linux build only"); }

Failure SystemRootFolder(std::string& root) {
  root.clear();
  return Success();
}

Failure WhyPortFails(int) { return Success(); }

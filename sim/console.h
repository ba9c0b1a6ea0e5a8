// The commands vestral-sim takes on its standard input while it runs, so that a user can
// change the adapter and the bus by hand as a test does:
//   devices                 list the devices on the bus
//   add ID | remove ID      a device arrives or leaves (ID as for --device)
//   alarm ID on|off         set or clear a device's alarm
//   short on|off            short the bus or remove the short
//   silent on|off           the adapter stops answering (and listening), or answers again
//   unplug | replug         the adapter leaves the port; comes back in its power-on state
//   unsolicited HH [HH..]   the adapter sends these bytes (hexadecimal) unasked
//   lose N | extra N HH     the answer byte N places from now is lost / followed by HH
//   clear                   all answer faults off
//   state ID                a switch's latches, pins (and activity), a counter's counts
//   pin ID CHANNEL low|free a load holds a switch's pin low, or lets it go
//   pulse ID A|B [N]        N pulses (1) on a counter's input A (page 14) or B (page 15)
//   status                  mode, rate, level of the chip
//   trace                   the whole trace so far
//   help                    this list
#pragma once

#include <string>

#include "emulator.h"

namespace sim {

// Carries out one command line; returns the reply to print (one or more lines, each ending in
// a newline), "unknown command" and the like for bad input.
std::string RunConsoleCommand(Emulator& emulator, const std::string& line);

}  // namespace sim

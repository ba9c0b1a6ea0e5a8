// The benchmark's figures, as a table for people or as JSON.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "measurement.h"

namespace bench {

// System calls per exchange, from the traced copy.
struct SyscallFigure {
  bool counted = false;
  double all = 0;                                      // every thread
  double caller = 0;                                   // the thread that calls the library
  std::vector<std::pair<std::string, double>> byName;  // the most frequent first
};

struct Figure {
  std::string path = "socket";  // how the port reaches the emulator: "socket" or "pty"
  std::string operation;
  std::string unit;
  int speed = 0;
  std::uint32_t rate = 0;  // the line rate the operation runs at
  bool paced = true;       // the emulator kept the wire and bus times
  int exchanges = 0;       // per run, and the bytes each way
  int bytesSent = 0;
  int bytesReceived = 0;
  // Per run, and in the unit: the verified limit (the wire with the listening that proves the
  // answers the exchange's own, Limit::kVerified) and the pure wire (Limit::kWire).
  double limitMicros = 0;
  double limit = 0;
  double wireLimitMicros = 0;
  double wireLimit = 0;
  Spread measured;   // in the unit
  Spread ratio;      // limit / measured: 1.0 is the verified limit
  Spread wireRatio;  // wire limit / measured: 1.0 is the pure wire
  Spread exchangesPerSecond;
  Spread cpuMicrosPerExchange;
  Spread callerCpuMicrosPerExchange;
  Spread callerWaitsPerExchange;
  double microsPerExchange = 0;  // the median run's time, per exchange
  double kernelMicros = 0;       // the path's bare round trip
  SyscallFigure syscalls;

  // Per exchange above the verified limit, and its parts: the kernel's bare round trip and what is
  // left, which is ours (the library, the host layer and the emulator).
  double OverheadMicros() const;
  double LibraryMicros() const { return OverheadMicros() - kernelMicros; }
  // Identifies the figure across the timed run and the counting copy.
  std::string Key() const;
};

Figure FigureOf(const Operation& operation, int speed, bool paced, const WirePlan& plan,
                const Measurement& measurement);
SyscallFigure SyscallFigureOf(const RawSyscallCounts& counts, double exchanges);

struct Machine {
  std::string processor;
  int cores = 0;
  double loadAtStart = 0;                             // the one-minute load average
  std::map<std::string, double> bareRoundTripMicros;  // by path
  bool syscallsCounted = false;
};
Machine ThisMachine();

void PrintTable(std::ostream& out, const Machine& machine, const std::vector<Figure>& figures);
void PrintJson(std::ostream& out, const Machine& machine, const std::vector<Figure>& figures);

}  // namespace bench

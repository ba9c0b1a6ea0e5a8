// The benchmark's figures, as a table for people or as JSON.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "measurement.h"

namespace bench {

struct Figure {
  std::string operation;
  std::string unit;
  int speed = 0;
  std::uint32_t rate = 0;  // the line rate the operation runs at
  bool paced = true;       // the emulator kept the wire and bus times
  int exchanges = 0;       // per run, and the bytes each way
  int bytesSent = 0;
  int bytesReceived = 0;
  double limitMicros = 0;  // per run
  double limit = 0;        // in the unit
  Spread measured;         // in the unit
  Spread ratio;            // limit / measured: 1.0 is the wire
  Spread exchangesPerSecond;
  Spread cpuMicrosPerExchange;
};

Figure FigureOf(const Operation& operation, int speed, bool paced, const WirePlan& plan,
                const Measurement& measurement);

struct Machine {
  std::string processor;
  int cores = 0;
  double loadAtStart = 0;  // the one-minute load average
};
Machine ThisMachine();

void PrintTable(std::ostream& out, const Machine& machine, const std::vector<Figure>& figures);
void PrintJson(std::ostream& out, const Machine& machine, const std::vector<Figure>& figures);

}  // namespace bench

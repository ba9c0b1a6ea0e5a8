// The bus operations the benchmark measures: how each one is brought to its steady state, one
// run of it (with a check of its result), and its strings for the limit model.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "library.h"
#include "limit_model.h"

namespace bench {

// A set-up port of the loaded library: its session and the bus speed selected.
struct Port {
  Library& library;
  std::int32_t session = 0;
  int speed = 0;
};

struct Operation {
  std::string name;            // e.g. "ZNBlockIO 128"
  std::string unit;            // "devices/s", "operations/s", "bytes/s", ...
  double amount = 1;           // of the unit, per run
  int devices = 1;             // the bus it needs: this many devices
  std::uint8_t family = 0x28;  // of this family, with serial numbers 1, 2, ...
  // Puts the adapter into the state the runs keep it in.
  std::function<void(Port&)> prepare;
  // One run; false when its result is not what the bus must give.
  std::function<bool(Port&)> run;
  // The same, for the limit model: the lead-in, then the run.
  std::function<void(LineState&)> planLeadIn;
  std::function<WirePlan(LineState&)> plan;
};

// Every operation of the benchmark, in the order of the report.
std::vector<Operation> AllOperations();

// The wire plan of one run in the steady state at the port's speed.
WirePlan SteadyPlanOf(const Operation& operation, int speed);

}  // namespace bench

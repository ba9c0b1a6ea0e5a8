// Timing an operation: repetitions of a run of its loop, each with its wall time and the CPU
// time this process spent (the library's and the host layer's: the adapter runs elsewhere).
#pragma once

#include <string>
#include <vector>

#include "operations.h"
#include "syscall_count.h"

namespace bench {

struct Repetition {
  double seconds = 0;
  double cpuSeconds = 0;        // every thread of this process
  double callerCpuSeconds = 0;  // the thread that calls the library
  long callerWaits = 0;         // times that thread gave up the processor to wait
  int runs = 0;
};

struct Measurement {
  std::vector<Repetition> repetitions;
};

struct MeasureOptions {
  int repetitions = 5;
  double secondsPerRepetition = 0.3;  // the loop is sized to last about this long
  bool quick = false;                 // one run, not prepared: it works, no figures
};

// Prepares the operation, sizes its loop and times the repetitions. Throws std::runtime_error
// when a run gives a wrong result.
Measurement Measure(const Operation& operation, Port& port, const MeasureOptions& options);

// Prepares the operation and counts the system calls of `runs` runs (in the traced copy).
RawSyscallCounts CountSyscalls(const Operation& operation, Port& port, int runs);

struct Spread {
  double min = 0;
  double median = 0;
  double max = 0;
};
Spread SpreadOf(std::vector<double> values);

}  // namespace bench

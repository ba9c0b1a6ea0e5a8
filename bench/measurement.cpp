/*
 * Times an operation by running its loop between two readings of a steady clock and of the
 * kernel's CPU accounting, and reduces lists of figures to min, median and max. Measure times one
 * probe run after the operation's prepare, sizes the loop from it and records each repetition;
 * CountSyscalls drives the same loop between two marks instead of clocks. A run that reports a
 * wrong result ends either of them with an exception.
 */
#include "measurement.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace bench {
namespace {

constexpr int kMostRuns = 1000000;

struct Usage {
  double cpuSeconds = 0;
  long waits = 0;
};

Usage UsageOf(int who) {
  rusage usage = {};
  ::getrusage(who, &usage);
  const auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_nvcsw};
}

void RunAll(const Operation& operation, Port& port, int runs) {
  for (int i = 0; i < runs; ++i) {
    if (!operation.run(port)) {
      throw std::runtime_error(operation.name + " at speed " + std::to_string(port.speed) +
                               " gave a wrong result");
    }
  }
}

Repetition TimeRuns(const Operation& operation, Port& port, int runs) {
  Repetition repetition;
  repetition.runs = runs;
  // The CPU readings enclose the clock readings, so their own cost stays out of the wall time,
  // though a little of it enters the CPU time.
  const Usage process = UsageOf(RUSAGE_SELF);
  const Usage caller = UsageOf(RUSAGE_THREAD);
  const auto start = std::chrono::steady_clock::now();
  RunAll(operation, port, runs);
  repetition.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  repetition.cpuSeconds = UsageOf(RUSAGE_SELF).cpuSeconds - process.cpuSeconds;
  const Usage callerEnd = UsageOf(RUSAGE_THREAD);
  repetition.callerCpuSeconds = callerEnd.cpuSeconds - caller.cpuSeconds;
  repetition.callerWaits = callerEnd.waits - caller.waits;
  return repetition;
}

}  // namespace

Measurement Measure(const Operation& operation, Port& port, const MeasureOptions& options) {
  Measurement measurement;
  if (options.quick) {
    measurement.repetitions.push_back(TimeRuns(operation, port, 1));
    return measurement;
  }
  operation.prepare(port);
  const Repetition probe = TimeRuns(operation, port, 1);
  // The floor keeps a probe too short to register from dividing by zero. With 0.3 s asked and a
  // probe of 0.07 s this gives 4.29, rounded up to 5 runs. The clamp works on the double, because
  // converting one beyond int's range is undefined.
  const double runs = options.secondsPerRepetition / std::max(probe.seconds, 1e-7);
  const int perRepetition = static_cast<int>(std::clamp(std::ceil(runs), 1.0, double{kMostRuns}));
  for (int i = 0; i < options.repetitions; ++i) {
    measurement.repetitions.push_back(TimeRuns(operation, port, perRepetition));
  }
  return measurement;
}

RawSyscallCounts CountSyscalls(const Operation& operation, Port& port, int runs) {
  operation.prepare(port);
  MarkSyscalls();
  RunAll(operation, port, runs);
  return MarkSyscalls();
}

Spread SpreadOf(std::vector<double> values) {
  Spread spread;
  if (values.empty()) return spread;
  std::sort(values.begin(), values.end());
  spread.min = values.front();
  spread.max = values.back();
  // Five values have their middle at index 2; four take the mean of indexes 1 and 2.
  const std::size_t middle = values.size() / 2;
  spread.median =
      values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  return spread;
}

}  // namespace bench

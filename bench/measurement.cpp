/*
 * Times the runs of an operation and condenses series of values. Measure prepares the operation,
 * times a single run as a probe and derives from it one loop length that all repetitions share,
 * which makes them comparable.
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

// User and kernel time of all threads of this process; child processes are not counted.
double CpuSeconds() {
  rusage usage = {};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Repetition TimeRuns(const Operation& operation, Port& port, int runs) {
  Repetition repetition;
  repetition.runs = runs;
  // CPU time is read outside the wall-clock interval at both ends, so reading it does not lengthen
  // the measured time.
  const double cpuStart = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) {
    if (!operation.run(port)) {
      throw std::runtime_error(operation.name + " at speed " + std::to_string(port.speed) +
                               " gave a wrong result");
    }
  }
  repetition.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  repetition.cpuSeconds = CpuSeconds() - cpuStart;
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
  const double runs = options.secondsPerRepetition / std::max(probe.seconds, 1e-7);
  // With 0.3 s wanted, a probe of 0.7 ms gives 428.6, rounded up to 429 runs; a probe of 1 s gives
  // 1. The upper bound keeps the value within an int.
  const int perRepetition = static_cast<int>(std::clamp(std::ceil(runs), 1.0, double{kMostRuns}));
  for (int i = 0; i < options.repetitions; ++i) {
    measurement.repetitions.push_back(TimeRuns(operation, port, perRepetition));
  }
  return measurement;
}

Spread SpreadOf(std::vector<double> values) {
  Spread spread;
  if (values.empty()) return spread;
  std::sort(values.begin(), values.end());
  spread.min = values.front();
  spread.max = values.back();
  const std::size_t middle = values.size() / 2;
  // An even count takes the mean of the middle two: 1, 2, 4, 9 gives 3.
  spread.median =
      values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  return spread;
}

}  // namespace bench

#include "report.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace bench {
namespace {

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string General(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// Figures from 0.1 to 10^7 in four or five significant places.
std::string Amount(double value) { return Fixed(value, value >= 100 ? 0 : value >= 10 ? 1 : 2); }

std::string Padded(const std::string& text, std::size_t width, bool left = false) {
  if (text.size() >= width) return text;
  const std::string blanks(width - text.size(), ' ');
  return left ? text + blanks : blanks + text;
}

std::string JsonString(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string JsonSpread(const Spread& spread) {
  return "{\"min\": " + General(spread.min) + ", \"median\": " + General(spread.median) +
         ", \"max\": " + General(spread.max) + "}";
}

double LoadAverage() {
  double load = 0;
  return ::getloadavg(&load, 1) == 1 ? load : -1;
}

}  // namespace

Figure FigureOf(const Operation& operation, int speed, bool paced, const WirePlan& plan,
                const Measurement& measurement) {
  Figure figure;
  figure.operation = operation.name;
  figure.unit = operation.unit;
  figure.speed = speed;
  figure.rate = plan.exchanges.empty() ? 0 : plan.exchanges.back().rate;
  figure.paced = paced;
  figure.exchanges = static_cast<int>(plan.exchanges.size());
  figure.bytesSent = plan.BytesSent();
  figure.bytesReceived = plan.BytesReceived();
  figure.limitMicros = LimitMicros(plan);
  figure.limit = operation.amount / (figure.limitMicros / 1e6);
  std::vector<double> measured, ratio, exchangesPerSecond, cpu;
  for (const Repetition& repetition : measurement.repetitions) {
    const double perRun = repetition.seconds / repetition.runs;
    const double exchanges = static_cast<double>(repetition.runs) * figure.exchanges;
    measured.push_back(operation.amount / perRun);
    ratio.push_back(figure.limitMicros / 1e6 / perRun);
    exchangesPerSecond.push_back(exchanges / repetition.seconds);
    cpu.push_back(repetition.cpuSeconds * 1e6 / exchanges);
  }
  figure.measured = SpreadOf(measured);
  figure.ratio = SpreadOf(ratio);
  figure.exchangesPerSecond = SpreadOf(exchangesPerSecond);
  figure.cpuMicrosPerExchange = SpreadOf(cpu);
  return figure;
}

Machine ThisMachine() {
  Machine machine;
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) != 0) continue;
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos)
      machine.processor = line.substr(line.find_first_not_of(' ', colon + 1));
    break;
  }
  machine.cores = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  machine.loadAtStart = LoadAverage();
  return machine;
}

void PrintTable(std::ostream& out, const Machine& machine, const std::vector<Figure>& figures) {
  std::size_t nameWidth = 14;
  for (const Figure& figure : figures) nameWidth = std::max(nameWidth, figure.operation.size() + 2);
  out << "machine: " << machine.processor << ", " << machine.cores << " cores, load average "
      << Fixed(machine.loadAtStart, 2) << " at the start, " << Fixed(LoadAverage(), 2)
      << " at the end\n";
  out << "limit: the wire time of the bytes each run exchanges (10 bit times a byte each way, "
         "answers overlapping later bytes), the adapter's bus time, the protocol's pauses, and "
         "the listening for a further answer after a touch, a block and a search\n\n";
  out << "with wire and bus times (figures: min / median / max of the repetitions)\n";
  out << Padded("operation", nameWidth, true) << Padded("speed", 6) << Padded("baud", 8)
      << Padded("unit", 14) << Padded("min", 10) << Padded("median", 10) << Padded("max", 10)
      << Padded("limit", 10) << Padded("ratio", 7) << Padded("cpu us/x", 10) << Padded("x", 4)
      << Padded("out", 6) << Padded("in", 6) << "\n";
  for (const Figure& figure : figures) {
    if (!figure.paced) continue;
    out << Padded(figure.operation, nameWidth, true) << Padded(std::to_string(figure.speed), 6)
        << Padded(std::to_string(figure.rate), 8) << Padded(figure.unit, 14)
        << Padded(Amount(figure.measured.min), 10) << Padded(Amount(figure.measured.median), 10)
        << Padded(Amount(figure.measured.max), 10) << Padded(Amount(figure.limit), 10)
        << Padded(Fixed(figure.ratio.median, 2), 7)
        << Padded(Fixed(figure.cpuMicrosPerExchange.median, 1), 10)
        << Padded(std::to_string(figure.exchanges), 4)
        << Padded(std::to_string(figure.bytesSent), 6)
        << Padded(std::to_string(figure.bytesReceived), 6) << "\n";
  }
  out << "(ratio: limit / median; cpu us/x: this process's CPU time per exchange; x, out, in: "
         "exchanges and bytes each way per run)\n\n";
  out << "without wire and bus times: the library's and the host layer's own cost\n";
  out << Padded("operation", nameWidth, true) << Padded("speed", 6) << Padded("exchanges/s min", 17)
      << Padded("median", 10) << Padded("max", 10) << Padded("cpu us/x", 10) << "\n";
  for (const Figure& figure : figures) {
    if (figure.paced) continue;
    out << Padded(figure.operation, nameWidth, true) << Padded(std::to_string(figure.speed), 6)
        << Padded(Amount(figure.exchangesPerSecond.min), 17)
        << Padded(Amount(figure.exchangesPerSecond.median), 10)
        << Padded(Amount(figure.exchangesPerSecond.max), 10)
        << Padded(Fixed(figure.cpuMicrosPerExchange.median, 1), 10) << "\n";
  }
}

void PrintJson(std::ostream& out, const Machine& machine, const std::vector<Figure>& figures) {
  out << "{\n  \"machine\": {\"processor\": " << JsonString(machine.processor)
      << ", \"cores\": " << machine.cores
      << ", \"load_at_start\": " << Fixed(machine.loadAtStart, 2)
      << ", \"load_at_end\": " << Fixed(LoadAverage(), 2) << "},\n  \"figures\": [";
  for (std::size_t i = 0; i < figures.size(); ++i) {
    const Figure& figure = figures[i];
    out << (i == 0 ? "\n" : ",\n") << "    {\"operation\": " << JsonString(figure.operation)
        << ", \"speed\": " << figure.speed << ", \"baud\": " << figure.rate
        << ", \"paced\": " << (figure.paced ? "true" : "false")
        << ", \"unit\": " << JsonString(figure.unit) << ", \"exchanges\": " << figure.exchanges
        << ", \"bytes_sent\": " << figure.bytesSent
        << ", \"bytes_received\": " << figure.bytesReceived
        << ", \"limit_us\": " << Fixed(figure.limitMicros, 1)
        << ", \"limit\": " << General(figure.limit)
        << ", \"measured\": " << JsonSpread(figure.measured)
        << ", \"ratio\": " << JsonSpread(figure.ratio)
        << ", \"exchanges_per_second\": " << JsonSpread(figure.exchangesPerSecond)
        << ", \"cpu_us_per_exchange\": " << JsonSpread(figure.cpuMicrosPerExchange) << "}";
  }
  out << "\n  ]\n}\n";
}

}  // namespace bench

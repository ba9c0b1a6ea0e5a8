/*
 * Turns wire plans and raw repetitions into figures, and prints these as text tables or as JSON.
 * FigureOf sets the limits computed from a plan beside the measured times, per run and per
 * exchange, and SyscallFigureOf scales the traced counts to one exchange. FigureOf fills a Figure
 * only in part: the path, the kernel's share and the system calls are for its caller to add before
 * printing. ThisMachine belongs before the measuring and the printers after it, since each reads
 * the load average at the moment it is called. The tables pick paced or unpaced figures out of one
 * list, while the JSON keeps them together with a flag.
 */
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

// Six significant digits, for values whose size is not known beforehand: 1234567 becomes
// 1.23457e+06, which JSON accepts as a number.
std::string General(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// Figures from 0.1 to 10^7 in four or five significant places.
std::string Amount(double value) { return Fixed(value, value >= 100 ? 0 : value >= 10 ? 1 : 2); }

// Fills up to the width but does not cut: a text as wide as its column or wider is returned whole
// and pushes the rest of its row to the right.
std::string Padded(const std::string& text, std::size_t width, bool left = false) {
  if (text.size() >= width) return text;
  const std::string blanks(width - text.size(), ' ');
  return left ? text + blanks : blanks + text;
}

// A quote or a backslash in the text gets a backslash before it, so that neither can end the
// string early or change the character that follows.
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

// Takes the first of the system's averages, that of the last minute. A failure gives -1, which no
// real load can be, and the printers show it as -1.00.
double LoadAverage() {
  double load = 0;
  return ::getloadavg(&load, 1) == 1 ? load : -1;
}

}  // namespace

// What an exchange took beyond the verified limit. With 4 exchanges a run, a limit of 2000 us and
// a median of 620 us per exchange, it is 620 - 500 = 120 us. A median below the limit makes it
// negative.
double Figure::OverheadMicros() const {
  return exchanges == 0 ? 0 : microsPerExchange - limitMicros / exchanges;
}

// Joins the fields that tell one figure from another, as in "socket paced 0 search 8". The path
// must be set first, which FigureOf does not do.
std::string Figure::Key() const {
  return path + (paced ? " paced " : " unpaced ") + std::to_string(speed) + " " + operation;
}

Figure FigureOf(const Operation& operation, int speed, bool paced, const WirePlan& plan,
                const Measurement& measurement) {
  Figure figure;
  figure.operation = operation.name;
  figure.unit = operation.unit;
  figure.speed = speed;
  // The rate of the last exchange stands for the whole run in the reports, even if the plan
  // changes rate on the way.
  figure.rate = plan.exchanges.empty() ? 0 : plan.exchanges.back().rate;
  figure.paced = paced;
  figure.exchanges = static_cast<int>(plan.exchanges.size());
  figure.bytesSent = plan.BytesSent();
  figure.bytesReceived = plan.BytesReceived();
  figure.limitMicros = LimitMicros(plan, Limit::kVerified);
  // From the time of a run to a rate in the operation's unit: 128 bytes with a limit of 16000 us,
  // or 0.016 s, give 8000 bytes/s.
  figure.limit = operation.amount / (figure.limitMicros / 1e6);
  figure.wireLimitMicros = LimitMicros(plan, Limit::kWire);
  figure.wireLimit = operation.amount / (figure.wireLimitMicros / 1e6);
  std::vector<double> measured, ratio, wireRatio, exchangesPerSecond, cpu, callerCpu, callerWaits,
      perX;
  for (const Repetition& repetition : measurement.repetitions) {
    // If 25 runs took 0.5 s, a run took 0.02 s: 128 bytes then make 6400 bytes/s, and against a
    // limit of 16000 us the ratio is 0.8. A ratio of 1 means the limit was reached, and a smaller
    // one means slower.
    const double perRun = repetition.seconds / repetition.runs;
    // All exchanges of the repetition: 25 runs of 4 make 100, so 0.5 s is 5000 us for each. The
    // product is made in double because a large run count times the exchanges could overflow an
    // int.
    const double exchanges = static_cast<double>(repetition.runs) * figure.exchanges;
    measured.push_back(operation.amount / perRun);
    ratio.push_back(figure.limitMicros / 1e6 / perRun);
    wireRatio.push_back(figure.wireLimitMicros / 1e6 / perRun);
    exchangesPerSecond.push_back(exchanges / repetition.seconds);
    cpu.push_back(repetition.cpuSeconds * 1e6 / exchanges);
    callerCpu.push_back(repetition.callerCpuSeconds * 1e6 / exchanges);
    callerWaits.push_back(static_cast<double>(repetition.callerWaits) / exchanges);
    perX.push_back(repetition.seconds * 1e6 / exchanges);
  }
  // Each list is sorted and reduced on its own, so the min, median and max of different spreads
  // need not come from the same repetition. A measurement without repetitions leaves zeros.
  figure.measured = SpreadOf(measured);
  figure.ratio = SpreadOf(ratio);
  figure.wireRatio = SpreadOf(wireRatio);
  figure.exchangesPerSecond = SpreadOf(exchangesPerSecond);
  figure.cpuMicrosPerExchange = SpreadOf(cpu);
  figure.callerCpuMicrosPerExchange = SpreadOf(callerCpu);
  figure.callerWaitsPerExchange = SpreadOf(callerWaits);
  // Only the median is kept here, and it is the time from which OverheadMicros takes the limit.
  figure.microsPerExchange = SpreadOf(perX).median;
  return figure;
}

SyscallFigure SyscallFigureOf(const RawSyscallCounts& counts, double exchanges) {
  SyscallFigure figure;
  // Returning before counted is set lets the printers tell "not counted" from a count of zero, and
  // keeps the divisions below away from zero.
  if (exchanges <= 0) return figure;
  figure.counted = true;
  figure.all = static_cast<double>(counts.all) / exchanges;
  figure.caller = static_cast<double>(counts.caller) / exchanges;
  for (int number = 0; number < kCountedNumbers; ++number) {
    // Calls that were not made are left out, so the list holds only names with a count above zero.
    if (counts.byNumber[number] == 0) continue;
    figure.byName.emplace_back(SyscallName(number), counts.byNumber[number] / exchanges);
  }
  // Highest count first, which PrintCalls relies on when it cuts the list short. Calls with equal
  // counts may come in any order.
  std::sort(figure.byName.begin(), figure.byName.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  return figure;
}

Machine ThisMachine() {
  Machine machine;
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    // A match at position 0 means that the line starts with this text. The file repeats the line
    // for each processor, so the first is enough; without such a line the name keeps its initial
    // value.
    if (line.rfind("model name", 0) != 0) continue;
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos)
      machine.processor = line.substr(line.find_first_not_of(' ', colon + 1));
    break;
  }
  // Counts the processors online now, not those the machine could have.
  machine.cores = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  machine.loadAtStart = LoadAverage();
  return machine;
}

namespace {

// Wide enough for the longest operation's name.
std::size_t NameWidth(const std::vector<Figure>& figures) {
  // The two extra characters keep a gap after the longest name: "temperatures of 8 sensors" has
  // 25, so the column gets 27. All figures are looked at, also those a table skips, so the names
  // take the same width in every table.
  std::size_t width = 14;
  for (const Figure& figure : figures) width = std::max(width, figure.operation.size() + 2);
  return width;
}

// A dash marks figures without a count, so that they are not read as 0.0 calls.
std::string Syscalls(const SyscallFigure& syscalls, double value) {
  return syscalls.counted ? Fixed(value, 1) : "-";
}

void PrintPaced(std::ostream& out, const std::vector<Figure>& figures) {
  const std::size_t width = NameWidth(figures);
  out << "with wire and bus times (figures: min / median / max of the repetitions)\n";
  // The widths here and in the rows below are written out twice and must be changed together, or
  // the headings no longer stand over their columns.
  out << Padded("path", 7, true) << Padded("operation", width, true) << Padded("speed", 6)
      << Padded("baud", 8) << Padded("unit", 14) << Padded("min", 10) << Padded("median", 10)
      << Padded("max", 10) << Padded("wire", 10) << Padded("ratio", 7) << Padded("verified", 10)
      << Padded("ratio", 7) << Padded("cpu us/x", 10) << Padded("sys/x", 7) << Padded("x", 4)
      << Padded("out", 6) << Padded("in", 6) << "\n";
  for (const Figure& figure : figures) {
    if (!figure.paced) continue;
    out << Padded(figure.path, 7, true) << Padded(figure.operation, width, true)
        << Padded(std::to_string(figure.speed), 6) << Padded(std::to_string(figure.rate), 8)
        << Padded(figure.unit, 14) << Padded(Amount(figure.measured.min), 10)
        << Padded(Amount(figure.measured.median), 10) << Padded(Amount(figure.measured.max), 10)
        << Padded(Amount(figure.wireLimit), 10) << Padded(Fixed(figure.wireRatio.median, 2), 7)
        << Padded(Amount(figure.limit), 10) << Padded(Fixed(figure.ratio.median, 2), 7)
        << Padded(Fixed(figure.cpuMicrosPerExchange.median, 1), 10)
        << Padded(Syscalls(figure.syscalls, figure.syscalls.all), 7)
        << Padded(std::to_string(figure.exchanges), 4)
        << Padded(std::to_string(figure.bytesSent), 6)
        << Padded(std::to_string(figure.bytesReceived), 6) << "\n";
  }
  out << "(wire: the pure wire's limit, and its ratio, limit / median; verified: the limit with "
         "the listening after the answers, and its ratio; cpu us/x: this process's CPU time per "
         "exchange; sys/x: its system calls per exchange, with --syscalls; x, out, in: "
         "exchanges and bytes each way per run)\n\n";
}

void PrintOverhead(std::ostream& out, const Machine& machine, const std::vector<Figure>& figures) {
  const std::size_t width = NameWidth(figures);
  out << "above the verified limit, per exchange, in us: the median run less the limit, split "
         "into the kernel's bare round trip";
  for (const auto& [path, micros] : machine.bareRoundTripMicros) {
    out << " (" << path << " " << Fixed(micros, 1) << ")";
  }
  out << " and the rest, ours\n";
  out << Padded("path", 7, true) << Padded("operation", width, true) << Padded("speed", 6)
      << Padded("baud", 8) << Padded("took", 9) << Padded("limit", 9) << Padded("above", 8)
      << Padded("kernel", 8) << Padded("ours", 8) << Padded("cpu", 8) << Padded("caller", 8)
      << Padded("waits", 7) << Padded("sys", 7) << Padded("caller", 7) << "\n";
  for (const Figure& figure : figures) {
    // A figure without exchanges has no share per exchange, and the limit column below divides by
    // their number.
    if (!figure.paced || figure.exchanges == 0) continue;
    out << Padded(figure.path, 7, true) << Padded(figure.operation, width, true)
        << Padded(std::to_string(figure.speed), 6) << Padded(std::to_string(figure.rate), 8)
        << Padded(Fixed(figure.microsPerExchange, 1), 9)
        << Padded(Fixed(figure.limitMicros / figure.exchanges, 1), 9)
        << Padded(Fixed(figure.OverheadMicros(), 1), 8) << Padded(Fixed(figure.kernelMicros, 1), 8)
        << Padded(Fixed(figure.LibraryMicros(), 1), 8)
        << Padded(Fixed(figure.cpuMicrosPerExchange.median, 1), 8)
        << Padded(Fixed(figure.callerCpuMicrosPerExchange.median, 1), 8)
        << Padded(Fixed(figure.callerWaitsPerExchange.median, 1), 7)
        << Padded(Syscalls(figure.syscalls, figure.syscalls.all), 7)
        << Padded(Syscalls(figure.syscalls, figure.syscalls.caller), 7) << "\n";
  }
  out << "(ours: the library's, the host layer's and the emulator's share; cpu, caller: CPU time "
         "of this process and of its calling thread; waits: the times the calling thread gave up "
         "the processor; sys, caller: system calls of this process and of the calling "
         "thread)\n\n";
}

void PrintUnpaced(std::ostream& out, const std::vector<Figure>& figures) {
  const std::size_t width = NameWidth(figures);
  out << "without wire and bus times: the library's and the host layer's own cost\n";
  out << Padded("path", 7, true) << Padded("operation", width, true) << Padded("speed", 6)
      << Padded("exchanges/s min", 17) << Padded("median", 10) << Padded("max", 10)
      << Padded("cpu us/x", 10) << Padded("caller", 8) << Padded("sys/x", 7) << Padded("caller", 7)
      << "\n";
  for (const Figure& figure : figures) {
    // These rows have no limit or ratio columns, because the limits are made of the wire and bus
    // times that such runs leave out.
    if (figure.paced) continue;
    out << Padded(figure.path, 7, true) << Padded(figure.operation, width, true)
        << Padded(std::to_string(figure.speed), 6)
        << Padded(Amount(figure.exchangesPerSecond.min), 17)
        << Padded(Amount(figure.exchangesPerSecond.median), 10)
        << Padded(Amount(figure.exchangesPerSecond.max), 10)
        << Padded(Fixed(figure.cpuMicrosPerExchange.median, 1), 10)
        << Padded(Fixed(figure.callerCpuMicrosPerExchange.median, 1), 8)
        << Padded(Syscalls(figure.syscalls, figure.syscalls.all), 7)
        << Padded(Syscalls(figure.syscalls, figure.syscalls.caller), 7) << "\n";
  }
}

void PrintCalls(std::ostream& out, const std::vector<Figure>& figures) {
  const std::size_t width = NameWidth(figures);
  out << "\nsystem calls per exchange by call, all threads (with wire and bus times)\n";
  for (const Figure& figure : figures) {
    if (!figure.paced || !figure.syscalls.counted) continue;
    out << Padded(figure.path, 7, true) << Padded(figure.operation, width, true)
        << Padded(std::to_string(figure.speed), 2) << " ";
    // At most eight calls keep the row readable. They are the most frequent, as SyscallFigureOf
    // has sorted them; the JSON lists them all.
    for (std::size_t i = 0; i < figure.syscalls.byName.size() && i < 8; ++i) {
      const auto& [name, count] = figure.syscalls.byName[i];
      out << " " << name << " " << Fixed(count, 1);
    }
    out << "\n";
  }
}

}  // namespace

void PrintTable(std::ostream& out, const Machine& machine, const std::vector<Figure>& figures) {
  // The load at the end is read while this line is printed, so it describes the end of the
  // measuring only when the table is printed right after it.
  out << "machine: " << machine.processor << ", " << machine.cores << " cores, load average "
      << Fixed(machine.loadAtStart, 2) << " at the start, " << Fixed(LoadAverage(), 2)
      << " at the end\n";
  out << "wire: the wire time of the bytes each run exchanges (10 bit times a byte each way, "
         "answers overlapping later bytes), the adapter's bus time and the protocol's pauses; "
         "verified: that and the listening for a further answer after a touch, a block's last "
         "chunk and a search (one answer time after the last answer, and until its nominal "
         "time)\n";
  if (machine.syscallsCounted) {
    out << "system calls: counted in a traced copy of the benchmark that times nothing\n";
  }
  out << "\n";
  PrintPaced(out, figures);
  PrintOverhead(out, machine, figures);
  PrintUnpaced(out, figures);
  // Without a traced copy there is nothing to break down by call, and the tables above show dashes
  // in their columns for system calls.
  if (machine.syscallsCounted) PrintCalls(out, figures);
}

namespace {

std::string JsonSyscalls(const SyscallFigure& syscalls) {
  // A null keeps the key in every figure, so a reader of the JSON can tell "not counted" from zero
  // without testing whether the key exists.
  if (!syscalls.counted) return "null";
  std::string text = "{\"all\": " + General(syscalls.all) +
                     ", \"caller\": " + General(syscalls.caller) + ", \"by_call\": {";
  for (std::size_t i = 0; i < syscalls.byName.size(); ++i) {
    text += (i == 0 ? "" : ", ") + JsonString(syscalls.byName[i].first) + ": " +
            General(syscalls.byName[i].second);
  }
  return text + "}}";
}

}  // namespace

void PrintJson(std::ostream& out, const Machine& machine, const std::vector<Figure>& figures) {
  out << "{\n  \"machine\": {\"processor\": " << JsonString(machine.processor)
      << ", \"cores\": " << machine.cores
      << ", \"load_at_start\": " << Fixed(machine.loadAtStart, 2)
      << ", \"load_at_end\": " << Fixed(LoadAverage(), 2) << ", \"bare_round_trip_us\": {";
  // The loop has no index to compare with 0, so this flag holds back the comma before the first
  // path.
  bool first = true;
  for (const auto& [path, micros] : machine.bareRoundTripMicros) {
    out << (first ? "" : ", ") << JsonString(path) << ": " << Fixed(micros, 2);
    first = false;
  }
  out << "}},\n  \"figures\": [";
  for (std::size_t i = 0; i < figures.size(); ++i) {
    const Figure& figure = figures[i];
    // The comma goes before each figure but the first, since JSON allows none after the last. An
    // empty list still closes as a valid empty array.
    out << (i == 0 ? "\n" : ",\n") << "    {\"path\": " << JsonString(figure.path)
        << ", \"operation\": " << JsonString(figure.operation) << ", \"speed\": " << figure.speed
        << ", \"baud\": " << figure.rate << ", \"paced\": " << (figure.paced ? "true" : "false")
        << ", \"unit\": " << JsonString(figure.unit) << ", \"exchanges\": " << figure.exchanges
        << ", \"bytes_sent\": " << figure.bytesSent
        << ", \"bytes_received\": " << figure.bytesReceived
        << ", \"limit_us\": " << Fixed(figure.limitMicros, 1)
        << ", \"limit\": " << General(figure.limit)
        << ", \"wire_limit_us\": " << Fixed(figure.wireLimitMicros, 1)
        << ", \"wire_limit\": " << General(figure.wireLimit)
        << ", \"measured\": " << JsonSpread(figure.measured)
        << ", \"ratio\": " << JsonSpread(figure.ratio)
        << ", \"wire_ratio\": " << JsonSpread(figure.wireRatio)
        << ", \"exchanges_per_second\": " << JsonSpread(figure.exchangesPerSecond)
        << ", \"us_per_exchange\": " << General(figure.microsPerExchange)
        << ", \"above_limit_us_per_exchange\": {\"all\": " << General(figure.OverheadMicros())
        << ", \"kernel\": " << General(figure.kernelMicros)
        << ", \"ours\": " << General(figure.LibraryMicros()) << "}"
        << ", \"cpu_us_per_exchange\": " << JsonSpread(figure.cpuMicrosPerExchange)
        << ", \"caller_cpu_us_per_exchange\": " << JsonSpread(figure.callerCpuMicrosPerExchange)
        << ", \"caller_waits_per_exchange\": " << JsonSpread(figure.callerWaitsPerExchange)
        << ", \"syscalls_per_exchange\": " << JsonSyscalls(figure.syscalls) << "}";
  }
  out << "\n  ]\n}\n";
}

}  // namespace bench

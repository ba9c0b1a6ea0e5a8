// vestral-bench: every bus operation against an emulated adapter that keeps the wire's pace,
// beside the limit the wire and the protocol set; then the same without the pace, which leaves
// the library's and the host layer's own cost. The port reaches the emulator through the host
// layer's socket or, as a real serial port is reached, through the tty driver on a
// pseudo-terminal.
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "emulated_adapter.h"
#include "library.h"
#include "measurement.h"
#include "operations.h"
#include "options.h"
#include "report.h"
#include "round_trip.h"
#include "syscall_count.h"

namespace {

using bench::Options;

// Exchanges counted per figure in the traced copy, at the least.
constexpr int kCountedExchanges = 200;

// Installed (bin/vestral-bench beside bin/vestral-sim, the libraries in the library folder beside
// bin/), the benchmark measures what is installed beside it; in the build folder, what this
// build made.
void FindInstalledFiles(Options& options) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return;
  const std::filesystem::path bin = self.parent_path();
  const std::filesystem::path lib = bin.parent_path() / VESTRAL_BENCH_INSTALLED_LIBDIR;
  const std::filesystem::path sim = bin / "vestral-sim";
  const std::filesystem::path library = lib / VESTRAL_BENCH_LIBRARY_FILE;
  const std::filesystem::path devices = lib / VESTRAL_BENCH_DEVICE_LIBRARY_FILE;
  if (!std::filesystem::exists(sim, error) || !std::filesystem::exists(library, error) ||
      !std::filesystem::exists(devices, error)) {
    return;
  }
  options.sim = sim.string();
  options.library = library.string();
  options.devices = devices.string();
}

// A system root of the benchmark's own, removed at the end.
class Root {
 public:
  Root() {
    // mkdtemp writes the final name over the X's, so it needs a writable string, not a literal.
    std::string pattern = "/tmp/vestral-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a root");
    path_ = pattern;
    ::setenv("VESTRAL_ROOT", path_.c_str(), 1);
  }
  ~Root() {
    std::error_code ignored;
    // The overload with an error code reports a failed removal instead of throwing out of a
    // destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The buses the operations need, in the order of the report: a family and how many devices of
// it.
using BusKind = std::pair<int, int>;
std::vector<BusKind> Buses(const Options& options) {
  std::vector<BusKind> buses;
  for (const bench::Operation& operation : bench::AllOperations()) {
    const BusKind bus{operation.family, operation.devices};
    if (operation.name.find(options.only) != std::string::npos &&
        std::find(buses.begin(), buses.end(), bus) == buses.end()) {
      buses.push_back(bus);
    }
  }
  return buses;
}

using Visit = std::function<void(const bench::Operation&, bench::Port&, bench::Figure&)>;

// One emulated adapter with `devices` devices on its bus, on a port of its own: every
// operation that needs that bus, at both speeds, handed to `visit` with its figure's identity.
void VisitBus(bench::Library& library, const Options& options, const std::string& root, int com,
              BusKind bus, bool paced, bench::Path path, const Visit& visit) {
  const int devices = bus.second;
  bench::AdapterOptions adapterOptions{
      options.sim, root, com, devices, paced, path == bench::Path::kPty, bus.first};
  bench::EmulatedAdapter adapter(adapterOptions);
  std::int32_t flags = 1;  // a session that does not expire
  bench::Port port{library, library.ZNExtendedStartSession(com, 0, &flags), 0};
  if (port.session == 0) throw std::runtime_error("no session on COM" + std::to_string(com));
  if (library.ZNSetup(port.session) != VESTRAL_ADAPTER_FOUND)
    throw std::runtime_error("ZNSetup did not find the adapter");
  for (int speed : {0, 1}) {
    if (library.ZNMivelCom(port.session, 0, speed) != speed) {
      throw std::runtime_error("cannot select speed " + std::to_string(speed));
    }
    port.speed = speed;
    for (const bench::Operation& operation : bench::AllOperations()) {
      if (operation.devices != devices || operation.family != bus.first) continue;
      if (operation.name.find(options.only) == std::string::npos) continue;
      bench::Figure figure;
      figure.path = bench::NameOf(path);
      figure.operation = operation.name;
      figure.speed = speed;
      figure.paced = paced;
      visit(operation, port, figure);
    }
  }
  library.ZNClose(port.session);
  library.ZNEndSession(port.session);
}

void VisitAll(bench::Library& library, const Options& options, const std::string& root,
              const Visit& visit) {
  int com = 1;
  for (bench::Path path : options.paths) {
    for (bool paced : {true, false}) {
      if (!paced && options.pacedOnly) continue;
      for (const BusKind& bus : Buses(options)) {
        VisitBus(library, options, root, com++, bus, paced, path, visit);
      }
    }
  }
}

// The traced copy: the counts of each figure, one line each (key, exchanges, all, caller, then
// pairs of call number and count).
void CountAll(bench::Library& library, const Options& options, const std::string& root) {
  std::ofstream into(options.countInto);
  VisitAll(library, options, root,
           [&](const bench::Operation& operation, bench::Port& port, bench::Figure& figure) {
             const int exchanges =
                 static_cast<int>(bench::SteadyPlanOf(operation, port.speed).exchanges.size());
             if (exchanges == 0) return;
             const int runs =
                 options.measure.quick ? 1 : (kCountedExchanges + exchanges - 1) / exchanges;
             const bench::RawSyscallCounts counts = bench::CountSyscalls(operation, port, runs);
             // An operation that makes more exchanges than its plan (the device library asks
             // a converting sensor again and again whether it is done) is counted per
             // exchange made.
             const std::uint64_t made = std::max<std::uint64_t>(
                 static_cast<std::uint64_t>(runs) * exchanges, counts.portWrites);
             into << figure.Key() << "\t" << made << "\t" << counts.all << "\t" << counts.caller
                  << "\t";
             for (int number = 0; number < bench::kCountedNumbers; ++number) {
               if (counts.byNumber[number] != 0)
                 into << number << " " << counts.byNumber[number] << " ";
             }
             into << "\n";
           });
  if (!into) throw std::runtime_error("cannot write " + options.countInto);
}

// Runs the traced copy with the same choice of figures; the counts by figure, or none when the
// copy could not be traced.
std::map<std::string, bench::SyscallFigure> CountInCopy(const Options& options,
                                                        const std::string& root) {
  std::vector<std::string> words = {"/proc/self/exe"};
  for (std::size_t i = 1; i < options.words.size(); ++i) {
    if (options.words[i] == "--syscalls" || options.words[i] == "--json") continue;
    words.push_back(options.words[i]);
  }
  const std::string file = root + "/syscalls";
  words.insert(words.end(), {"--count-syscalls-into", file});
  std::map<std::string, bench::SyscallFigure> figures;
  const int status = bench::RunCountingSyscalls(words);
  if (status != 0) {
    std::cerr << "vestral-bench: system calls not counted (the traced copy "
              << (status < 0 ? "could not be traced" : "failed") << ")\n";
    return figures;
  }
  std::ifstream lines(file);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string key;
    double exchanges = 0;
    bench::RawSyscallCounts counts;
    if (!std::getline(fields, key, '\t') || !(fields >> exchanges >> counts.all >> counts.caller))
      continue;
    for (int number = 0, count = 0; fields >> number >> count;) {
      if (number >= 0 && number < bench::kCountedNumbers)
        counts.byNumber[number] = static_cast<std::uint32_t>(count);
    }
    figures[key] = bench::SyscallFigureOf(counts, exchanges);
  }
  return figures;
}

// --quick: a line an operation that ran (or its JSON), no figures.
void PrintQuick(std::ostream& out, const std::vector<bench::Figure>& figures, bool json) {
  if (json) {
    out << "{\"quick\": true, \"ran\": [";
    for (std::size_t i = 0; i < figures.size(); ++i) {
      out << (i > 0 ? ", " : "") << "{\"path\": \"" << figures[i].path << "\", \"operation\": \""
          << figures[i].operation << "\", \"speed\": " << figures[i].speed
          << ", \"paced\": " << (figures[i].paced ? "true" : "false") << "}";
    }
    out << "]}\n";
    return;
  }
  for (const bench::Figure& figure : figures) {
    out << "ran once  " << figure.path << "  " << figure.operation << "  speed " << figure.speed
        << (figure.paced ? "  paced" : "  unpaced") << "\n";
  }
  out << figures.size() << " runs, each as the operation should (--quick: no figures)\n";
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  options.library = VESTRAL_BENCH_LIBRARY;
  options.devices = VESTRAL_BENCH_DEVICE_LIBRARY;
  options.sim = VESTRAL_BENCH_SIM;
  FindInstalledFiles(options);
  std::string problem;
  if (!bench::ParseOptions(argc, argv, options, problem)) {
    std::cerr << "vestral-bench: " << problem << " (see vestral-bench --help)\n";
    return 2;
  }
  if (options.help) {
    std::cout << bench::Usage();
    return 0;
  }
  if (options.version) {
    std::cout << "vestral-bench " << VESTRAL_BENCH_VERSION << "\n";
    return 0;
  }
  try {
    Root root;
    if (!options.countInto.empty()) {
      bench::Library library(options.library, options.devices);
      CountAll(library, options, root.path());
      return 0;
    }
    bench::Machine machine = bench::ThisMachine();
    // Before the library is loaded, so that the copy and the echoing child start clean.
    std::map<std::string, bench::SyscallFigure> syscalls;
    if (options.syscalls) {
      syscalls = CountInCopy(options, root.path());
      machine.syscallsCounted = !syscalls.empty();
    }
    for (bench::Path path : options.paths) {
      machine.bareRoundTripMicros[bench::NameOf(path)] = bench::BareRoundTripMicros(path);
    }
    bench::Library library(options.library, options.devices);
    std::vector<bench::Figure> figures;
    VisitAll(library, options, root.path(),
             [&](const bench::Operation& operation, bench::Port& port, bench::Figure& identity) {
               const bench::Measurement measurement =
                   bench::Measure(operation, port, options.measure);
               bench::Figure figure =
                   bench::FigureOf(operation, port.speed, identity.paced,
                                   bench::SteadyPlanOf(operation, port.speed), measurement);
               figure.path = identity.path;
               figure.kernelMicros = machine.bareRoundTripMicros[figure.path];
               const auto counted = syscalls.find(figure.Key());
               if (counted != syscalls.end()) figure.syscalls = counted->second;
               figures.push_back(figure);
               if (!options.json) std::cerr << "." << std::flush;
             });
    if (!options.json) std::cerr << "\n";
    if (options.measure.quick) {
      // One run each says that each works, and nothing of its speed.
      PrintQuick(std::cout, figures, options.json);
    } else if (options.json) {
      bench::PrintJson(std::cout, machine, figures);
    } else {
      bench::PrintTable(std::cout, machine, figures);
    }
  } catch (const std::exception& error) {
    std::cerr << "vestral-bench: " << error.what() << "\n";
    return 1;
  }
  return 0;
}

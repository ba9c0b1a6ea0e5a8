// vestral-bench: every bus operation against an emulated adapter that keeps the wire's pace,
// beside the limit the wire and the protocol set; then the same without the pace, which leaves
// the library's and the host layer's own cost.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "emulated_adapter.h"
#include "library.h"
#include "measurement.h"
#include "operations.h"
#include "report.h"

namespace {

const char kUsage[] =
    "usage: vestral-bench [options]\n"
    "Measures every bus operation of libvestral.so, and the temperatures of 8 sensors through\n"
    "libvesdev.so, against an emulated adapter (vestral-sim), at speed 0 and 1, with the wire's\n"
    "pace and without it.\n"
    "  --quick           one run of each operation (keeps the benchmark working; no figures)\n"
    "  --repetitions N   repetitions of each measurement (default 5)\n"
    "  --seconds S       about how long each repetition runs (default 0.3)\n"
    "  --paced-only      leave out the runs without the wire's pace\n"
    "  --only TEXT       only the operations whose name contains TEXT\n"
    "  --json            the figures as JSON\n"
    "  --library PATH    the library (default: the one this build made)\n"
    "  --devices PATH    the device library (default: the one this build made)\n"
    "  --sim PATH        the emulator (default: the one this build made)\n"
    "  --help            this text\n";

struct Options {
  bench::MeasureOptions measure;
  bool json = false;
  bool pacedOnly = false;
  std::string only;
  std::string library = VESTRAL_BENCH_LIBRARY;
  std::string devices = VESTRAL_BENCH_DEVICE_LIBRARY;
  std::string sim = VESTRAL_BENCH_SIM;
};

// False when the program is to end at once: with `exitCode` 0 after --help, 2 on a bad option.
bool ParseOptions(int argc, char** argv, Options& options, int& exitCode) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const bool hasValue = i + 1 < argc;
    if (option == "--help" || option == "-h") {
      std::cout << kUsage;
      exitCode = 0;
      return false;
    } else if (option == "--quick") {
      options.measure.quick = true;
    } else if (option == "--json") {
      options.json = true;
    } else if (option == "--paced-only") {
      options.pacedOnly = true;
    } else if (option == "--repetitions" && hasValue) {
      options.measure.repetitions = std::max(1, std::atoi(argv[++i]));
    } else if (option == "--seconds" && hasValue) {
      options.measure.secondsPerRepetition = std::max(0.001, std::atof(argv[++i]));
    } else if (option == "--only" && hasValue) {
      options.only = argv[++i];
    } else if (option == "--library" && hasValue) {
      options.library = argv[++i];
    } else if (option == "--devices" && hasValue) {
      options.devices = argv[++i];
    } else if (option == "--sim" && hasValue) {
      options.sim = argv[++i];
    } else {
      std::cerr << kUsage;
      exitCode = 2;
      return false;
    }
  }
  return true;
}

// A system root of the benchmark's own, removed at the end.
class Root {
 public:
  Root() {
    std::string pattern = "/tmp/vestral-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a root");
    path_ = pattern;
    ::setenv("VESTRAL_ROOT", path_.c_str(), 1);
  }
  ~Root() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool Needed(const Options& options, int devices) {
  for (const bench::Operation& operation : bench::AllOperations()) {
    if (operation.devices == devices && operation.name.find(options.only) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// One emulated adapter with `devices` devices on its bus, on a port of its own: every
// operation that needs that bus, at both speeds.
void MeasureBus(bench::Library& library, const Options& options, const std::string& root, int com,
                int devices, bool paced, std::vector<bench::Figure>& figures) {
  bench::AdapterOptions adapterOptions{options.sim, root, com, devices, paced};
  bench::EmulatedAdapter adapter(adapterOptions);
  std::int32_t flags = 1;  // a session that does not expire
  bench::Port port{library, library.startSession(com, 0, &flags), 0};
  if (port.session == 0) throw std::runtime_error("no session on COM" + std::to_string(com));
  if (library.setup(port.session) != 1)
    throw std::runtime_error("ZNSetup did not find the adapter");
  for (int speed : {0, 1}) {
    if (library.mivelCom(port.session, 0, speed) != speed) {
      throw std::runtime_error("cannot select speed " + std::to_string(speed));
    }
    port.speed = speed;
    for (const bench::Operation& operation : bench::AllOperations()) {
      if (operation.devices != devices) continue;
      if (operation.name.find(options.only) == std::string::npos) continue;
      const bench::Measurement measurement = bench::Measure(operation, port, options.measure);
      figures.push_back(bench::FigureOf(operation, speed, paced,
                                        bench::SteadyPlanOf(operation, speed), measurement));
      if (!options.json) std::cerr << "." << std::flush;
    }
  }
  library.close(port.session);
  library.endSession(port.session);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int exitCode = 0;
  if (!ParseOptions(argc, argv, options, exitCode)) return exitCode;
  try {
    const bench::Machine machine = bench::ThisMachine();
    Root root;
    bench::Library library(options.library, options.devices);
    std::vector<bench::Figure> figures;
    int com = 1;
    for (bool paced : {true, false}) {
      if (!paced && options.pacedOnly) continue;
      for (int devices : {1, 8, 64}) {
        if (!Needed(options, devices)) continue;
        MeasureBus(library, options, root.path(), com++, devices, paced, figures);
      }
    }
    if (!options.json) std::cerr << "\n";
    if (options.json) {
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

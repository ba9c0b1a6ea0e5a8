// The stress program: caller processes on emulated adapters that take sessions, set up,
// search, reset and exchange blocks, end sessions, and are killed (SIGKILL) at random moments
// and replaced, for a bounded time. Then, from outside: never two valid sessions on one port at
// once, every block's and every search's data as the emulated devices hold it, the devices'
// memories untouched, and, with the survivors idle, a process table that matches the processes
// and their descriptors, no named object left behind; last, every survivor ends normally and
// gives its row back. Prints the figures, the count of wrong results (a call that reported
// success with data the bus does not hold) and of violations, and exits 1 on any of either.
//   vestral_stress [--seconds N] [--processes N] [--ports N] [--seed N] [--traces DIR]
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "leftovers.h"
#include "session_overlaps.h"
#include "sim/socket_transport.h"
#include "stress_bus.h"

extern char** environ;

namespace {

struct Options {
  int seconds = 20;
  int processes = 8;
  int ports = 4;
  unsigned seed = 1;
  std::string traces;  // where to write the adapters' traces and the callers' logs at the end
};

Options Parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const long value = std::strtol(argv[i + 1], nullptr, 10);
    if (name == "--seconds") options.seconds = static_cast<int>(value);
    if (name == "--processes") options.processes = static_cast<int>(value);
    if (name == "--ports") options.ports = static_cast<int>(value);
    if (name == "--seed") options.seed = static_cast<unsigned>(value);
    if (name == "--traces") options.traces = argv[i + 1];
  }
  return options;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

struct Caller {
  pid_t pid = 0;
  std::string log;
  std::string idle;
  std::int64_t killedAt = 0;
  bool ended = false;
};

class Run {
 public:
  explicit Run(const Options& options) : options_(options), random_(options.seed) {
    char pattern[] = "/tmp/vestral-stress-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    root_ = pattern;
    ::setenv("VESTRAL_ROOT", root_.c_str(), 1);
    for (int n = 0; n < options.ports; ++n) {
      const int port = stress::kFirstPort + n;
      sim::EmulatorConfig config;
      config.bus = sim::Bus();
      for (int k = 0; k < stress::kDevicesPerBus; ++k) {
        sim::Device device(stress::DeviceId(port, k));
        for (std::size_t i = 0; i < sim::kMemorySize; ++i) {
          device.memory()[i] = stress::MemoryByte(port, k, i);
        }
        config.bus.Add(device);
      }
      adapters_.push_back(std::make_unique<sim::SocketAdapter>(
          root_ + "/adapter" + std::to_string(port) + ".sock", config));
      adapters_.back()->emulator().SetTraceLimit(20000);
      if (!sim::LinkComPort(root_, port, adapters_.back()->path())) std::abort();
    }
    std::ofstream(Path("hold")).close();
  }

  ~Run() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  int Go() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(options_.seconds);
    for (int i = 0; i < options_.processes; ++i) Spawn();
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + random_() % 500));
      KillOne();
      Spawn();
    }
    const std::int64_t stopped = stress::NowMicros();
    std::ofstream(Path("stop")).close();
    std::set<int> survivors;
    std::set<int> killed;
    for (Caller& caller : callers_) {
      if (caller.killedAt != 0) {
        killed.insert(caller.pid);
        continue;
      }
      if (!AwaitIdle(caller)) {
        violations_.push_back("process " + std::to_string(caller.pid) + " did not stop");
        ::kill(caller.pid, SIGKILL);
        caller.killedAt = stress::NowMicros();
        killed.insert(caller.pid);
        continue;
      }
      survivors.insert(caller.pid);
    }

    // A caller that comes along after the kills sets every port up, which reclaims the rows
    // of killed holders it meets; then it ends normally.
    Spawn(true);
    Caller& reclaimer = callers_.back();
    if (!AwaitIdle(reclaimer)) violations_.push_back("the reclaiming caller did not finish");
    survivors.insert(reclaimer.pid);

    const stress::LeftoverFigures leftovers = stress::CheckLeftovers(root_, survivors, killed);
    Take(leftovers.violations);
    std::filesystem::remove(Path("hold"));
    for (Caller& caller : callers_) {
      if (caller.killedAt != 0) continue;
      int status = 0;
      ::waitpid(caller.pid, &status, 0);
      caller.ended = true;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        violations_.push_back("process " + std::to_string(caller.pid) + " ended badly");
      }
    }
    Take(stress::CheckRowsReleased(root_, survivors));
    CheckMemories();

    std::vector<stress::CallerLog> logs = ReadLogs();
    const stress::OverlapFigures overlaps = stress::CheckOverlaps(logs, stopped);
    Take(overlaps.violations);

    std::printf("stress: %d processes on %d emulated adapters for %d s\n", options_.processes,
                options_.ports, options_.seconds);
    std::printf(
        "stress: %ld sessions, %ld operations (%ld failed and recovered), "
        "%d processes killed, %ld sessions left by them, "
        "%ld taken over from an owner in a call after its keep-alive ran out\n",
        overlaps.sessions, operations_, failed_, static_cast<int>(killed.size()), overlaps.orphaned, overlaps.takeovers);
    std::printf(
        "stress: at the end %d rows in use: %d survivors, %d rows of killed processes "
        "not yet reclaimed (%d of them with ports)\n",
        leftovers.rowsInUse, leftovers.survivors, leftovers.rowsOfDeadProcesses,
        leftovers.deadRowsHoldingPorts);
    for (const std::string& wrong : wrongResults_)
      std::printf("  wrong result: %s\n", wrong.c_str());
    for (const std::string& violation : violations_)
      std::printf("  violation: %s\n", violation.c_str());
    if (!options_.traces.empty()) WriteTraces();
    std::printf("stress: %zu wrong results, %zu violations\n", wrongResults_.size(),
                violations_.size());
    return wrongResults_.empty() && violations_.empty() ? 0 : 1;
  }

 private:
  std::string Path(const std::string& name) const { return root_ + "/" + name; }

  void Take(const std::vector<std::string>& more) {
    violations_.insert(violations_.end(), more.begin(), more.end());
  }

  void Spawn(bool reclaim = false) {
    Caller caller;
    const std::string number = std::to_string(callers_.size());
    caller.log = Path("caller" + number + ".log");
    caller.idle = Path("idle" + number);
    std::string program = VESTRAL_STRESS_CALLER;
    std::string library = VESTRAL_STRESS_LIBRARY;
    std::string seed = std::to_string(random_());
    std::string stop = Path("stop");
    std::string hold = Path("hold");
    std::string ports = std::to_string(options_.ports);
    std::string mode = "reclaim";
    std::vector<char*> argv = {program.data(), library.data(), caller.log.data(),  seed.data(),
                               stop.data(),    hold.data(),    caller.idle.data(), ports.data()};
    if (reclaim) argv.push_back(mode.data());
    argv.push_back(nullptr);
    // Nothing of this program's descriptors goes along: what a caller holds is its own.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const int spawned =
        ::posix_spawn(&caller.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      std::perror("posix_spawn");
      std::abort();
    }
    callers_.push_back(caller);
  }

  void KillOne() {
    std::vector<Caller*> alive;
    for (Caller& caller : callers_) {
      if (caller.killedAt == 0) alive.push_back(&caller);
    }
    if (alive.empty()) return;
    Caller& victim = *alive[random_() % alive.size()];
    ::kill(victim.pid, SIGKILL);
    victim.killedAt = stress::NowMicros();
    ::waitpid(victim.pid, nullptr, 0);
  }

  bool AwaitIdle(const Caller& caller) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      if (Exists(caller.idle)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  void WriteTraces() {
    for (int n = 0; n < options_.ports; ++n) {
      const std::string file =
          options_.traces + "/com" + std::to_string(stress::kFirstPort + n) + ".trace";
      std::ofstream(file) << adapters_[static_cast<std::size_t>(n)]->emulator().FormatTrace();
    }
    for (const Caller& caller : callers_) {
      std::filesystem::copy_file(caller.log,
                                 options_.traces + "/" + std::to_string(caller.pid) + ".log",
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }

  void CheckMemories() {
    for (int n = 0; n < options_.ports; ++n) {
      const int port = stress::kFirstPort + n;
      adapters_[static_cast<std::size_t>(n)]->emulator().WithBus([&](sim::Bus& bus) {
        for (int k = 0; k < stress::kDevicesPerBus; ++k) {
          const sim::Device* device = bus.Find(stress::DeviceId(port, k));
          for (std::size_t i = 0; device != nullptr && i < sim::kMemorySize; ++i) {
            if (device->memory()[i] != stress::MemoryByte(port, k, i)) {
              violations_.push_back("COM" + std::to_string(port) + ": a device's memory changed");
              return;
            }
          }
        }
      });
    }
  }

  std::vector<stress::CallerLog> ReadLogs() {
    std::vector<stress::CallerLog> logs;
    for (const Caller& caller : callers_) {
      stress::CallerLog log;
      log.pid = caller.pid;
      log.killedAt = caller.killedAt;
      std::ifstream in(caller.log);
      for (std::string line; std::getline(in, line);) {
        stress::Event event;
        if (!stress::ParseEvent(line, event)) continue;  // the line a kill cut short
        if (event.kind == 'D') {
          // A call may fail, never succeed with what the bus does not hold: a block's answers
          // that are not the device's memory, a search walk that is not the bus's, a reset
          // that reports other than the plain presence every bus here gives.
          wrongResults_.push_back("COM" + std::to_string(event.port) + ", process " +
                                  std::to_string(caller.pid) + ":" + event.text);
          continue;
        }
        if (event.kind == 'O') {
          ++operations_;
          if (event.result < 0 && event.result != -200) ++failed_;
        }
        log.events.push_back(event);
      }
      logs.push_back(std::move(log));
    }
    return logs;
  }

  Options options_;
  std::mt19937 random_;
  std::string root_;
  std::vector<std::unique_ptr<sim::SocketAdapter>> adapters_;
  std::vector<Caller> callers_;
  std::vector<std::string> violations_;
  std::vector<std::string> wrongResults_;
  long operations_ = 0;
  long failed_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Run run(Parse(argc, argv));
  return run.Go();
}

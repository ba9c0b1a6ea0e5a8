// The stress program: caller processes on emulated adapters that take sessions, set up,
// search, reset, touch and exchange blocks, end sessions, and are killed (SIGKILL) at random
// moments and replaced, for a bounded time; meanwhile the adapters make faults (stray and
// surplus bytes, silence, unplugging, late answers), callers are paused past their keep-alive
// (SIGSTOP, then SIGCONT), and the owner of an adapter that has gone silent is now and then
// killed while it resets it. Then, from outside: never two valid sessions on one port at once;
// every block's, touch's and search's data as the emulated devices hold it, whatever the faults;
// every failed call explained by a fault or a pause (a kill leaves nothing that the next owner
// does not put right); the devices' memories untouched; with the survivors idle, a process
// table that holds no more rows than the live callers and those killed in the last second,
// and that matches the processes and their descriptors, with no named object left behind;
// last, every survivor ends normally and gives its row back. Prints the figures, per fault
// too, the count of wrong results (a call that reported success with data the bus does not
// hold) and of violations, and exits 1 on any of either. Run with --help for the options.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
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

#include "fault_episodes.h"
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
  bool faults = true;
  std::string traces;  // where to write the adapters' traces and the callers' logs at the end
};

constexpr char kUsage[] =
    "usage: vestral_stress [--seconds N] [--processes N] [--ports N] [--seed N] [--no-faults]\n"
    "                      [--traces DIR]\n"
    "  --seconds N     how long the callers run (default 20)\n"
    "  --processes N   caller processes at a time (default 8)\n"
    "  --ports N       emulated adapters, on COM1 and up (default 4, at most 15)\n"
    "  --seed N        the seed of every random choice (default 1)\n"
    "  --no-faults     kills only: no faults of the adapters, no paused callers\n"
    "  --traces DIR    at the end, write the adapters' traces and the callers' logs there\n"
    "  --help          this text\n"
    "  --version       its version\n";

bool ParseNumber(const char* text, long low, long high, long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && value >= low && value <= high;
}

// 0: run with the options; 1: --help was asked for; 3: --version; 2: the arguments are wrong
// (said why, in the tool's words).
int Parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help" || name == "-h") return 1;
    if (name == "--version") return 3;
    if (name == "--no-faults") {
      options.faults = false;
      continue;
    }
    struct Numeric {
      const char* name;
      long low;
      long high;
      long* value;
    };
    long seconds = options.seconds;
    long processes = options.processes;
    long ports = options.ports;
    long seed = options.seed;
    const Numeric numerics[] = {{"--seconds", 1, 24 * 3600, &seconds},
                                {"--processes", 1, 90, &processes},
                                {"--ports", 1, 15, &ports},
                                {"--seed", 0, 0xFFFFFFFFL, &seed}};
    const Numeric* numeric = nullptr;
    for (const Numeric& known : numerics) {
      if (name == known.name) numeric = &known;
    }
    if (numeric == nullptr && name != "--traces") {
      std::fprintf(stderr, "vestral_stress: unknown option %s (see vestral_stress --help)\n",
                   argv[i]);
      return 2;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "vestral_stress: %s needs %s (see vestral_stress --help)\n", argv[i],
                   numeric == nullptr ? "a folder" : "a number");
      return 2;
    }
    const char* value = argv[++i];
    if (numeric == nullptr) {
      options.traces = value;
      continue;
    }
    if (!ParseNumber(value, numeric->low, numeric->high, *numeric->value)) {
      std::fprintf(stderr,
                   "vestral_stress: %s needs a number from %ld to %ld, not \"%s\" (see "
                   "vestral_stress --help)\n",
                   numeric->name, numeric->low, numeric->high, value);
      return 2;
    }
    options.seconds = static_cast<int>(seconds);
    options.processes = static_cast<int>(processes);
    options.ports = static_cast<int>(ports);
    options.seed = static_cast<unsigned>(seed);
  }
  return 0;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

struct Caller {
  pid_t pid = 0;
  std::string log;
  std::string idle;
  std::int64_t killedAt = 0;
  std::int64_t pausedUntil = 0;  // while paused (SIGSTOP): when it is let go on
  std::size_t pauseEpisode = 0;
  bool ended = false;
  // Following its log while it runs: how far it has been read, and the port of its session.
  std::size_t logRead = 0;
  std::string partialLine;
  int sessionPort = 0;
};

constexpr std::int64_t kMs = 1000;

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
    ports_.resize(static_cast<std::size_t>(options.ports));
    std::ofstream(Path("hold")).close();
  }

  ~Run() {
    // Errors are dropped, as a destructor has no one to report them to. The directory goes while
    // the adapters still exist, since members are destroyed after this body.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  int Go() {
    const std::int64_t start = stress::NowMicros();
    const std::int64_t end = start + std::int64_t{options_.seconds} * 1000 * kMs;
    for (int i = 0; i < options_.processes; ++i) Spawn();
    std::int64_t nextKill = start + Between(100, 600) * kMs;
    std::int64_t nextPause = start + Between(500, 2000) * kMs;
    for (PortFaults& port : ports_) port.next = start + Between(200, 1000) * kMs;
    for (std::int64_t now = start; now < end; now = stress::NowMicros()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      now = stress::NowMicros();
      if (now >= nextKill) {
        if (Caller* victim = RandomLiveCaller(true)) Kill(*victim);
        Spawn();
        nextKill = now + Between(100, 600) * kMs;
      }
      if (!options_.faults) continue;
      for (int n = 0; n < options_.ports; ++n) StepFaults(n, now);
      StepPauses(now, nextPause);
    }
    EndFaults();
    const std::int64_t stopped = stress::NowMicros();
    std::ofstream(Path("stop")).close();
    std::set<int> survivors;
    std::set<int> killed;
    int killedInLastSecond = 0;
    for (Caller& caller : callers_) {
      if (caller.killedAt != 0) {
        killed.insert(caller.pid);
        if (caller.killedAt >= stopped - 1000 * kMs) ++killedInLastSecond;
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

    // The table as the run left it: the rows of killed callers are given back as the callers
    // that replace them attach, so only the last second's may still be there.
    const stress::LeftoverFigures table = stress::CheckLeftovers(root_, survivors, killed);
    if (table.rowsOfDeadProcesses > killedInLastSecond) {
      violations_.push_back(
          std::to_string(table.rowsOfDeadProcesses) + " rows of killed callers in the table, " +
          std::to_string(killedInLastSecond) + " of them killed in the last second");
    }

    // A caller that comes along after the kills sets every port up, which cleans up whatever
    // rows of killed holders it meets; then it ends normally.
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
    const stress::CauseFigures causes = stress::CheckFailures(logs, episodes_);
    Take(causes.violations);

    std::printf("stress: %d processes on %d emulated adapters for %d s%s\n", options_.processes,
                options_.ports, options_.seconds, options_.faults ? "" : ", no faults");
    std::printf(
        "stress: %ld sessions, %ld calls (%ld failed, %ld of them with nothing to explain it), "
        "%d processes killed, %ld sessions left by them, "
        "%ld taken over from an owner in a call after its keep-alive ran out\n",
        overlaps.sessions, operations_, causes.failed, causes.unexplained,
        static_cast<int>(killed.size()), overlaps.orphaned, overlaps.takeovers);
    if (options_.faults) {
      for (int kind = 0; kind < stress::kFaultKinds; ++kind) {
        const stress::FaultFigures& counts = causes.byFault[static_cast<std::size_t>(kind)];
        std::printf("stress:   %-18s %5ld times, %6ld calls met them, %5ld of those failed\n",
                    stress::FaultName(static_cast<stress::Fault>(kind)), counts.episodes,
                    counts.calls, counts.failed);
      }
      std::printf(
          "stress:   %ld callers paused in a call, %ld pauses with the session taken over; "
          "owners of a silent or unplugged adapter killed as they reset it %ld, paused %ld\n",
          causes.pausedInCall, causes.takenWhilePaused, causes.ownersKilled, causes.ownersPaused);
    }
    std::printf(
        "stress: at the stop %d rows in use: %d survivors, %d rows of killed processes (%d of "
        "them with ports), %d killed in the last second\n",
        table.rowsInUse, table.survivors, table.rowsOfDeadProcesses, table.deadRowsHoldingPorts,
        killedInLastSecond);
    std::printf(
        "stress: at the end %d rows in use: %d survivors, %d rows of killed processes "
        "not yet reclaimed (%d of them with ports)\n",
        leftovers.rowsInUse, leftovers.survivors, leftovers.rowsOfDeadProcesses,
        leftovers.deadRowsHoldingPorts);
    constexpr std::size_t kShown = 40;
    for (std::size_t i = 0; i < wrongResults_.size() && i < kShown; ++i)
      std::printf("  wrong result: %s\n", wrongResults_[i].c_str());
    for (std::size_t i = 0; i < violations_.size() && i < kShown; ++i)
      std::printf("  violation: %s\n", violations_[i].c_str());
    if (wrongResults_.size() > kShown || violations_.size() > kShown) {
      std::printf("  (only the first %zu of each shown)\n", kShown);
    }
    if (!options_.traces.empty()) WriteTraces();
    std::printf("stress: %zu wrong results, %zu violations\n", wrongResults_.size(),
                violations_.size());
    return wrongResults_.empty() && violations_.empty() ? 0 : 1;
  }

 private:
  // The fault under way on one adapter, if any, and when the next one begins.
  struct PortFaults {
    bool active = false;
    std::size_t episode = 0;
    std::int64_t until = 0;  // when the fault ends
    std::int64_t next = 0;
    bool killOwner = false;     // once it is seen resetting the adapter (or pause it)
    bool quietAfter = false;    // it was: no fault for a while after this one
    std::size_t traceSeen = 0;  // the adapter's trace, read up to here
  };

  std::string Path(const std::string& name) const { return root_ + "/" + name; }

  std::int64_t Between(std::int64_t low, std::int64_t high) {
    return low + static_cast<std::int64_t>(random_() % static_cast<unsigned>(high - low + 1));
  }

  void Take(const std::vector<std::string>& more) {
    violations_.insert(violations_.end(), more.begin(), more.end());
  }

  sim::SocketAdapter& AdapterOf(int n) { return *adapters_[static_cast<std::size_t>(n)]; }

  // One adapter: the fault under way goes on, is put right, or makes way for the next.
  void StepFaults(int n, std::int64_t now) {
    PortFaults& port = ports_[static_cast<std::size_t>(n)];
    sim::Emulator& adapter = AdapterOf(n).emulator();
    if (port.active && port.killOwner) WatchForReset(n, now);
    if (port.active && now >= port.until) {
      EndFault(n);
      // After an owner killed or paused in its reset, the next owner's first calls (a
      // keep-alive later) meet no fault: nothing excuses them if they fail.
      port.next = now + (port.quietAfter ? Between(2000, 3000) : Between(200, 1200)) * kMs;
      port.quietAfter = false;
    }
    if (port.active || now < port.next) return;

    stress::Episode episode;
    episode.port = stress::kFirstPort + n;
    episode.start = now;
    // Silence and unplugging twice as often as the others: their resets are where owners are
    // killed and paused.
    constexpr stress::Fault kDrawn[] = {stress::Fault::kStray,     stress::Fault::kSurplus,
                                        stress::Fault::kSilent,    stress::Fault::kSilent,
                                        stress::Fault::kUnplugged, stress::Fault::kUnplugged,
                                        stress::Fault::kLate};
    episode.fault = kDrawn[Between(0, std::size(kDrawn) - 1)];
    port.killOwner = false;
    switch (episode.fault) {
      case stress::Fault::kStray: {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(Between(1, 3)));
        for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random_());
        adapter.SendUnsolicited(bytes);
        // The bytes reach the port's queue when the emulator's thread has sent them, which on
        // a busy machine may be well after now: a call that starts meanwhile meets them.
        port.until = now + 50 * kMs;
        break;
      }
      case stress::Fault::kSurplus: {
        const auto extra = static_cast<std::uint8_t>(random_());
        adapter.WithFaults([&](sim::Faults& faults) { faults.ExtraAfterAnswer(0, extra); });
        port.until = now + 300 * kMs;
        break;
      }
      case stress::Fault::kSilent:
      case stress::Fault::kUnplugged:
        if (episode.fault == stress::Fault::kSilent) {
          adapter.SetSilent(true);
        } else {
          adapter.Unplug();
        }
        port.until = now + Between(150, 700) * kMs;
        port.killOwner = random_() % 4 != 0;
        if (port.killOwner) adapter.TraceFrom(SIZE_MAX, port.traceSeen);
        break;
      default: {
        const std::int64_t most = Between(20, 150) * kMs;
        const auto seed = static_cast<std::uint32_t>(random_());
        adapter.WithFaults([&](sim::Faults& faults) { faults.LateAtRandom(most, seed); });
        port.until = now + Between(300, 1000) * kMs;
        break;
      }
    }
    port.active = true;
    port.episode = episodes_.size();
    episodes_.push_back(episode);
  }

  // A caller that meets a silent or unplugged adapter resets it (a break, then a power drop):
  // killed then, it leaves the adapter and its record wherever the reset had got to (the
  // break or the power drop held, for the other holders keep the port open), for the next
  // owner of the port to put right. The fault ends soon after, long before that next owner may
  // take the port, so that its calls have nothing to excuse a failure.
  void WatchForReset(int n, std::int64_t now) {
    PortFaults& port = ports_[static_cast<std::size_t>(n)];
    const std::vector<sim::TraceEntry> entries =
        AdapterOf(n).emulator().TraceFrom(port.traceSeen, port.traceSeen);
    const bool resetting =
        std::any_of(entries.begin(), entries.end(), [](const sim::TraceEntry& e) {
          return (e.kind == sim::TraceKind::kBreak && e.value == 1) ||
                 (e.kind == sim::TraceKind::kDtr && e.value == 0);
        });
    if (!resetting) return;
    port.killOwner = false;
    Caller* owner = OwnerOf(stress::kFirstPort + n);
    if (owner == nullptr || owner->pausedUntil != 0) return;
    // Killed, or paused for long enough that its session is taken over while it stands still.
    if (random_() % 2 == 0) {
      Pause(*owner, now, Between(1800, 2500) * kMs, stress::kFirstPort + n);
    } else {
      Kill(*owner);
      Spawn();
      episodes_[port.episode].ownerKilled = true;
    }
    port.quietAfter = true;
    port.until = std::min(port.until, now + Between(20, 120) * kMs);
  }

  void EndFault(int n) {
    PortFaults& port = ports_[static_cast<std::size_t>(n)];
    sim::Emulator& adapter = AdapterOf(n).emulator();
    stress::Episode& episode = episodes_[port.episode];
    switch (episode.fault) {
      case stress::Fault::kSilent:
        adapter.SetSilent(false);
        break;
      case stress::Fault::kUnplugged:
        adapter.Replug();
        break;
      case stress::Fault::kSurplus:
      case stress::Fault::kLate:
        adapter.WithFaults([](sim::Faults& faults) { faults.Clear(); });
        break;
      default:
        break;
    }
    episode.end = stress::NowMicros();
    port.active = false;
  }

  // One caller at a time is stopped, for longer than its keep-alive, and let go on: one that
  // holds a session, so that another may take it over while it stands still. (An owner paused
  // in its reset of a silent adapter comes besides.)
  void StepPauses(std::int64_t now, std::int64_t& nextPause) {
    bool anyPaused = false;
    for (Caller& caller : callers_) {
      if (caller.pausedUntil == 0) continue;
      if (now >= caller.pausedUntil) {
        Resume(caller);
        nextPause = now + Between(300, 1500) * kMs;
      } else {
        anyPaused = true;
      }
    }
    if (anyPaused || now < nextPause) return;
    std::vector<Caller*> holders;
    for (Caller& caller : callers_) {
      if (caller.killedAt != 0) continue;
      FollowLog(caller);
      if (caller.sessionPort != 0) holders.push_back(&caller);
    }
    Caller* caller =
        holders.empty() ? RandomLiveCaller(false) : holders[random_() % holders.size()];
    if (caller != nullptr) Pause(*caller, now, Between(1200, 2500) * kMs, 0);
  }

  // `inReset`: the port whose silent or unplugged adapter it was resetting, or 0.
  void Pause(Caller& caller, std::int64_t now, std::int64_t length, int inReset) {
    ::kill(caller.pid, SIGSTOP);
    stress::Episode episode;
    episode.fault = stress::Fault::kPaused;
    episode.pid = caller.pid;
    episode.port = inReset;
    episode.inReset = inReset != 0;
    episode.start = stress::NowMicros();
    caller.pausedUntil = now + length;
    caller.pauseEpisode = episodes_.size();
    episodes_.push_back(episode);
  }

  void Resume(Caller& caller) {
    if (caller.killedAt == 0) ::kill(caller.pid, SIGCONT);
    episodes_[caller.pauseEpisode].end = stress::NowMicros();
    caller.pausedUntil = 0;
  }

  // Every fault put right and every paused caller let go on, before the callers are stopped.
  void EndFaults() {
    for (int n = 0; n < options_.ports; ++n) {
      if (ports_[static_cast<std::size_t>(n)].active) EndFault(n);
    }
    for (Caller& caller : callers_) {
      if (caller.pausedUntil != 0) Resume(caller);
    }
  }

  // Starts a caller and adds it to the list. Entries are never removed, so the list's size gives
  // each caller a number, and with it log and idle files, that no other caller of the run has.
  void Spawn(bool reclaim = false) {
    Caller caller;
    const std::string number = std::to_string(callers_.size());
    caller.log = Path("caller" + number + ".log");
    caller.idle = Path("idle" + number);
    std::string program = VESTRAL_STRESS_CALLER;
    std::string library = VESTRAL_STRESS_LIBRARY;
    // The seed is drawn from the run's own generator, so callers get different sequences that
    // derive from the --seed option.
    std::string seed = std::to_string(random_());
    std::string stop = Path("stop");
    std::string hold = Path("hold");
    std::string ports = std::to_string(options_.ports);
    std::string mode = "reclaim";
    // argv holds bare pointers into these strings, which therefore have to stay alive and
    // unchanged until posix_spawn returns. The list must end with a null pointer, after the
    // optional mode.
    std::vector<char*> argv = {program.data(), library.data(), caller.log.data(),  seed.data(),
                               stop.data(),    hold.data(),    caller.idle.data(), ports.data()};
    if (reclaim) argv.push_back(mode.data());
    argv.push_back(nullptr);
    // Nothing of this program's descriptors goes along: what a caller holds is its own.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 0 to 2 stay open, so a caller's error messages still reach the terminal.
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

  // A live caller at random, paused ones among them or not; null when there is none.
  Caller* RandomLiveCaller(bool paused) {
    std::vector<Caller*> alive;
    for (Caller& caller : callers_) {
      if (caller.killedAt == 0 && (paused || caller.pausedUntil == 0)) alive.push_back(&caller);
    }
    if (alive.empty()) return nullptr;
    return alive[random_() % alive.size()];
  }

  void Kill(Caller& victim) {
    ::kill(victim.pid, SIGKILL);
    victim.killedAt = stress::NowMicros();
    ::waitpid(victim.pid, nullptr, 0);
    if (victim.pausedUntil != 0) Resume(victim);
  }

  // The live caller whose session is on `port` now, as its log tells so far.
  Caller* OwnerOf(int port) {
    Caller* owner = nullptr;
    for (Caller& caller : callers_) {
      if (caller.killedAt != 0) continue;
      FollowLog(caller);
      if (caller.sessionPort == port) owner = &caller;
    }
    return owner;
  }

  void FollowLog(Caller& caller) {
    std::ifstream in(caller.log, std::ios::binary);
    if (!in) return;
    in.seekg(static_cast<std::streamoff>(caller.logRead));
    std::string more((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    caller.logRead += more.size();
    caller.partialLine += more;
    std::size_t from = 0;
    for (std::size_t at; (at = caller.partialLine.find('\n', from)) != std::string::npos;
         from = at + 1) {
      stress::Event event;
      if (!stress::ParseEvent(caller.partialLine.substr(from, at - from), event)) continue;
      if (event.kind == 'G') caller.sessionPort = event.port;
      if (event.kind == 'E' || (event.kind == 'O' && event.result == -200)) caller.sessionPort = 0;
    }
    caller.partialLine.erase(0, from);
  }

  // Looks for the idle file every 5 ms. A caller creates it after its last session has ended, so
  // its presence means that no library call of its is under way. The 30 seconds count anew for
  // each caller.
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
    std::ofstream faults(options_.traces + "/faults.txt");
    for (const stress::Episode& episode : episodes_) {
      faults << stress::FaultName(episode.fault) << " COM" << episode.port << " process "
             << episode.pid << " from " << episode.start << " to " << episode.end
             << (episode.ownerKilled ? " owner killed" : "")
             << (episode.inReset ? " in its reset" : "") << "\n";
    }
    for (const Caller& caller : callers_) {
      std::filesystem::copy_file(caller.log,
                                 options_.traces + "/" + std::to_string(caller.pid) + ".log",
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }

  // Compares each device's memory with the formula it was filled from, as the callers are meant
  // only to read.
  void CheckMemories() {
    for (int n = 0; n < options_.ports; ++n) {
      const int port = stress::kFirstPort + n;
      adapters_[static_cast<std::size_t>(n)]->emulator().WithBus([&](sim::Bus& bus) {
        for (int k = 0; k < stress::kDevicesPerBus; ++k) {
          const sim::Device* device = bus.Find(stress::DeviceId(port, k));
          for (std::size_t i = 0; device != nullptr && i < sim::kMemorySize; ++i) {
            if (device->memory()[i] != stress::MemoryByte(port, k, i)) {
              violations_.push_back("COM" + std::to_string(port) + ": a device's memory changed");
              // Leaves only the lambda: the first difference is enough for this port, and the loop
              // goes on with the next one.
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
        if (event.kind == 'O') ++operations_;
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
  std::vector<PortFaults> ports_;
  std::vector<Caller> callers_;
  std::vector<stress::Episode> episodes_;
  std::vector<std::string> violations_;
  std::vector<std::string> wrongResults_;
  long operations_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int parsed = Parse(argc, argv, options);
  if (parsed == 1) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (parsed == 3) {
    std::printf("vestral_stress %s\n", VESTRAL_STRESS_VERSION);
    return 0;
  }
  if (parsed != 0) return 2;
  ::signal(SIGPIPE, SIG_IGN);
  Run run(options);
  return run.Go();
}

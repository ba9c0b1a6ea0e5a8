// The stray answer on the real clock: an emulated adapter that keeps the wire's pace, over the
// host layer's socket and on a thread of its own, sends a byte of its own just as a touch's,
// a search's or a block's string arrives (or an extra byte after a priming's set-up answer),
// so that the answers the call reads are displaced by one and its last answer is still on its
// way when the read returns. Thousands of such rounds, mixed with clean ones, at both speeds,
// beside busy loops pinned to the same cores. No round with a stray may report success, and
// every one must give -12 or -13; a clean round that gives success must give the bus's value.
//
//   vestral_stray_answers [--rounds N] [--slow-rounds N] [--cores LIST] [--load K]
//                         [--seconds S] [--only TEXT]
//
//   --rounds N       rounds with a stray per kind at speed 1 (115200 and 57600 baud; default
//                    400), each followed by a clean one
//   --slow-rounds N  the same at speed 0 (9600 baud; default 60)
//   --cores LIST     the cores to run on, as "0,1" or "2-3" (default 0,1)
//   --load K         busy loops beside it on the same cores (default: one per core)
//   --seconds S      no round starts after S seconds (default 150); what ran is judged
//   --only TEXT      only the kinds whose name holds TEXT (byte touch, bit touch, primed byte
//                    touch, primed bit touch, block, search)
//
// Prints the counts per kind and speed; exits 1 when a stray was taken for an answer or a
// round with a stray gave anything but -12 or -13.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "exports/exports.h"
#include "sim/socket_transport.h"
#include "test_support.h"

namespace {

struct Options {
  int rounds = 400;
  int slowRounds = 60;
  std::string cores = "0,1";
  int load = -1;
  double seconds = 150;
  std::string only;
};

const char kUsage[] =
    "usage: vestral_stray_answers [--rounds N] [--slow-rounds N] [--cores LIST] [--load K]\n"
    "                             [--seconds S] [--only TEXT]\n";

bool Parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (name == "--rounds") {
      options.rounds = std::atoi(value);
    } else if (name == "--slow-rounds") {
      options.slowRounds = std::atoi(value);
    } else if (name == "--cores") {
      options.cores = value;
    } else if (name == "--load") {
      options.load = std::atoi(value);
    } else if (name == "--seconds") {
      options.seconds = std::atof(value);
    } else if (name == "--only") {
      options.only = value;
    } else {
      return false;
    }
  }
  return options.rounds >= 0 && options.slowRounds >= 0;
}

// "0,1", "2-3" or "0,2-3" as a set of cores; false when it names none.
bool ParseCores(const std::string& text, cpu_set_t& cores) {
  CPU_ZERO(&cores);
  std::size_t at = 0;
  while (at < text.size()) {
    char* end = nullptr;
    const long first = std::strtol(text.c_str() + at, &end, 10);
    long last = first;
    if (*end == '-') last = std::strtol(end + 1, &end, 10);
    if (first < 0 || last < first || last >= CPU_SETSIZE) return false;
    for (long core = first; core <= last; ++core) CPU_SET(static_cast<int>(core), &cores);
    at = static_cast<std::size_t>(end - text.c_str());
    if (at < text.size() && text[at] != ',') return false;
    ++at;
  }
  return CPU_COUNT(&cores) > 0;
}

// Busy loops on the cores this process runs on, ended by their ids when it goes.
class Load {
 public:
  explicit Load(int loops) {
    for (int i = 0; i < loops; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        // Ends with this process however it ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Load() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// What a round of one kind does: its call, and what the bus gives when nothing is in the way.
struct Kind {
  const char* name;
  // Before the call, on the port: whatever brings it to the state the call needs (a priming).
  std::function<void(std::int32_t session)> prepare;
  // Before the call's string is taken in by the adapter: the fault of this kind.
  std::function<void(sim::Emulator& adapter, int speed)> fault;
  // The writes of the call before the one that meets the fault (a search's reset).
  std::size_t writesBefore;
  std::function<std::int16_t(std::int32_t session)> call;
  // Whether a result reports success, and whether a successful one is the bus's own.
  std::function<bool(std::int16_t result)> success;
  std::function<bool(std::int16_t result)> right;
};

// The answer a bit slot gives on an empty bus when it reads a 0, at the speed's bits: well
// formed, so only its timing tells it from the real one.
std::uint8_t StrayBit(int speed) { return speed == 1 ? 0x98 : 0x94; }

const std::uint8_t kBlock[8] = {0x55, 0xAA, 0x0F, 0xF0, 0x33, 0xCC, 0x01, 0x80};
const sim::Identity kDevice = sim::MakeIdentity(0x28, 0x00005A1C3E77);

std::vector<Kind> TouchKinds() {
  // Back to normal level and command mode, so that the call's first string is its own (the
  // kinds take turns, and a primed touch leaves the strong pull-up on).
  const auto reset = [](std::int32_t session) { ZNTouchReset(session); };
  const auto unsolicited = [](std::uint8_t byte) {
    return [byte](sim::Emulator& adapter, int) { adapter.SendUnsolicited({byte}); };
  };
  const auto primeThen = [](std::int16_t primeType) {
    return [primeType](std::int32_t session) {
      ZNTouchReset(session);
      ZNMivelLevel(session, 0, 1, primeType);
    };
  };
  static unsigned char block[sizeof kBlock];
  const auto data = [](std::int16_t r) { return r >= 0; };
  return {
      {"byte touch", reset, unsolicited(0x42), 0,
       [](std::int32_t s) { return ZNTouchByte(s, 0x55); }, data,
       [](std::int16_t r) { return r == 0x55; }},
      {"bit touch", reset,
       [](sim::Emulator& adapter, int speed) { adapter.SendUnsolicited({StrayBit(speed)}); }, 0,
       [](std::int32_t s) { return ZNTouchBit(s, 1); }, data,
       [](std::int16_t r) { return r == 1; }},
      {"primed byte touch", primeThen(2),
       [](sim::Emulator& adapter, int) {
         adapter.WithFaults([](sim::Faults& f) { f.ExtraAfterAnswer(0, 0x42); });
       },
       0, [](std::int32_t s) { return ZNTouchByte(s, 0x55); }, data,
       [](std::int16_t r) { return r == 0x55; }},
      {"primed bit touch", primeThen(1),
       [](sim::Emulator& adapter, int speed) {
         const std::uint8_t stray = StrayBit(speed);
         adapter.WithFaults([stray](sim::Faults& f) { f.ExtraAfterAnswer(0, stray); });
       },
       0, [](std::int32_t s) { return ZNTouchBit(s, 1); }, data,
       [](std::int16_t r) { return r == 1; }},
      {"block", reset, unsolicited(0x42), 0,
       [](std::int32_t s) {
         std::memcpy(block, kBlock, sizeof block);
         return ZNBlockStream(s, block, sizeof block);
       },
       data,
       [](std::int16_t r) {
         return r == static_cast<std::int16_t>(sizeof kBlock) &&
                std::memcmp(block, kBlock, sizeof block) == 0;
       }},
  };
}

std::vector<Kind> SearchKinds() {
  static unsigned char state[16];
  return {
      {"search", [](std::int32_t) {},
       // The command's own echo: a stray that looks like it.
       [](sim::Emulator& adapter, int) { adapter.SendUnsolicited({0xF0}); }, 1,
       [](std::int32_t s) { return ZNFirst(s, state); }, [](std::int16_t r) { return r == 1; },
       [](std::int16_t r) {
         return r == 1 && std::memcmp(PortRecord[2].romId, kDevice.data(), 8) == 0;
       }},
  };
}

struct Counts {
  int faulted = 0;
  int straysTaken = 0;   // a round with a stray that reported success
  int otherResults = 0;  // a round with a stray that gave neither -12 nor -13
  int clean = 0;
  int cleanWrong = 0;   // a clean round that reported success with other data
  int cleanFailed = 0;  // a clean round that failed (a stray of the round before, say)
};

class Port {
 public:
  Port(const testing_support::TempRoot& root, int com, sim::Bus bus)
      : com_(com), adapter_(root.File("adapter" + std::to_string(com) + ".sock"), Config(bus)) {
    if (!sim::LinkComPort(root.path(), com, adapter_.path())) throw std::runtime_error("link");
  }
  void Open() {
    std::int32_t flags = 1;
    session_ = ZNExtendedStartSession(com_, 0, &flags);
    if (session_ == 0 || ZNSetup(session_) != 1) throw std::runtime_error("no adapter");
  }
  void Close() {
    ZNClose(session_);
    ZNEndSession(session_);
  }
  void Speed(int speed) {
    if (ZNMivelCom(session_, 0, speed) != speed) throw std::runtime_error("speed");
    speed_ = speed;
  }

  void Round(const Kind& kind, bool stray, Counts& counts) {
    // A resynchronisation that needed a power-on reset has left overdrive: back to the speed,
    // and one call uncounted, which finds the rate that the round's call then finds.
    if (ZNMivelCom(session_, 1, 0) != speed_) {
      Speed(speed_);
      kind.prepare(session_);
      kind.call(session_);
    }
    kind.prepare(session_);
    if (!adapter_.Settle()) throw std::runtime_error("the adapter does not take in the writes");
    sim::Emulator& adapter = adapter_.emulator();
    if (stray) {
      const int speed = speed_;
      adapter.BeforeWrite(adapter.Writes() + kind.writesBefore,
                          [&kind, &adapter, speed] { kind.fault(adapter, speed); });
    }
    const std::int16_t result = kind.call(session_);
    // A fault that did not come to pass (the call sent less than it meant to) is not left for
    // the next round.
    adapter.CancelBeforeWrites();
    adapter.WithFaults([](sim::Faults& f) { f.Clear(); });
    const bool failed = result == -12 || result == -13;
    if (stray) {
      ++counts.faulted;
      if (!failed) ++(kind.success(result) ? counts.straysTaken : counts.otherResults);
    } else {
      ++counts.clean;
      if (!kind.success(result)) {
        ++counts.cleanFailed;
      } else if (!kind.right(result)) {
        ++counts.cleanWrong;
      }
    }
  }

 private:
  static sim::EmulatorConfig Config(sim::Bus bus) {
    sim::EmulatorConfig config;
    config.bus = std::move(bus);
    config.chip.pacing = true;
    return config;
  }
  int com_;
  sim::SocketAdapter adapter_;
  std::int32_t session_ = 0;
  int speed_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  cpu_set_t cores;
  if (!Parse(argc, argv, options) || !ParseCores(options.cores, cores)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Pinned before any thread starts, so that every thread of it runs there, beside the load.
  if (::sched_setaffinity(0, sizeof cores, &cores) != 0) {
    std::perror("vestral_stray_answers: sched_setaffinity");
    return 2;
  }
  const int loops = options.load >= 0 ? options.load : CPU_COUNT(&cores);
  std::printf("stray answers on the real clock: cores %s, %d busy loops beside\n",
              options.cores.c_str(), loops);
  std::fflush(stdout);
  bool wrong = false;
  const auto start = std::chrono::steady_clock::now();
  try {
    Load load(loops);
    testing_support::TempRoot root;
    sim::Bus empty;
    sim::Bus one;
    one.Add(sim::Device(kDevice));
    Port touches(root, 1, empty);
    Port search(root, 2, one);
    testing_support::AttachedLibrary library;
    touches.Open();
    search.Open();
    // The kinds take their rounds in turn, so that a round of each comes under the same load;
    // speed 1 may use three fifths of the time, speed 0 the rest.
    struct Run {
      Port* port;
      Kind kind;
      Counts counts;
    };
    std::vector<Run> runs;
    for (const Kind& kind : TouchKinds()) runs.push_back({&touches, kind, {}});
    for (const Kind& kind : SearchKinds()) runs.push_back({&search, kind, {}});
    std::erase_if(runs, [&](const Run& run) {
      return std::string(run.kind.name).find(options.only) == std::string::npos;
    });
    for (const int speed : {1, 0}) {
      const int rounds = speed == 1 ? options.rounds : options.slowRounds;
      const auto deadline =
          start + std::chrono::duration<double>(options.seconds * (speed == 1 ? 0.6 : 1.0));
      touches.Speed(speed);
      search.Speed(speed);
      for (Run& run : runs) {
        run.counts = {};
        // Once, uncounted: the call finds the rate and mode it leaves, as every round does.
        Counts warmUp;
        run.port->Round(run.kind, false, warmUp);
      }
      int round = 0;
      for (; round < rounds && std::chrono::steady_clock::now() < deadline; ++round) {
        for (Run& run : runs) {
          run.port->Round(run.kind, true, run.counts);
          run.port->Round(run.kind, false, run.counts);
        }
      }
      if (round < rounds) std::printf("speed %d: the time was up after %d rounds\n", speed, round);
      for (const Run& run : runs) {
        const Counts& counts = run.counts;
        const bool bad =
            counts.straysTaken != 0 || counts.otherResults != 0 || counts.cleanWrong != 0;
        wrong = wrong || bad;
        std::printf(
            "%-18s speed %d: %5d with a stray: %3d taken for the answer, %3d neither -12 nor "
            "-13; %5d clean: %3d wrong, %3d failed%s\n",
            run.kind.name, speed, counts.faulted, counts.straysTaken, counts.otherResults,
            counts.clean, counts.cleanWrong, counts.cleanFailed, bad ? "  <- WRONG" : "");
      }
      std::fflush(stdout);
    }
    touches.Close();
    search.Close();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vestral_stray_answers: %s\n", error.what());
    return 2;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s in %.1f s\n", wrong ? "FAILED: a stray was taken for an answer" : "passed",
              seconds);
  return wrong ? 1 : 0;
}

// One caller of the stress program: loads libvestral.so as any caller does and, until the stop
// file appears, takes a session on a random port, sets it up when it must, runs a few bus
// operations (reset, a whole search walk, blocks and byte and bit touches that read a device's
// memory) checking their data against the bus's, and ends the session. Everything it does goes to
// its log (see stress_bus.h), one whole line per write, so that a kill loses at most the call in
// flight. Once stopped it says so with a file of its own and waits, idle, until the hold file goes;
// then it ends normally and the library unloads.
//   vestral_stress_caller LIBRARY LOG SEED STOP_FILE HOLD_FILE IDLE_FILE PORTS
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "stress_bus.h"
#include "vestral.h"

namespace {

struct Library {
  decltype(&ZNExtendedStartSession) start;
  decltype(&ZNEndSession) end;
  decltype(&ZNSetup) setup;
  decltype(&ZNPortSetup) portSetup;
  decltype(&ZNTouchReset) reset;
  decltype(&ZNTouchByte) touchByte;
  decltype(&ZNTouchBit) touchBit;
  decltype(&ZNBlockIO) blockIO;
  decltype(&ZNBlockStream) blockStream;
  decltype(&ZNFirst) first;
  decltype(&ZNNext) next;
};

template <class F>
void Bind(void* library, const char* name, F& function) {
  function = reinterpret_cast<F>(::dlsym(library, name));
  if (function == nullptr) {
    std::fprintf(stderr, "stress caller: no %s\n", name);
    std::exit(2);
  }
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

class Caller {
 public:
  Caller(const Library& library, int log, unsigned seed, int ports)
      : api_(library), log_(log), random_(seed), ports_(ports) {}

  // After the kills: every port taken and set up until it is, as a caller that comes along
  // later does. Each set-up that meets a killed holder's row first cleans that row up (and,
  // while live holders keep the port open, is refused the fresh open it then tries).
  void Reclaim() {
    for (int n = 0; n < ports_; ++n) {
      const int port = stress::kFirstPort + n;
      std::int32_t flags = 1;
      std::int32_t handle = 0;
      for (int attempt = 0; attempt < 100 && handle == 0; ++attempt) {
        handle = api_.start(port, 0, &flags);
        if (handle == 0) ::usleep(20000);
      }
      if (handle == 0) continue;
      Write("G %d %d %lld %lld\n", port, handle, Long(stress::NowMicros()),
            Long(stress::NowMicros()));
      for (int attempt = 0; attempt < 100; ++attempt) {
        if (Setup(port, handle) == 1) break;
      }
      Ended(port, handle);
    }
  }

  void Session() {
    const int port = stress::kFirstPort + Below(ports_);
    // Expiring; a quarter of them close the port at the end. The others keep it open and set
    // up, and so come back to a port where another caller may have left the adapter.
    std::int32_t flags = Below(4) == 0 ? 2 : 0;
    const std::int64_t t0 = stress::NowMicros();
    const std::int32_t handle = api_.start(port, 0, &flags);
    const std::int64_t t1 = stress::NowMicros();
    if (handle == 0) {
      ::usleep(static_cast<useconds_t>(Below(20000)));
      return;
    }
    Write("G %d %d %lld %lld\n", port, handle, Long(t0), Long(t1));
    bool needSetup = api_.portSetup(handle) != 1;
    const int operations = 1 + Below(5);
    for (int i = 0; i < operations; ++i) {
      if (needSetup) {
        const int result = Setup(port, handle);
        if (result == -200) break;
        needSetup = result != 1;
        if (needSetup) continue;
      }
      const int result = Operation(port, handle);
      if (result == -200) break;
      // A caller that meets a communication failure sets the port up again now and then.
      if (result < 0 && Below(2) == 0) needSetup = true;
    }
    Ended(port, handle);
    ::usleep(static_cast<useconds_t>(Below(30000)));
  }

 private:
  int Below(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }
  static long long Long(std::int64_t value) { return static_cast<long long>(value); }

  void Write(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char line[256];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (length > 0) [[maybe_unused]]
      auto written = ::write(log_, line, static_cast<std::size_t>(length));
  }

  template <class Call>
  int Timed(const char* name, int port, std::int32_t handle, Call call) {
    const std::int64_t t0 = stress::NowMicros();
    const int result = call();
    const std::int64_t t1 = stress::NowMicros();
    Write("O %d %d %lld %lld %d %s\n", port, handle, Long(t0), Long(t1), result, name);
    return result;
  }

  void Ended(int port, std::int32_t handle) {
    const std::int64_t t0 = stress::NowMicros();
    const int result = api_.end(handle);
    const std::int64_t t1 = stress::NowMicros();
    Write("E %d %d %lld %lld %d\n", port, handle, Long(t0), Long(t1), result);
  }

  void Mismatch(int port, std::int32_t handle, const char* what) {
    Write("D %d %d %s\n", port, handle, what);
  }

  int Operation(int port, std::int32_t handle) {
    switch (Below(4)) {
      case 0:
        return Reset(port, handle);
      case 1:
        return Walk(port, handle);
      case 2:
        return Touches(port, handle);
      default:
        return Block(port, handle);
    }
  }

  // 2: an adapter whose bus is shorted, where no bus here ever is.
  int Setup(int port, std::int32_t handle) {
    const int result = Timed("ZNSetup", port, handle, [&] { return api_.setup(handle); });
    if (result == 2) Mismatch(port, handle, "set-up found the bus shorted");
    return result;
  }

  // Every bus here has devices on it, none alarming, and no short.
  int Reset(int port, std::int32_t handle) {
    const int result = Timed("ZNTouchReset", port, handle, [&] { return api_.reset(handle); });
    if (result >= 0 && result != 1) {
      Mismatch(port, handle,
               result == 0 ? "reset found no device" : "reset found no plain presence");
    }
    return result;
  }

  // A device's memory read as a block is, one byte and then one bit at a time: what is written
  // comes back as it went, what the device sends is its memory. The first failure ends it.
  int Touches(int port, std::int32_t handle) {
    const int device = Below(stress::kDevicesPerBus);
    const auto address = static_cast<std::uint8_t>(Below(32));
    const std::size_t bytes = static_cast<std::size_t>(Below(3));
    const std::size_t bits = 8 * static_cast<std::size_t>(1 + Below(2));
    const std::vector<std::uint8_t> sent = stress::MemoryRead(port, device, address, bytes + 2);
    const std::vector<std::uint8_t> answers =
        stress::MemoryReadAnswers(port, device, address, bytes + 2);
    const int reset = Reset(port, handle);
    if (reset != 1) return reset;
    for (std::size_t i = 0; i < sent.size() - 2; ++i) {
      const int result =
          Timed("ZNTouchByte", port, handle, [&] { return api_.touchByte(handle, sent[i]); });
      if (result < 0) return result;
      if (result != answers[i]) {
        Mismatch(port, handle, "a touched byte differs from the bus's");
        return result;
      }
    }
    for (std::size_t bit = 0; bit < bits; ++bit) {
      const int result =
          Timed("ZNTouchBit", port, handle, [&] { return api_.touchBit(handle, 1); });
      if (result < 0) return result;
      const std::uint8_t byte = answers[sent.size() - 2 + bit / 8];
      if (result != ((byte >> (bit % 8)) & 1)) {
        Mismatch(port, handle, "a touched bit differs from the bus's");
        return result;
      }
    }
    return 1;
  }

  int Walk(int port, std::int32_t handle) {
    VestralSearchState state = {};
    const std::vector<sim::Identity> expected = stress::WalkOrder(port);
    std::vector<sim::Identity> found;
    for (std::size_t call = 0; call <= expected.size(); ++call) {
      const int result = Timed(call == 0 ? "ZNFirst" : "ZNNext", port, handle, [&] {
        return call == 0 ? api_.first(handle, &state) : api_.next(handle, &state);
      });
      if (result < 0) return result;
      if (result == 0) break;
      sim::Identity id;
      std::memcpy(id.data(), state.romId, id.size());
      found.push_back(id);
    }
    if (found != expected) Mismatch(port, handle, "search walk differs from the bus");
    return 1;
  }

  int Block(int port, std::int32_t handle) {
    const int device = Below(stress::kDevicesPerBus);
    const auto address = static_cast<std::uint8_t>(Below(32));
    const std::size_t count = 1 + static_cast<std::size_t>(Below(40));
    std::vector<std::uint8_t> block = stress::MemoryRead(port, device, address, count);
    const auto length = static_cast<std::int32_t>(block.size());
    const bool stream = Below(2) == 0;
    if (stream) {
      const int reset = Reset(port, handle);
      if (reset != 1) return reset;
    }
    const int result = Timed(stream ? "ZNBlockStream" : "ZNBlockIO", port, handle, [&] {
      return stream ? api_.blockStream(handle, block.data(), length)
                    : api_.blockIO(handle, block.data(), length);
    });
    if (result == length && block != stress::MemoryReadAnswers(port, device, address, count)) {
      Mismatch(port, handle, "block answers differ from the device's memory");
    }
    return result;
  }

  const Library& api_;
  int log_;
  std::mt19937 random_;
  int ports_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8 && argc != 9) {
    std::fprintf(stderr,
                 "usage: vestral_stress_caller LIBRARY LOG SEED STOP HOLD IDLE PORTS [reclaim]\n");
    return 2;
  }
  void* handle = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "stress caller: %s\n", ::dlerror());
    return 2;
  }
  Library library = {};
  Bind(handle, "ZNExtendedStartSession", library.start);
  Bind(handle, "ZNEndSession", library.end);
  Bind(handle, "ZNSetup", library.setup);
  Bind(handle, "ZNPortSetup", library.portSetup);
  Bind(handle, "ZNTouchReset", library.reset);
  Bind(handle, "ZNTouchByte", library.touchByte);
  Bind(handle, "ZNTouchBit", library.touchBit);
  Bind(handle, "ZNBlockIO", library.blockIO);
  Bind(handle, "ZNBlockStream", library.blockStream);
  Bind(handle, "ZNFirst", library.first);
  Bind(handle, "ZNNext", library.next);
  const int log = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) return 2;
  const std::string stop = argv[4];
  const std::string hold = argv[5];
  const std::string idle = argv[6];
  Caller caller(library, log, static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)),
                std::atoi(argv[7]));
  if (argc > 8 && std::string(argv[8]) == "reclaim") {
    caller.Reclaim();
  } else {
    while (!Exists(stop)) caller.Session();
  }
  ::close(::open(idle.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  while (Exists(hold)) ::usleep(2000);
  ::close(log);
  return 0;
}

// Drives the exports with call sequences and arguments taken from the input: sessions (granted
// ones, stale ones, made-up ones), ports in and out of range, lengths, levels, prime types,
// search arguments, record directions, null pointers and buffers exactly as long as the call
// may use (so that AddressSanitizer sees any access past them), holds, reads and time-outs of
// any length, and time that passes between calls (past a session's lifetime, past the
// resynchronisation interval, over the tick count's wrap). Every result must be one the export
// can give; a call on a session that does not own its port must give -200 and send nothing;
// after the input a normal session on a healthy adapter must work.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "exports/exports.h"
#include "results.h"
#include "shared/shared_state.h"
#include "world.h"

namespace {

using fuzzing::Expect;
using fuzzing::Finding;
using fuzzing::World;

// Bounded by the input's length rather than by this.
constexpr int kMostCalls = 1000;

std::uint64_t exportCalls = 0;
std::uint64_t inputs = 0;

void PrintCounts() {
  std::fprintf(stderr, "fuzzing: exports_fuzzer made %llu export calls in %llu inputs\n",
               static_cast<unsigned long long>(exportCalls),
               static_cast<unsigned long long>(inputs));
}

// A buffer of exactly `size` bytes on the heap, or null.
struct Buffer {
  std::unique_ptr<unsigned char[]> bytes;
  unsigned char* get() const { return bytes.get(); }
};

Buffer MakeBuffer(FuzzedDataProvider& data, std::size_t size) {
  if (data.ConsumeBool()) return {};
  Buffer buffer{std::unique_ptr<unsigned char[]>(new unsigned char[size]())};
  const std::vector<std::uint8_t> content = data.ConsumeBytes<std::uint8_t>(size);
  if (!content.empty()) std::memcpy(buffer.get(), content.data(), content.size());
  return buffer;
}

class Caller {
 public:
  explicit Caller(FuzzedDataProvider& data) : data_(data) {}

  void Run() {
    for (int call = 0; call < kMostCalls && data_.remaining_bytes() > 0; ++call) One();
  }

  // Whether the input may have asked for programming voltage: a level 3 set or primed, a
  // programming pulse, or any call of the serial family, which drives the port (and so the
  // adapter) past the library's record of it.
  bool mayProgram() const { return mayProgram_; }

 private:
  template <class T>
  T Pick(std::initializer_list<T> values) {
    return *(values.begin() + data_.ConsumeIntegralInRange<std::size_t>(0, values.size() - 1));
  }

  std::int32_t Port() {
    return Pick<std::int32_t>(
        {1, 1, 1, 2, 0, 3, 15, 16, -1, 0x10001, data_.ConsumeIntegral<std::int32_t>()});
  }

  std::int32_t Session() {
    switch (data_.ConsumeIntegralInRange(0, 5)) {
      case 0:
      case 1:
        return sessions_.empty() ? 0 : sessions_.back();
      case 2:
        return sessions_.empty()
                   ? -1
                   : sessions_[data_.ConsumeIntegralInRange<std::size_t>(0, sessions_.size() - 1)];
      case 3:
        return sessions_.empty() ? 0x101
                                 : sessions_.back() ^ (1 << data_.ConsumeIntegralInRange(0, 31));
      case 4:
        return Pick<std::int32_t>({0, -1, 0x101, 0x102, 0x111});
      default:
        return data_.ConsumeIntegral<std::int32_t>();
    }
  }

  // Whether a validated call on this session must be refused: it does not own its port.
  static bool Refused(std::int32_t session) {
    return session == -1 || shared.SessionTable.sessionHandle[session & 0x0F] != session;
  }

  // A validated bus call: its result must be one of `codes`, and a session that does not own
  // its port gets -200 with nothing sent.
  template <class Allowed, class Call>
  void Checked(const char* name, std::int32_t session, Allowed allowed, Call call) {
    const bool refused = Refused(session);
    const std::size_t writes = World::Get().Writes();
    const std::int32_t result = call();
    if (!allowed(result)) Finding(name, result);
    if (refused && result != VESTRAL_INVALID_SESSION) Finding(name, result);
    if (refused && World::Get().Writes() != writes) Finding("a refused call sent bytes:", result);
  }
  template <class Call>
  void Validated(const char* name, std::int32_t session, fuzzing::Codes codes, Call call) {
    Checked(
        name, session, [&](std::int32_t result) { return fuzzing::OneOf(result, codes); }, call);
  }

  void One() {
    const int call = data_.ConsumeIntegralInRange(0, 33);
    if (call == 33) {
      PassTime();
      return;
    }
    ++exportCalls;
    if (call == 11 || call >= 22) mayProgram_ = true;
    switch (call) {
      case 0: {
        const std::int32_t port = Port();
        const std::int32_t type = Pick<std::int32_t>({0, 0, 5, 15, 16, -1});
        std::int32_t flags = Pick<std::int32_t>({0, 1, 2, 3, -1});
        const bool noFlags = data_.ConsumeBool();
        const std::int32_t session = ZNExtendedStartSession(port, type, noFlags ? nullptr : &flags);
        if (session != 0) {
          if (!fuzzing::SessionHandleValid(session, port, type)) {
            Finding("ZNExtendedStartSession", session);
          }
          sessions_.push_back(session);
          World::Get().Granted(session);
        }
        break;
      }
      case 1:
        Expect("ZNValidSession", ZNValidSession(Session()), fuzzing::kValidSession);
        break;
      case 2:
        Expect("ZNEndSession", ZNEndSession(Session()), fuzzing::kEndSession);
        break;
      case 3: {
        const std::int32_t session = Session();
        Validated("ZNSetup", session, fuzzing::kSetup, [&] { return ZNSetup(session); });
        break;
      }
      case 4: {
        const std::int32_t session = Session();
        Validated("ZNClose", session, fuzzing::kClose, [&] { return ZNClose(session); });
        break;
      }
      case 5:
        Expect("ZNPortSetup", ZNPortSetup(Session()), fuzzing::kPortSetup);
        break;
      case 6: {
        const std::int32_t session = Session();
        const std::int32_t operation = Pick<std::int32_t>({0, 1, 2, -1, 0x10000});
        const std::int32_t speed = Pick<std::int32_t>({0, 1, 2, 3, -1, 0x10001});
        Validated("ZNMivelCom", session, fuzzing::kMivelCom,
                  [&] { return ZNMivelCom(session, operation, speed); });
        break;
      }
      case 7: {
        const std::int32_t session = Session();
        Buffer record = MakeBuffer(data_, sizeof(VestralLineRecord));
        if (record.get() != nullptr && data_.ConsumeBool()) std::memcpy(record.get(), "RQ6204", 7);
        auto* line = reinterpret_cast<VestralLineRecord*>(record.get());
        if (line == nullptr || std::strncmp(line->adapterName, "RQ6204", 7) != 0) {
          Expect("ZNLine", ZNLine(session, line), fuzzing::kLine);
        } else {
          Validated("ZNLine", session, fuzzing::kLine, [&] { return ZNLine(session, line); });
        }
        break;
      }
      case 8: {
        Buffer record = MakeBuffer(data_, 89);
        Expect("ZNGetAdapterSpec",
               ZNGetAdapterSpec(Session(), reinterpret_cast<VestralAdapterRecord*>(record.get())),
               fuzzing::kGetAdapterSpec);
        break;
      }
      case 9: {
        Buffer text = MakeBuffer(data_, VESTRAL_VERSION_LENGTH);
        const std::int32_t result = ZNGetVersion(reinterpret_cast<char*>(text.get()));
        Expect("ZNGetVersion", result, fuzzing::kGetVersion);
        if (text.get() != nullptr &&
            std::memchr(text.get(), 0, VESTRAL_VERSION_LENGTH) == nullptr) {
          Finding("ZNGetVersion left its text without an end", result);
        }
        break;
      }
      case 10: {
        const std::int32_t session = Session();
        const std::int32_t readOnly = Pick<std::int32_t>({0, 0, 1, 0x10000});
        const std::int32_t level = Pick<std::int32_t>({0, 1, 3, 2, -1, 0x10001});
        const std::int32_t prime = Pick<std::int32_t>({0, 0, 1, 2, 3, -1});
        if (level == 3) mayProgram_ = true;
        Validated("ZNMivelLevel", session, fuzzing::kMivelLevel,
                  [&] { return ZNMivelLevel(session, readOnly, level, prime); });
        break;
      }
      case 11: {
        const std::int32_t session = Session();
        Validated("ZNProgramPulse", session, fuzzing::kProgramPulse,
                  [&] { return ZNProgramPulse(session); });
        break;
      }
      case 12: {
        const std::int32_t session = Session();
        Validated("ZNTouchReset", session, fuzzing::kTouchReset,
                  [&] { return ZNTouchReset(session); });
        break;
      }
      case 13: {
        const std::int32_t session = Session();
        const std::int32_t send = Pick<std::int32_t>({0, 1, 5, -1, 0x10000});
        Validated("ZNTouchBit", session, fuzzing::kTouchBit,
                  [&] { return ZNTouchBit(session, send); });
        break;
      }
      case 14: {
        const std::int32_t session = Session();
        const std::int32_t send = Pick<std::int32_t>(
            {0xE3, 0xF3, 0x1E3, -1, 0x55, data_.ConsumeIntegral<std::int32_t>()});
        Checked(
            "ZNTouchByte", session,
            [](std::int32_t result) {
              return (result >= 0 && result <= 255) ||
                     fuzzing::OneOf(result, fuzzing::kTouchByteCodes);
            },
            [&] { return ZNTouchByte(session, send); });
        break;
      }
      case 15:
      case 16:
        Block(data_.ConsumeBool());
        break;
      case 17:
      case 18:
      case 19:
      case 20:
      case 21:
        Search();
        break;
      case 22:
        Expect("OpenCOM", OpenCOM(Port(), Pick<std::int32_t>({9600, 115200, 0, -1, 1, 0x7FFFFFFF})),
               fuzzing::kOpenCOM);
        break;
      case 23:
        Expect("SetupCOM", SetupCOM(Port(), Pick<std::int32_t>({9600, 19200, 0, -1})),
               fuzzing::kSetupCOM);
        break;
      case 24: {
        const std::int32_t port = Port();
        const std::int32_t result = CloseCOM(port);
        if (result != ((port & 0xFFFF) < kPortCount ? 1 : 0)) Finding("CloseCOM", result);
        break;
      }
      case 25:
        Expect("FreeCOM", FreeCOM(Port()), fuzzing::kFreeCOM);
        break;
      case 26: {
        const std::int32_t port = Port();
        const std::int32_t timeout = Pick<std::int32_t>({-1, 0, 1, 10, 0x10005, 1000, 32767});
        const std::int32_t length =
            Pick<std::int32_t>({0, 1, 3, 17, 300, 1024, 1025, -1, 0x10002});
        Buffer bytes = MakeBuffer(data_, static_cast<std::size_t>(std::max<std::int16_t>(
                                             0, static_cast<std::int16_t>(length))));
        Expect("WriteCOM", WriteCOM(port, timeout, length, bytes.get()), fuzzing::kWriteCOM);
        break;
      }
      case 27: {
        const std::int32_t port = Port();
        const std::int32_t timeout = Pick<std::int32_t>({-1, 0, 1, 10, 0x10005, 1000, 32767});
        const std::int32_t length = Pick<std::int32_t>(
            {0, 1, 2, 40, 300, 2048, 32767, -1, -32768, 0x10001, 0x10003});
        const auto room =
            static_cast<std::size_t>(std::max<std::int16_t>(0, static_cast<std::int16_t>(length)));
        Buffer buffer = MakeBuffer(data_, room);
        std::uint32_t waiting = 0xDEADBEEF;
        const bool noWaiting = data_.ConsumeBool();
        const std::int32_t result =
            ReadCOM(port, timeout, length, buffer.get(), noWaiting ? nullptr : &waiting);
        if (result < 0 || static_cast<std::size_t>(result) > room) Finding("ReadCOM", result);
        break;
      }
      case 28:
        FlushCOM(Port());
        break;
      case 29:
      case 30: {
        const std::int32_t port = Port();
        const std::int32_t ms =
            Pick<std::int32_t>({-1, 0, 1, 4, 5, 12, 60, 400, 32767, -32768, 0x10002});
        const int which = data_.ConsumeIntegralInRange(0, 2);
        const std::int32_t result = which == 0   ? BreakCOM(port, ms)
                                    : which == 1 ? PowerCOM(port, ms)
                                                 : RTSCOM(port, ms);
        if (result != ((port & 0xFFFF) < kPortCount ? 1 : 0))
          Finding("BreakCOM, PowerCOM or RTSCOM", result);
        break;
      }
      default:
        Expect("DSRHigh", DSRHigh(Port()), fuzzing::kDSRHigh);
        break;
    }
  }

  // Time passes between two calls, as it does for a caller: up to a session's lifetime and
  // beyond, past the resynchronisation interval, and on to shortly before the tick count wraps.
  void PassTime() {
    if (data_.ConsumeIntegralInRange(0, 7) == 0) {
      World::Get().PassTimeUntilBeforeWrap(data_.ConsumeIntegralInRange<std::uint32_t>(0, 40000));
      return;
    }
    World::Get().PassTime(Pick<std::uint32_t>(
        {1, 16, 100, 999, 1001, 5000, 34999, 35001, 1800001, 0x7FFFFFFFu}));
  }

  void Block(bool reset) {
    const std::int32_t session = Session();
    const std::int32_t length =
        Pick<std::int32_t>({0, 1, 8, 16, 17, 40, 1024, 1025, -1, -32768, 32767, 0x10000 + 12});
    const auto asked = static_cast<std::int16_t>(length);
    const std::size_t room = asked > 0 && asked <= 1024 ? static_cast<std::size_t>(asked) : 0;
    Buffer buffer = MakeBuffer(data_, room);
    if (buffer.get() != nullptr && room >= 12 && data_.ConsumeBool()) {
      const std::vector<std::uint8_t> read = World::Get().MemoryRead(0, room - 11);
      std::memcpy(buffer.get(), read.data(), room);
    }
    // Answers of a block are the bytes seen on the bus: any value is fine; the length (which
    // for a length of 0 or less is that length) or a code.
    const fuzzing::Codes codes = reset ? fuzzing::kBlockIOCodes : fuzzing::kBlockStreamCodes;
    Checked(
        reset ? "ZNBlockIO" : "ZNBlockStream", session,
        [&](std::int32_t result) { return result == asked || fuzzing::OneOf(result, codes); },
        [&] {
          return reset ? ZNBlockIO(session, buffer.get(), length)
                       : ZNBlockStream(session, buffer.get(), length);
        });
  }

  void Search() {
    const std::int32_t session = Session();
    const int which = data_.ConsumeIntegralInRange(0, 4);
    // One of two search-state buffers kept for the input, or null.
    void* state = nullptr;
    const int choice = data_.ConsumeIntegralInRange(0, 2);
    if (choice < 2) {
      state = states_[choice];
      if (data_.ConsumeIntegralInRange(0, 7) == 0) {
        const std::vector<std::uint8_t> bytes = data_.ConsumeBytes<std::uint8_t>(sizeof states_[0]);
        if (!bytes.empty()) std::memcpy(states_[choice], bytes.data(), bytes.size());
      }
    }
    Validated("a search export", session, fuzzing::kSearch, [&]() -> std::int32_t {
      switch (which) {
        case 0:
          return ZNFirst(session, state);
        case 1:
          return ZNNext(session, state);
        case 2:
          return ZNFirstAlarm(session, state);
        case 3:
          return ZNNextAlarm(session, state);
        default: {
          const std::int32_t first = Pick<std::int32_t>({0, 1, 2, -1});
          const std::int32_t doReset = Pick<std::int32_t>({0, 1, 0x10000});
          const std::int32_t command = Pick<std::int32_t>({0xF0, 0xEC, 0x33, 0x1F0});
          return ZNSearch(session, state, first, doReset, command);
        }
      }
    });
  }

  FuzzedDataProvider& data_;
  std::vector<std::int32_t> sessions_;
  bool mayProgram_ = false;
  unsigned char states_[2][sizeof(VestralSearchState)] = {};
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  World::Get();
  std::atexit(PrintCounts);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  ++inputs;
  FuzzedDataProvider data(bytes, size);
  World& world = World::Get();
  world.BeginInput(data.ConsumeIntegralInRange(0, 7) < 6 ? 0 : 5);
  Caller caller(data);
  caller.Run();
  // Programming voltage reaches the bus only when the input asked for it.
  if (!caller.mayProgram()) {
    const std::size_t pulses = world.adapter(fuzzing::kDevicePort).Pulses(sim::BusLevel::kProgramming);
    if (pulses != 0) {
      Finding("programming voltage that nobody asked for, pulses", static_cast<std::int32_t>(pulses));
    }
  }
  world.EndInput();
  return 0;
}

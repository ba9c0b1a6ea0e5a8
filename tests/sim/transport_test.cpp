// The transports end to end: a raw client of the simulated-device socket, and a program's side
// of the pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "host/serial/sim/sim_device_protocol.h"
#include "sim/pty_transport.h"
#include "sim/socket_transport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

std::string TempDirectory() {
  // mkdtemp replaces the X characters in place, so the pattern has to be a writable array. The
  // result is copied into the returned string before the array goes out of scope.
  char pattern[] = "/tmp/vestral-sim-test-XXXXXX";
  const char* made = mkdtemp(pattern);
  return made != nullptr ? made : "";
}

// Owns the directory and removes it with its contents. The tests declare it first, so it is
// destroyed last, after the adapter and client that use paths inside it.
struct TempDir {
  TempDir() : path(TempDirectory()) {}
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string path;
};

// Waits until the emulator has traced `count` entries of this kind and value.
bool Traced(sim::Emulator& emulator, sim::TraceKind kind, std::uint32_t value,
            std::size_t count = 1) {
  return emulator.WaitForTrace(
      [&](const sim::Trace& trace) {
        std::size_t seen = 0;
        for (const sim::TraceEntry& e : trace.entries()) {
          if (e.kind == kind && e.value == value) ++seen;
        }
        return seen >= count;
      },
      5s);
}

// Waits until the emulator's latest line rate is `baud`.
bool RateIs(sim::Emulator& emulator, std::uint32_t baud) {
  return emulator.WaitForTrace(
      [&](const sim::Trace& trace) {
        const auto& entries = trace.entries();
        const auto last = std::find_if(entries.rbegin(), entries.rend(), [](const auto& e) {
          return e.kind == sim::TraceKind::kRate;
        });
        return last != entries.rend() && last->value == baud;
      },
      5s);
}

// The driver's end of the protocol, written here from the protocol header alone.
class RawClient {
 public:
  explicit RawClient(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // The result is only stored, since a gtest ASSERT cannot return from a constructor; tests
    // query connected() instead.
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { close(fd_); }
  bool connected() const { return connected_; }

  void Frame(std::uint8_t type, const Bytes& payload) {
    Bytes frame = {type, static_cast<std::uint8_t>(payload.size() & 0xFF),
                   static_cast<std::uint8_t>(payload.size() >> 8)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    ASSERT_EQ(write(fd_, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  }
  void Line(std::uint32_t baud) {
    Frame(sim_device::kLine,
          {static_cast<std::uint8_t>(baud), static_cast<std::uint8_t>(baud >> 8),
           static_cast<std::uint8_t>(baud >> 16), static_cast<std::uint8_t>(baud >> 24), 8, 0, 0});
  }
  void Open() {
    Line(9600);
    Frame(sim_device::kDtr, {1});
    Frame(sim_device::kRts, {1});
  }
  // Reads frames until `count` data bytes came or the time is up; keeps the last modem state.
  Bytes Read(std::size_t count, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (data_.size() < count && std::chrono::steady_clock::now() < end) Pump(10);
    const std::size_t n = std::min(count, data_.size());
    Bytes out(data_.begin(), data_.begin() + n);
    data_.erase(data_.begin(), data_.begin() + n);
    return out;
  }
  // Whatever arrives within `limit`.
  Bytes Drain(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) Pump(5);
    Bytes out = data_;
    data_.clear();
    return out;
  }
  int modem() const { return modem_; }
  // Reads frames until the device says its DSR is as given (0 or kModemDsr).
  bool ModemBecomes(int dsr, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while ((modem_ < 0 || (modem_ & sim_device::kModemDsr) != dsr) &&
           std::chrono::steady_clock::now() < end) {
      Pump(10);
    }
    return modem_ >= 0 && (modem_ & sim_device::kModemDsr) == dsr;
  }

 private:
  // One poll and at most one read. The socket is a byte stream, so a read may end inside a frame
  // or hold several; raw_ keeps the unfinished rest between calls. An error or a closed connection
  // adds nothing, and the caller runs on to its deadline.
  void Pump(int milliseconds) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, milliseconds) <= 0) return;
    std::uint8_t buffer[1024];
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n <= 0) return;
    raw_.insert(raw_.end(), buffer, buffer + n);
    while (raw_.size() >= 3) {
      const std::size_t length = raw_[1] | (raw_[2] << 8);
      // With a length of 2, five bytes are needed; until they are there the frame stays in raw_.
      if (raw_.size() < 3 + length) break;
      if (raw_[0] == sim_device::kDeviceData)
        data_.insert(data_.end(), raw_.begin() + 3, raw_.begin() + 3 + length);
      if (raw_[0] == sim_device::kModem && length >= 1) modem_ = raw_[3];
      raw_.erase(raw_.begin(), raw_.begin() + 3 + length);
    }
  }
  int fd_ = -1;
  bool connected_ = false;
  Bytes raw_;
  Bytes data_;
  int modem_ = -1;
};

TEST(SocketTransport, RawClientSeesAnswersAndDsrAndEveryLineEventIsTraced) {
  TempDir dir;
  sim::SocketAdapter adapter(dir.path + "/adapter");
  RawClient client(adapter.path());
  ASSERT_TRUE(client.connected());
  client.Open();
  client.Frame(sim_device::kData, {0xC5});  // timing byte
  client.Frame(sim_device::kData, {0xE3, 0x0F, 0x95});
  EXPECT_EQ(client.Read(2), (Bytes{0x00, 0x97}));
  EXPECT_EQ(client.modem() & sim_device::kModemDsr, sim_device::kModemDsr);

  // Baud change as the library does it: the write at 9600, the port follows, the read at 57600.
  client.Frame(sim_device::kData, {0x75});
  EXPECT_EQ(client.Read(1), Bytes{0x74});
  client.Line(57600);
  client.Frame(sim_device::kData, {0x0F});
  EXPECT_EQ(client.Read(1), Bytes{0x04});

  // A break of 60 ms: power-on state, 9600 again. The emulator times it from when it sees
  // it begin.
  client.Frame(sim_device::kBreak, {1});
  ASSERT_TRUE(Traced(adapter.emulator(), sim::TraceKind::kBreak, 1));
  std::this_thread::sleep_for(60ms);
  client.Frame(sim_device::kBreak, {0});
  client.Line(9600);
  client.Frame(sim_device::kData, {0xC5});
  client.Frame(sim_device::kData, {0xE3, 0x0F, 0x95});
  EXPECT_EQ(client.Read(2), (Bytes{0x00, 0x97}));

  const sim::Trace trace = adapter->trace();
  std::string kinds;
  sim::Micros breakLength = 0;
  for (const auto& e : trace.entries()) {
    if (e.kind == sim::TraceKind::kRate) kinds += "rate" + std::to_string(e.value) + " ";
    if (e.kind == sim::TraceKind::kDtr) kinds += "dtr ";
    if (e.kind == sim::TraceKind::kRts) kinds += "rts ";
    if (e.kind == sim::TraceKind::kBreak) {
      kinds += e.value ? "break-on " : "break-off ";
      if (!e.value) breakLength = e.length;
    }
    if (e.kind == sim::TraceKind::kPowerOn) kinds += "por ";
  }
  EXPECT_EQ(kinds, "por rate9600 dtr rts rate57600 break-on break-off por rate9600 ");
  EXPECT_GE(breakLength, 55'000);
  EXPECT_EQ(trace.Received(), (Bytes{0xC5, 0xE3, 0x0F, 0x95, 0x75, 0x0F, 0xC5, 0xE3, 0x0F, 0x95}));
}

TEST(SocketTransport, PowerDropOverTheModemLinesAndDsr) {
  TempDir dir;
  sim::SocketAdapter adapter(dir.path + "/adapter");
  RawClient client(adapter.path());
  client.Open();
  client.Frame(sim_device::kData, {0xC5, 0x75});
  EXPECT_EQ(client.Read(1), Bytes{0x74});
  client.Frame(sim_device::kDtr, {0});
  client.Frame(sim_device::kRts, {0});
  EXPECT_TRUE(client.ModemBecomes(0, 5000ms)) << "no power, no DSR";
  client.Frame(sim_device::kDtr, {1});
  client.Frame(sim_device::kRts, {1});
  client.Frame(sim_device::kData, {0xC5});
  client.Frame(sim_device::kData, {0xE3, 0x0F, 0x95});
  EXPECT_EQ(client.Read(2), (Bytes{0x00, 0x97}));
  EXPECT_EQ(client.modem() & sim_device::kModemDsr, sim_device::kModemDsr);
}

TEST(SocketTransport, TestSideChangesReachTheClientWhileItRuns) {
  TempDir dir;
  sim::SocketAdapter adapter(dir.path + "/adapter");
  RawClient client(adapter.path());
  client.Open();
  client.Frame(sim_device::kData, {0xC5});
  ASSERT_TRUE(adapter->WaitForReceived(1, 5s));
  adapter->SendUnsolicited({0x0D});
  EXPECT_EQ(client.Read(1), Bytes{0x0D});
  adapter->SetShorted(true);
  client.Frame(sim_device::kData, {0xC5});
  EXPECT_EQ(client.Read(1), Bytes{0xEC});
  adapter->Unplug();
  EXPECT_TRUE(client.ModemBecomes(0, 5000ms)) << "an adapter that is gone holds no DSR";
  const std::size_t answers = adapter->trace().Answers().size();
  client.Frame(sim_device::kData, {0xC5});
  // Once the emulator has taken the byte in, any answer to it would be on its way.
  ASSERT_TRUE(adapter->WaitForReceived(3, 5s));
  EXPECT_EQ(adapter->trace().Answers().size(), answers) << adapter->FormatTrace();
  EXPECT_EQ(client.Drain(100ms), Bytes{});
}

TEST(SocketTransport, PacedAnswersComeNoSoonerThanTheirWireTime) {
  TempDir dir;
  sim::EmulatorConfig config;
  config.chip.pacing = true;
  sim::SocketAdapter adapter(dir.path + "/adapter", config);
  RawClient client(adapter.path());
  client.Open();
  client.Frame(sim_device::kData, {0xC5});
  const auto start = std::chrono::steady_clock::now();
  // Parentheses make 20 copies of 0x0F; braces would make a vector of two bytes.
  client.Frame(sim_device::kData, Bytes(20, 0x0F));  // 20 bytes in, 20 out: 21 byte times at least
  EXPECT_EQ(client.Read(20).size(), 20u);
  // A byte at 9600 with start and stop bit takes 10 / 9600 s, about 1041.7 us, rounded down here:
  // 21 * 1041 = 21861 us. The first byte must arrive in full before the 20 answers can follow.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 21 * 1041us);
}

// CPU time of this process so far, in milliseconds.
double ProcessCpuMillis() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// An emulator's clock that stands still, as a virtual time does while nobody moves it.
sim::Micros StandingClock() { return 1'000'000; }

// After an answer at a fast rate a serving thread looks for the next command without blocking,
// for a few byte times. Left idle after it, the adapter must cost next to no processor (a
// thread that kept looking would take all of one), on the steady clock and on one that stands.
constexpr auto kIdleTime = 300ms;
constexpr double kMostIdleCpuMillis = 100;

TEST(SocketTransport, AnAdapterLeftIdleAfterAFastAnswerStopsLooking) {
  for (const bool standing : {false, true}) {
    SCOPED_TRACE(standing ? "standing clock" : "steady clock");
    TempDir dir;
    sim::EmulatorConfig config;
    if (standing) config.clock = &StandingClock;
    sim::SocketAdapter adapter(dir.path + "/adapter", config);
    RawClient client(adapter.path());
    client.Open();
    client.Frame(sim_device::kData, {0xC5, 0x77});
    ASSERT_EQ(client.Read(1), Bytes{0x76});
    client.Line(115200);
    client.Frame(sim_device::kData, {0x0F});
    ASSERT_EQ(client.Read(1), Bytes{0x06});
    const double before = ProcessCpuMillis();
    std::this_thread::sleep_for(kIdleTime);
    EXPECT_LT(ProcessCpuMillis() - before, kMostIdleCpuMillis);
  }
}

TEST(SocketTransport, LinkComPortMakesTheDeviceEntry) {
  TempDir dir;
  sim::SocketAdapter adapter(dir.path + "/adapter");
  ASSERT_TRUE(sim::LinkComPort(dir.path, 3, adapter.path()));
  ASSERT_TRUE(sim::LinkComPort(dir.path, 3, adapter.path())) << "relinking replaces the entry";
  // readlink writes no terminating zero; the zeroed array and the size less one provide it.
  char target[256] = {};
  ASSERT_GT(readlink((dir.path + "/devices/com3").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), adapter.path());
  RawClient client(dir.path + "/devices/com3");
  EXPECT_TRUE(client.connected());
}

// The program's side of the pseudo-terminal.
class Terminal {
 public:
  explicit Terminal(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    tcsetattr(fd_, TCSANOW, &t);
    SetRate(B9600);
  }
  ~Terminal() { close(fd_); }
  bool is_open() const { return fd_ >= 0; }
  void SetRate(speed_t speed) {
    termios t{};
    tcgetattr(fd_, &t);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    tcsetattr(fd_, TCSANOW, &t);
  }
  void Write(const Bytes& bytes) {
    ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  Bytes Read(std::size_t count, std::chrono::milliseconds limit = 5000ms) {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < count && std::chrono::steady_clock::now() < end) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      std::uint8_t buffer[256];
      const ssize_t n = read(fd_, buffer, std::min(sizeof buffer, count - out.size()));
      if (n > 0) out.insert(out.end(), buffer, buffer + n);
    }
    return out;
  }

 private:
  int fd_ = -1;
};

TEST(PtyTransport, BytesRateChangesAndPowerOnByRateDrop) {
  TempDir dir;
  sim::PtyAdapter adapter({}, dir.path + "/com1");
  Terminal terminal(dir.path + "/com1");
  ASSERT_TRUE(terminal.is_open());
  terminal.Write({0xC5});
  ASSERT_TRUE(adapter->WaitForReceived(1, 5s));
  terminal.Write({0xE3, 0x0F, 0x95});
  EXPECT_EQ(terminal.Read(2), (Bytes{0x00, 0x97}));

  // The emulator sees a terminal's rate by looking now and then: each write after a change
  // waits until it has.
  terminal.Write({0x77});
  EXPECT_EQ(terminal.Read(1), Bytes{0x76});
  terminal.SetRate(B115200);
  ASSERT_TRUE(RateIs(adapter.emulator(), 115200));
  terminal.Write({0x0F});
  EXPECT_EQ(terminal.Read(1), Bytes{0x06});

  // A byte at the wrong rate is garbage to the chip: taken in, and not answered.
  terminal.SetRate(B57600);
  ASSERT_TRUE(RateIs(adapter.emulator(), 57600));
  terminal.Write({0x0F});
  ASSERT_TRUE(adapter->WaitForReceived(7, 5s));
  EXPECT_EQ(terminal.Read(1, 100ms), Bytes{});

  // Dropping to 9600 while the chip runs at 115200 is the power-on reset here.
  terminal.SetRate(B9600);
  ASSERT_TRUE(adapter->WaitForTrace(
      [](const sim::Trace& trace) {
        return trace.Format().find("power-on state  rate dropped to 9600") != std::string::npos;
      },
      5s));
  EXPECT_TRUE(adapter->Status().awaitingTimingByte);
  terminal.Write({0xC5});
  ASSERT_TRUE(adapter->WaitForReceived(8, 5s));
  terminal.Write({0xE3, 0x0F, 0x95});
  EXPECT_EQ(terminal.Read(2), (Bytes{0x00, 0x97}));
  const std::string trace = adapter->FormatTrace();
  EXPECT_NE(trace.find("power-on state  rate dropped to 9600"), std::string::npos) << trace;
  EXPECT_EQ(adapter->trace().Received(sim::Reception::kGarbage), Bytes{0x0F});
}

TEST(PtyTransport, AnAdapterLeftIdleAfterAFastAnswerStopsLooking) {
  for (const bool standing : {false, true}) {
    SCOPED_TRACE(standing ? "standing clock" : "steady clock");
    TempDir dir;
    sim::EmulatorConfig config;
    if (standing) config.clock = &StandingClock;
    sim::PtyAdapter adapter(config, dir.path + "/com1");
    Terminal terminal(dir.path + "/com1");
    ASSERT_TRUE(terminal.is_open());
    terminal.Write({0xC5});
    ASSERT_TRUE(adapter->WaitForReceived(1, 5s));
    terminal.Write({0x77});
    ASSERT_EQ(terminal.Read(1), Bytes{0x76});
    terminal.SetRate(B115200);
    ASSERT_TRUE(RateIs(adapter.emulator(), 115200));
    terminal.Write({0x0F});
    ASSERT_EQ(terminal.Read(1), Bytes{0x06});
    const double before = ProcessCpuMillis();
    std::this_thread::sleep_for(kIdleTime);
    EXPECT_LT(ProcessCpuMillis() - before, kMostIdleCpuMillis);
  }
}

}  // namespace

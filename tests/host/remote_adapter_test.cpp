// The library on a remote adapter: COM3 names a real ser2net on loopback, whose device is the
// pseudo-terminal of an emulated adapter. The port layer's exchanges, rate changes, time-outs,
// a lost connection and a shared one; then the whole library from set-up to search. What
// reaches the adapter is read from the emulator's trace. A pseudo-terminal carries no DTR, RTS
// or break, so those are left to the tests against a scripted server
// (host_serial_network_test.cpp).
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <thread>

#include "port_fixture.h"
#include "ser2net_server.h"
#include "sim/pty_transport.h"
#include "vestral.h"

namespace port_testing {
namespace {

constexpr double kGenerous = 3000;  // ms

// An emulated adapter behind a real ser2net, COM3 naming the server, this process attached.
class RemoteAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing_support::Ser2netServer::Program().empty()) {
      if (std::getenv("CI") != nullptr) {
        FAIL() << "ser2net is not installed (scripts/setup.sh installs it)";
      }
      GTEST_SKIP() << "ser2net is not installed (scripts/setup.sh installs it): no test "
                      "through a real server";
    }
    adapter.emplace();
    server.emplace(root, adapter->slave());
    ASSERT_TRUE(server->running());
    server->NameAsComPort(kPort);
    library.emplace();
  }
  void TearDown() override {
    library.reset();
    server.reset();
    adapter.reset();
  }

  std::string Trace() { return (*adapter)->FormatTrace() + "\nser2net:\n" + server->Log(); }

  testing_support::TempRoot root;
  std::optional<sim::PtyAdapter> adapter;
  std::optional<testing_support::Ser2netServer> server;
  std::optional<testing_support::AttachedLibrary> library;
};

// The port layer's exchanges on the remote adapter, the port open at 9600 baud.
class Ser2netTest : public RemoteAdapterTest {
 protected:
  void SetUp() override {
    RemoteAdapterTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(OpenCOM(kPort, 9600), 1);
    // The adapter's first byte after power-on is its timing byte; then it answers.
    ASSERT_EQ(Write({0xC5}), 1);
    ASSERT_EQ(Exchange({0xC5}, 1), Bytes{0xED}) << Trace();
  }

  int Write(Bytes data) {
    FlushCOM(kPort);
    return WriteCOM(kPort, -1, static_cast<int32_t>(data.size()), data.data());
  }
  // One exchange as the adapter layer makes it: purge, write, read the answers.
  Bytes Exchange(const Bytes& data, int answers) {
    if (Write(data) != 1) return {0xDE, 0xAD};
    Bytes buffer(static_cast<std::size_t>(answers), 0);
    std::uint32_t waiting = 99;
    const int got = ReadCOM(kPort, -1, answers, buffer.data(), &waiting);
    buffer.resize(static_cast<std::size_t>(std::max(got, 0)));
    return buffer;
  }
  std::vector<std::uint32_t> Rates() {
    std::vector<std::uint32_t> rates;
    const sim::Trace trace = (*adapter)->trace();
    for (const sim::TraceEntry& e : trace.entries()) {
      if (e.kind == sim::TraceKind::kRate) rates.push_back(e.value);
    }
    return rates;
  }
};

// The rate change as the adapter layer makes it: the adapter answers at the old rate, the port
// follows through the server, and the adapter understands what comes next at the new rate.
TEST_F(Ser2netTest, RateChangesReachTheAdapter) {
  EXPECT_EQ(Exchange({0x77}, 1), Bytes{0x76});
  Sleep(5);  // the adapter layer's pause before it follows the adapter's rate
  ASSERT_EQ(SetupCOM(kPort, 115200), 1);
  // The server sets the terminal's rate after the port asked for it, and the emulator sees
  // it by looking every few milliseconds: the next write waits until it has.
  ASSERT_TRUE(testing_support::Eventually([&] {
    const std::vector<std::uint32_t> rates = Rates();
    return !rates.empty() && rates.back() == 115200u;
  })) << Trace();
  EXPECT_EQ(Exchange({0x0F}, 1), Bytes{0x06}) << Trace();
  EXPECT_EQ(Exchange({0xC5}, 1), Bytes{0xED});
  EXPECT_EQ(Rates().back(), 115200u) << Trace();
  EXPECT_TRUE((*adapter)->trace().Received(sim::Reception::kGarbage).empty()) << Trace();

  // Back to 9600 while the chip runs at 115200: on a terminal that is its power-on reset.
  ASSERT_EQ(SetupCOM(kPort, 9600), 1);
  ASSERT_TRUE(testing_support::Eventually([&] { return Rates().back() == 9600u; })) << Trace();
  ASSERT_EQ(Write({0xC5}), 1);
  EXPECT_EQ(Exchange({0xC5}, 1), Bytes{0xED}) << Trace();
}

// Bytes 0xFF are data like any other, towards the adapter and back.
TEST_F(Ser2netTest, DataBytesFFPassBothWays) {
  (*adapter)->ClearTrace();
  ASSERT_EQ(Write({0xE1}), 1);  // data mode: each byte is a time slot, answered with the bus's
  EXPECT_EQ(Exchange({0xFF, 0xFF, 0x00, 0xFF}, 4), (Bytes{0xFF, 0xFF, 0x00, 0xFF})) << Trace();
  EXPECT_EQ((*adapter)->trace().Received(sim::Reception::kData), (Bytes{0xFF, 0xFF, 0x00, 0xFF}));
}

TEST_F(Ser2netTest, ReadsEndAtTheirTimeouts) {
  struct Case {
    Bytes sent;
    int asked;
    int timeout;
    int result;
    double atLeastMs;
  };
  const std::vector<Case> cases = {
      {{0xC5}, 1, -1, 1, 0},
      {{0xC5}, 2, -1, 1, 2 * 40 + 40 - 15},  // one answer of the two asked for
      {{}, 1, 10, 0, 1 + 10 - 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.asked << " asked, timeout " << c.timeout);
    if (!c.sent.empty()) {
      ASSERT_EQ(Write(c.sent), 1);
    }
    Bytes buffer(static_cast<std::size_t>(c.asked), 0);
    std::uint32_t waiting = 99;
    int16_t got = -1;
    const double ms =
        TimeOf([&] { got = ReadCOM(kPort, c.timeout, c.asked, buffer.data(), &waiting); });
    EXPECT_EQ(got, c.result);
    EXPECT_GE(ms, c.atLeastMs);
    EXPECT_LT(ms, kGenerous);
  }
}

// A server that goes away ends the transfers at once, not at their time-outs; once it is back,
// the next open of the port connects again.
TEST_F(Ser2netTest, ALostConnectionFailsAtOnceAndTheNextOpenConnectsAgain) {
  // The server goes once the read is waiting, not before it began.
  std::thread killer([&, reader = testing_support::ThreadId()] {
    EXPECT_GE(testing_support::WaitUntilBlocked(reader), 0);
    server->Kill();
  });
  Bytes buffer(4, 0);
  std::uint32_t waiting = 99;
  int16_t got = -1;
  // Nothing is asked of the adapter: only the loss can end this read before its 20 s.
  const double readMs = TimeOf([&] { got = ReadCOM(kPort, 20000, 4, buffer.data(), &waiting); });
  killer.join();
  EXPECT_EQ(got, 0);
  EXPECT_LT(readMs, kGenerous);
  Bytes reset = {0xC5};
  int16_t wrote = -1;
  EXPECT_LT(TimeOf([&] { wrote = WriteCOM(kPort, 20000, 1, reset.data()); }), kGenerous);
  EXPECT_EQ(wrote, 0);

  server->Restart();
  ASSERT_TRUE(server->running());
  EXPECT_EQ(CloseCOM(kPort), 1);
  ASSERT_EQ(OpenCOM(kPort, 9600), 1);
  EXPECT_EQ(Exchange({0xC5}, 1), Bytes{0xED}) << Trace();
}

// Another process shares the port through a duplicate of this one's handle: the same
// connection (the server, which takes a new connection over from the old one, would have cut
// this process off otherwise).
TEST_F(Ser2netTest, AnotherProcessSharesTheConnection) {
  testing_support::Agent other;
  EXPECT_EQ(other.Call("OpenCOM 3 9600"), 1);
  EXPECT_EQ(other.Send("call FlushCOM 3"), "ok 1");
  EXPECT_EQ(other.Send("call WriteCOM 3 -1 c5"), "ok 1");
  EXPECT_EQ(other.Send("call ReadCOM 3 -1 1"), "ok 1 ed 0");
  EXPECT_EQ(Exchange({0xC5}, 1), Bytes{0xED}) << Trace();
  other.Quit();
  EXPECT_EQ(Exchange({0xC5}, 1), Bytes{0xED}) << Trace();
}

// The whole library on the remote adapter: a session, the adapter's set-up, a bus reset and a
// search that finds every device of the bus.
TEST_F(RemoteAdapterTest, SetUpAndSearchTheBus) {
  std::int32_t flags = 1;  // a session that does not expire
  const std::int32_t session = ZNExtendedStartSession(kPort, 0, &flags);
  ASSERT_NE(session, 0);
  ASSERT_EQ(ZNSetup(session), 1) << Trace();
  EXPECT_EQ(ZNTouchReset(session), 1) << Trace();

  // The identities come back in the search-state buffer, which the sibling library keeps.
  ::setenv("VESTRAL_HOST_VESFIL", testing_support::BuildPath("libvesfil.so").c_str(), 1);
  std::vector<sim::Identity> found;
  VestralSearchState state = {};
  for (int result = ZNFirst(session, &state); result == 1 && found.size() < 10;
       result = ZNNext(session, &state)) {
    sim::Identity id;
    std::copy(std::begin(state.romId), std::end(state.romId), id.begin());
    found.push_back(id);
  }
  std::vector<sim::Identity> expected = (*adapter)->Devices();
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected) << Trace();
  EXPECT_EQ(expected.size(), sim::DefaultBus().devices().size());
  EXPECT_TRUE((*adapter)->trace().Received(sim::Reception::kGarbage).empty()) << Trace();
  EXPECT_EQ(ZNEndSession(session), 1);
}

// A server that goes away: bus calls fail as with a silent adapter (the adapter resynchronised
// in vain), at once instead of at the end of every time-out; the set-up that then finds no
// adapter closes the port, and the next set-up connects again.
TEST_F(RemoteAdapterTest, ALostServerFailsBusCallsAndTheNextSetUpConnectsAgain) {
  std::int32_t flags = 1;
  const std::int32_t session = ZNExtendedStartSession(kPort, 0, &flags);
  ASSERT_NE(session, 0);
  ASSERT_EQ(ZNSetup(session), 1) << Trace();
  server->Kill();
  std::int16_t reset = 0;
  EXPECT_LT(TimeOf([&] { reset = ZNTouchReset(session); }), kGenerous);
  EXPECT_EQ(reset, -12);
  EXPECT_EQ(ZNSetup(session), 3);
  server->Restart();
  ASSERT_TRUE(server->running());
  EXPECT_EQ(ZNSetup(session), 1) << Trace();
  EXPECT_EQ(ZNTouchReset(session), 1) << Trace();
  EXPECT_EQ(ZNEndSession(session), 1);
}

}  // namespace
}  // namespace port_testing

// Line signals held for a time, the DSR probe, and the millisecond timer of short holds.
#include <cstdlib>
#include <functional>
#include <thread>

#include "host/time/clock.h"
#include "port/port.h"
#include "port_fixture.h"

namespace port_testing {
namespace {

constexpr double kGenerous = 3000;  // ms

// Signals that one line-state change moves together may reach the device in either order:
// the trace is compared group by group, each group in any order.
using Groups = std::vector<std::vector<std::string>>;

::testing::AssertionResult TraceMatches(std::vector<std::string> trace, const Groups& groups) {
  std::size_t at = 0;
  for (std::vector<std::string> group : groups) {
    if (at + group.size() > trace.size()) return ::testing::AssertionFailure() << "trace too short";
    std::vector<std::string> got(trace.begin() + static_cast<long>(at),
                                 trace.begin() + static_cast<long>(at + group.size()));
    std::sort(got.begin(), got.end());
    std::sort(group.begin(), group.end());
    if (got != group) return ::testing::AssertionFailure() << "group at " << at << " differs";
    at += group.size();
  }
  if (at != trace.size()) return ::testing::AssertionFailure() << "trace has more changes";
  return ::testing::AssertionSuccess();
}

std::string Joined(const std::vector<std::string>& trace) {
  std::string text;
  for (const std::string& t : trace) text += t + "; ";
  return text;
}

class SignalTest : public PortTest {
 protected:
  explicit SignalTest(int logLevelToUse = 0) : PortTest(logLevelToUse) {}
  void SetUp() override {
    PortTest::SetUp();
    Open();
    // The state the device has after the open: DTR and RTS as they were, no break.
    ASSERT_EQ(PowerCOM(kPort, 0), 1);
    peer->Settle();
    peer->ClearEvents();
  }

  // The signal changes the device has seen. The port sends them within its calls, so once
  // the device has taken in what reached it, they are all there.
  std::vector<std::string> SettledTrace() {
    peer->Settle();
    return SignalTrace(peer->Events());
  }

  // ms between the first event that matches and the next one that matches the second.
  double Gap(const std::string& from, const std::string& to) {
    const std::vector<Event> events = peer->Events();
    std::optional<double> start;
    for (const Event& e : events) {
      const std::vector<std::string> word = SignalTrace({e});
      if (word.empty()) continue;
      if (!start && word[0] == from) {
        start = e.ms;
      } else if (start && word[0] == to) {
        return e.ms - *start;
      }
    }
    ADD_FAILURE() << "no " << from << " then " << to;
    return -1;
  }
};

// What each hold does on the wire: the signals that change, in order, how long the call takes,
// and how long the device saw the signal asserted.
TEST_F(SignalTest, HoldsAssertWaitAndRelease) {
  struct Case {
    const char* what;
    std::function<int16_t()> call;
    Groups trace;
    double callAtLeastMs;
    // The device saw heldFrom and heldTo at least this far apart: a third of the hold, since the
    // peer stamps each change when its thread gets to read it, late on a loaded machine. Holds
    // too short for that margin are timed from the caller's side only.
    const char* heldFrom;
    const char* heldTo;
    double heldAtLeastMs;
  };
  const std::vector<Case> cases = {
      {"PowerCOM 0 raises only", [] { return PowerCOM(kPort, 0); }, {}, 0, "", "", 0},
      {"PowerCOM 360", [] { return PowerCOM(kPort, 360); },
       {{"dtr 0", "rts 0"}, {"dtr 1", "rts 1"}}, 360, "dtr 0", "dtr 1", 120},
      {"RTSCOM 20 leaves DTR", [] { return RTSCOM(kPort, 20); }, {{"rts 0"}, {"rts 1"}}, 20, "",
       "", 0},
      {"BreakCOM 60", [] { return BreakCOM(kPort, 60); }, {{"break 1"}, {"break 0"}}, 60,
       "break 1", "break 0", 20},
      {"BreakCOM 3 spins", [] { return BreakCOM(kPort, 3); }, {{"break 1"}, {"break 0"}}, 3, "",
       "", 0},
      {"RTSCOM 1 spins", [] { return RTSCOM(kPort, 1); }, {{"rts 0"}, {"rts 1"}}, 1, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peer->ClearEvents();
    int16_t result = 0;
    const double ms = TimeOf([&] { result = c.call(); });
    EXPECT_EQ(result, 1);
    EXPECT_GE(ms, c.callAtLeastMs);
    EXPECT_LT(ms, c.callAtLeastMs + kGenerous);
    const std::vector<std::string> trace = SettledTrace();
    EXPECT_TRUE(TraceMatches(trace, c.trace)) << Joined(trace);
    if (c.heldAtLeastMs > 0) {
      EXPECT_GE(Gap(c.heldFrom, c.heldTo), c.heldAtLeastMs);
    }
  }
}

// A negative time asserts and returns; the signal stays until a call with 0 releases it.
TEST_F(SignalTest, NegativeHoldAssertsUntilReleased) {
  struct Case {
    const char* what;
    std::function<int16_t(int)> call;
    Groups asserted, released;
  };
  const std::vector<Case> cases = {
      {"BreakCOM", [](int ms) { return BreakCOM(kPort, ms); }, {{"break 1"}}, {{"break 0"}}},
      {"PowerCOM", [](int ms) { return PowerCOM(kPort, ms); }, {{"dtr 0", "rts 0"}},
       {{"dtr 1", "rts 1"}}},
      {"RTSCOM", [](int ms) { return RTSCOM(kPort, ms); }, {{"rts 0"}}, {{"rts 1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peer->ClearEvents();
    double ms = TimeOf([&] { EXPECT_EQ(c.call(-1), 1); });
    EXPECT_LT(ms, kGenerous);
    // Still asserted a while later, and nothing of the call came after it returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::vector<std::string> held = SettledTrace();
    EXPECT_TRUE(TraceMatches(held, c.asserted)) << Joined(held);
    peer->ClearEvents();
    EXPECT_EQ(c.call(0), 1);
    const std::vector<std::string> trace = SettledTrace();
    EXPECT_TRUE(TraceMatches(trace, c.released)) << Joined(trace);
  }
}

TEST_F(SignalTest, DsrProbeSendsOneByteOnlyWhileDsrIsHigh) {
  struct Case {
    std::uint8_t modem;
    int16_t result;
    Bytes received;
  };
  for (const Case& c : std::vector<Case>{{sim_device::kModemDsr | sim_device::kModemCts, 1, {0xFF}},
                                         {sim_device::kModemCts, 0, {}}}) {
    SCOPED_TRACE(static_cast<int>(c.modem));
    peer->SetModem(c.modem);
    ASSERT_TRUE(testing_support::Eventually([&] {
      DWORD status = 0;
      GetCommModemStatus(CallerHandle(), &status);
      return ((status & MS_DSR_ON) != 0) == ((c.modem & sim_device::kModemDsr) != 0);
    }));
    peer->ClearEvents();
    int16_t result = -1;
    const double ms = TimeOf([&] { result = DSRHigh(kPort); });
    EXPECT_EQ(result, c.result);
    EXPECT_LT(ms, kGenerous);
    // The probe's write, if any, has left the port when the call returns.
    peer->Settle();
    EXPECT_EQ(peer->Received(), c.received);

    // DSR flow control is off again and RTS stays enabled: a plain write goes out.
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(CallerHandle(), &dcb));
    EXPECT_EQ(dcb.fOutxDsrFlow, 0u);
    EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_ENABLE));
    peer->ClearEvents();
    unsigned char byte = 0x55;
    EXPECT_EQ(WriteCOM(kPort, -1, 1, &byte), 1);
    EXPECT_EQ(ReceivedAtLeast(1), Bytes{0x55});
  }
}

// The timer in tick-count mode (no performance counter): the elapsed time is measured as a
// difference, so a wait that begins just before the 32-bit wrap neither ends at once nor
// runs on until the next wrap.
TEST(DelayTimer, TickCountModeMeasuresAcrossTheWrap) {
  testing_support::TempRoot root;
  ::setenv("VESTRAL_HOST_NO_PERFORMANCE_COUNTER", "1", 1);
  countsPerMs = 0;
  struct Case {
    std::uint32_t startTick;
  };
  for (const Case& c : std::vector<Case>{{1000000}, {0xFFFFFFFFu - 200}, {0xFFFFFFFFu - 1}, {0}}) {
    SCOPED_TRACE(c.startTick);
    // Put the tick count at the start value.
    host::SetClockOffset(0);
    const std::int64_t offset = static_cast<std::int64_t>(c.startTick) - GetTickCount();
    host::SetClockOffset(offset);
    MarkTime();
    EXPECT_EQ(countsPerMs, 0u);
    EXPECT_EQ(TimeElapsed(1000), 0) << "ended at once";
    host::SetClockOffset(offset + 600);
    EXPECT_EQ(TimeElapsed(1000), 0);
    host::SetClockOffset(offset + 1500);
    EXPECT_EQ(TimeElapsed(1000), 1) << "did not end after the time had passed";
  }
  ::unsetenv("VESTRAL_HOST_NO_PERFORMANCE_COUNTER");
}

TEST(DelayTimer, PerformanceCounterModeWaitsTheTime) {
  ::unsetenv("VESTRAL_HOST_NO_PERFORMANCE_COUNTER");
  countsPerMs = 0;
  MarkTime();
  EXPECT_EQ(countsPerMs, 10000u) << "10 MHz counter";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(TimeElapsed(4), 0);
  while (TimeElapsed(4) == 0) {
  }
  EXPECT_GE(Milliseconds(std::chrono::steady_clock::now() - start), 3.9);
}

// A short hold without a performance counter spins on the tick count.
TEST_F(SignalTest, ShortHoldWithoutPerformanceCounterUsesTheTickCount) {
  ::setenv("VESTRAL_HOST_NO_PERFORMANCE_COUNTER", "1", 1);
  countsPerMs = 0;
  const double ms = TimeOf([] { EXPECT_EQ(BreakCOM(kPort, 4), 1); });
  ::unsetenv("VESTRAL_HOST_NO_PERFORMANCE_COUNTER");
  EXPECT_EQ(countsPerMs, 0u);
  EXPECT_GE(ms, 4.0);
  EXPECT_LT(ms, kGenerous);
  EXPECT_EQ(SettledTrace(), (std::vector<std::string>{"break 1", "break 0"}));
}

class SignalLogTest : public SignalTest {
 protected:
  SignalLogTest() : SignalTest(4) {}
};

TEST_F(SignalLogTest, HoldsAndProbeAreLogged) {
  BreakCOM(kPort, 5);
  PowerCOM(kPort, -1);
  RTSCOM(kPort, 0);
  DSRHigh(kPort);
  const std::string log = LogText(root);
  for (const char* text : {"__VESCOMX_3_BreakCOM>> length 5\n", "__VESCOMX_3_PowerCOM>> length -1\n",
                           "__VESCOMX_3_RTSCOM>> length 0\n", "__VESCOMX_3_WriteCOM>> length 1, timeout 10\n  send:    FF \n",
                           "__VESCOMX_3_DSRHigh>> result 1\n"}) {
    EXPECT_NE(log.find(text), std::string::npos) << text << "\n---\n" << log;
  }
}

}  // namespace
}  // namespace port_testing

// The bus reset: its answer table, the unsolicited answer, a lost answer, the per-process extra
// check, and the periodic resynchronisation of the adapter on the moved clock.
#include <chrono>
#include <functional>

#include "adapter_fixture.h"
#include "host/time/clock.h"
#include "log_lines.h"

namespace {

using namespace adapter_testing;

// What reaches the adapter for a reset after a set-up (command mode, speed bits 4).
const Bytes kReset = {0xC5};
// The same, preceded by the periodic power-on reset by break and resynchronisation: the timing
// byte, the probe and the speed-0 timing string.
const Bytes kResyncedReset = {0xC5, 0xE3, 0x0F, 0x95, 0x17, 0x45, 0x5B, 0xA5, 0xC5};

std::size_t BreaksIn(const sim::Trace& trace) {
  std::size_t count = 0;
  for (const sim::TraceEntry& entry : EntriesOf(trace, sim::TraceKind::kBreak)) {
    if (entry.value == 1) ++count;
  }
  return count;
}

void MoveClock(std::int64_t ms) { host::SetClockOffset(host::ClockOffset() + ms); }

// Moves the clock so that the tick count reads about `tick` now.
void SetTickNear(std::uint32_t tick) {
  MoveClock(static_cast<std::int32_t>(tick - GetTickCount()));
}

class Reset : public AdapterTest {
 protected:
  void SetUp() override {
    AdapterTest::SetUp();
    SetUpPort();
    extraCheck = 0;
    extraCheckCount = 0;
  }
};

// The log at level 2 carries the result lines.
class ResetLogged : public AdapterTest {
 protected:
  ResetLogged() : AdapterTest({}, 2) {}
  void SetUp() override {
    AdapterTest::SetUp();
    SetUpPort();
  }
};

TEST_F(Reset, DecodesEveryAnswer) {
  struct Case {
    const char* label;
    std::function<void(sim::Emulator&)> prepare;
    std::int16_t result;
    std::uint8_t revision;
    std::uint8_t programVoltage;
    std::int16_t extraCheckAfter;
  };
  const sim::Identity first = sim::DefaultBus().devices().front().id();
  const Case cases[] = {
      {"presence with programming voltage (0xED)", [](sim::Emulator&) {}, 1, 0x0C, 0x20, 0},
      {"presence without programming voltage (0xCD)",
       [](sim::Emulator& e) {
         e.WithFaults([](sim::Faults& f) { f.ReplaceAnswerTo(0xC5, 0xCD); });
       },
       1, 0x0C, 0, 0},
      {"shorted bus (0xEC)", [](sim::Emulator& e) { e.SetShorted(true); }, 3, 0x0C, 0x20, 0},
      {"no device (0xEF)",
       [](sim::Emulator& e) { e.WithBus([](sim::Bus& b) { b.devices().clear(); }); }, 0, 0x0C, 0x20,
       0},
      {"alarming presence from revision 0x0C (0xEE)",
       [&](sim::Emulator& e) { e.SetAlarm(first, true); }, 2, 0x0C, 0x20, 1},
      {"alarming presence from revision 0x10, the highest checked",
       [&](sim::Emulator& e) {
         e.SetRevision(4);
         e.SetAlarm(first, true);
       },
       2, 0x10, 0x20, 1},
      {"alarming presence from revision 0x14",
       [&](sim::Emulator& e) {
         e.SetRevision(5);
         e.SetAlarm(first, true);
       },
       2, 0x14, 0x20, 0},
      {"highest revision, no programming voltage (0xDD)",
       [](sim::Emulator& e) {
         e.SetRevision(7);
         e.SetProgramVoltage(false);
       },
       1, 0x1C, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    extraCheck = 0;
    extraCheckCount = 0;
    c.prepare(chip());
    ClearTrace();
    EXPECT_EQ(ZNTouchReset(session), c.result);
    EXPECT_EQ(Received(), kReset);
    EXPECT_EQ(state().revision, c.revision);
    EXPECT_EQ(state().programVoltage, c.programVoltage);
    EXPECT_EQ(extraCheck, c.extraCheckAfter);
    EXPECT_EQ(extraCheckCount, 0);
    // Back to the healthy adapter of the set-up.
    chip().WithFaults([](sim::Faults& f) { f.Clear(); });
    chip().SetShorted(false);
    chip().WithBus([](sim::Bus& b) { b = sim::DefaultBus(); });
    chip().SetRevision(3);
    chip().SetProgramVoltage(true);
  }
}

// The reset runs at whatever rate and mode the previous operation left: from data mode it
// switches to command mode first, and it changes no baud rate.
TEST_F(Reset, SwitchesToCommandModeFirst) {
  ASSERT_EQ(ZNMivelCom(session, 0, 1), 1);  // overdrive: speed bits 8, byte touches at 115200
  ASSERT_GE(ZNTouchByte(session, 0x33), 0);
  ASSERT_EQ(state().mode, kDataMode);
  ASSERT_EQ(state().baud, 6);
  ClearTrace();
  EXPECT_EQ(ZNTouchReset(session), 1);
  EXPECT_EQ(Received(), (Bytes{0xE3, 0xC9}));
  EXPECT_EQ(state().baud, 6);
  EXPECT_EQ(state().mode, kCommandMode);
}

TEST_F(ResetLogged, UnsolicitedAnswerAndLostAnswer) {
  const std::string label = Label(session, "ZNTouchReset");
  NewLogLines newLines(root);

  // An answer whose top bits are not both set is an event of the adapter's own: a pause, no
  // decoding, no extra check, no result line.
  state().revision = 0x18;
  extraCheck = 1;
  extraCheckCount = 7;
  chip().WithFaults([](sim::Faults& f) { f.ReplaceAnswerTo(0xC5, 0x0D); });
  ClearTrace();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ZNTouchReset(session), -13);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  EXPECT_EQ(Received(), kReset) << "no resynchronisation";
  EXPECT_EQ(state().revision, 0x18);
  EXPECT_EQ(state().programVoltage, 0x20);
  EXPECT_EQ(extraCheckCount, 7);
  EXPECT_EQ(newLines(), "__" + label + "unsolicited event found\n");

  // A lost answer is a communication failure: the problem line, a resynchronisation, and the
  // extra check still counts it.
  chip().WithFaults([](sim::Faults& f) { f.LoseAnswerTo(0xC5); });
  ClearTrace();
  EXPECT_EQ(ZNTouchReset(session), -12);
  EXPECT_EQ(Received(), (Bytes{0xC5, 0xE3, 0x0F, 0x95, 0x17, 0x45, 0x5B, 0xA5}));
  EXPECT_EQ(extraCheckCount, 8);
  EXPECT_EQ(newLines(), "**" + label + "Problem communicating with adapter\n__" + label +
                            "result -12, extra check 1\n");

  EXPECT_EQ(ZNTouchReset(session), 1);
  EXPECT_EQ(newLines(), "__" + label + "result 1, extra check 1\n");
}

// Once a chip of revision 0 to 4 has reported an alarming presence, each plain presence listens
// for one more byte; resets that do not report 2 count, a byte restarts the count, and the 51st
// counted reset drops the flag without listening.
TEST_F(Reset, ExtraCheckToItsFiftyFirstReset) {
  auto plain = [&](int count) {
    for (int i = 0; i < count; ++i) ASSERT_EQ(ZNTouchReset(session), 1) << "reset " << i;
  };
  auto extraByteAfterNextReset = [&] {
    chip().WithFaults([](sim::Faults& f) { f.ExtraAfterAnswerTo(0xC5, 0x00); });
  };

  // Without the flag a byte after the answer is no alarm.
  extraByteAfterNextReset();
  EXPECT_EQ(ZNTouchReset(session), 1);
  EXPECT_EQ(extraCheck, 0);

  chip().WithFaults([](sim::Faults& f) { f.ReplaceAnswerTo(0xC5, 0xEE); });
  EXPECT_EQ(ZNTouchReset(session), 2);
  EXPECT_EQ(extraCheck, 1);
  EXPECT_EQ(extraCheckCount, 0);

  plain(48);
  EXPECT_EQ(extraCheckCount, 48);
  chip().WithFaults([](sim::Faults& f) { f.LoseAnswerTo(0xC5); });
  EXPECT_EQ(ZNTouchReset(session), -12);
  EXPECT_EQ(extraCheckCount, 49) << "a failed reset counts";
  chip().WithFaults([](sim::Faults& f) { f.ReplaceAnswerTo(0xC5, 0xF6); });
  EXPECT_EQ(ZNTouchReset(session), 2);
  chip().WithFaults([](sim::Faults& f) { f.ReplaceAnswerTo(0xC5, 0xEE); });
  EXPECT_EQ(ZNTouchReset(session), 2);
  EXPECT_EQ(extraCheckCount, 49) << "a reset that reports 2 neither counts nor restarts";
  EXPECT_EQ(extraCheck, 1);

  extraByteAfterNextReset();
  EXPECT_EQ(ZNTouchReset(session), 2) << "the 50th counted reset still listens";
  EXPECT_EQ(extraCheckCount, 0);

  ClearTrace();
  const auto start = std::chrono::steady_clock::now();
  plain(50);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50 * 10))
      << "each listens 10 ms";
  EXPECT_EQ(Received(), Bytes(50, 0xC5)) << "listening sends nothing";
  EXPECT_EQ(extraCheckCount, 50);
  EXPECT_EQ(extraCheck, 1);

  extraByteAfterNextReset();
  EXPECT_EQ(ZNTouchReset(session), 1) << "the 51st does not listen";
  EXPECT_EQ(extraCheck, 0);
  EXPECT_EQ(extraCheckCount, 0);
}

TEST_F(Reset, ExtraCheckDoesNotListenInOverdrive) {
  struct Case {
    std::int16_t speed;
    std::uint8_t resetByte;
    std::int16_t result;
  };
  for (const Case c : {Case{1, 0xC9, 1}, Case{2, 0xC5, 2}, Case{0, 0xC5, 2}}) {
    SCOPED_TRACE(c.speed);
    ClearTrace();
    ASSERT_EQ(ZNMivelCom(session, 0, c.speed), c.speed);
    // The timing string of speed 1 is not answered: it may still be on its way.
    ReceivedAtLeast(1);
    extraCheck = 1;
    extraCheckCount = 0;
    chip().WithFaults([&](sim::Faults& f) { f.ExtraAfterAnswerTo(c.resetByte, 0x00); });
    ClearTrace();
    EXPECT_EQ(ZNTouchReset(session), c.result);
    EXPECT_EQ(Received(), Bytes{c.resetByte});
    EXPECT_EQ(extraCheckCount, c.result == 2 ? 0 : 1);
  }
}

// The flag and its counter belong to the process: another process that resets the same
// adapter afterwards does not listen.
TEST_F(Reset, ExtraCheckBelongsToTheProcess) {
  chip().WithFaults([](sim::Faults& f) { f.ReplaceAnswerTo(0xC5, 0xEE); });
  ASSERT_EQ(ZNTouchReset(session), 2);
  ASSERT_EQ(extraCheck, 1);
  ASSERT_EQ(ZNEndSession(session), 1);

  testing_support::Agent other;
  const long handle = other.Call("ZNExtendedStartSession " + std::to_string(kPort) + " 0 1");
  ASSERT_NE(handle, 0);
  ASSERT_EQ(other.Call("ZNSetup " + std::to_string(handle)), 1);
  chip().WithFaults([](sim::Faults& f) { f.ExtraAfterAnswerTo(0xC5, 0x00); });
  EXPECT_EQ(other.Call("ZNTouchReset " + std::to_string(handle)), 1);
  EXPECT_EQ(other.Call("ZNEndSession " + std::to_string(handle)), 1);
  EXPECT_EQ(extraCheck, 1);
}

// The due time is compared with the tick count by signed distance: due once it has passed,
// and when it lies further ahead than one interval (a due time from before the wrap, or a clock
// set back); 0 means never done, and so due whatever the tick count.
TEST_F(Reset, PeriodicResynchronisationWhenDue) {
  constexpr std::int64_t kInterval = 1800000;
  struct Case {
    const char* label;
    std::uint32_t tickNear;
    bool dueAtZero;
    std::int64_t dueFromNow;
    bool resyncs;
  };
  const Case cases[] = {
      {"due time 0, tick count in the upper half", 0x90000000u, true, 0, true},
      {"due time 0, tick count just past 0", 200u, true, 0, true},
      {"one millisecond past the due time", 0x40000000u, false, -1, true},
      {"a day past the due time", 0x40000000u, false, -86400000, true},
      {"a minute ahead", 0x40000000u, false, 60000, false},
      {"one interval ahead", 0x40000000u, false, kInterval - 100, false},
      {"further ahead than one interval", 0x40000000u, false, kInterval + 60000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetTickNear(c.tickNear);
    state().resyncDue = c.dueAtZero ? 0 : static_cast<std::uint32_t>(GetTickCount() + c.dueFromNow);
    ClearTrace();
    EXPECT_EQ(ZNTouchReset(session), 1);
    const std::uint32_t after = GetTickCount();
    EXPECT_EQ(Received(), c.resyncs ? kResyncedReset : kReset);
    EXPECT_EQ(BreaksIn(Trace()), c.resyncs ? 1u : 0u);
    if (c.resyncs) {
      const std::uint32_t ahead = state().resyncDue - after;
      EXPECT_LE(ahead, kInterval);
      EXPECT_GT(ahead, kInterval - 10000);
    }
  }
}

// A reset at the very tick count of the due time does not resynchronise. The tick count is read
// on both sides of the call; only a call that stayed within one millisecond tells.
TEST_F(Reset, NotDueAtTheDueTimeItself) {
  bool exact = false;
  for (int attempt = 0; attempt < 200 && !exact; ++attempt) {
    const std::uint32_t edge = GetTickCount();
    while (GetTickCount() == edge) {
    }
    const std::uint32_t before = GetTickCount();
    state().resyncDue = before;
    ClearTrace();
    ASSERT_EQ(ZNTouchReset(session), 1);
    if (GetTickCount() != before) continue;
    exact = true;
    EXPECT_EQ(Received(), kReset);
    EXPECT_EQ(state().resyncDue, before);
  }
  EXPECT_TRUE(exact) << "no reset ran within one millisecond";
}

TEST_F(Reset, PeriodicResynchronisationAcrossTheWrap) {
  constexpr std::uint32_t kInterval = 1800000;
  auto resetResyncs = [&] {
    ClearTrace();
    EXPECT_EQ(ZNTouchReset(session), 1);
    return Received() == kResyncedReset;
  };

  // Resynchronised 100 s before the wrap: the due time wraps to a small count.
  SetTickNear(0xFFFFFFFFu - 100000);
  state().resyncDue = GetTickCount() - 1;
  EXPECT_TRUE(resetResyncs());
  EXPECT_LT(state().resyncDue, kInterval);
  EXPECT_FALSE(resetResyncs()) << "before the wrap, the wrapped due time lies ahead";
  MoveClock(kInterval - 60000);  // past the wrap, a minute short of the due time
  EXPECT_LT(GetTickCount(), 0x80000000u);
  EXPECT_FALSE(resetResyncs());
  MoveClock(120000);
  EXPECT_TRUE(resetResyncs());

  // Resynchronised 31 minutes before the wrap: the due time stays just short of it, and the
  // next reset comes an hour later, past the wrap.
  SetTickNear(0xFFFFFFFFu - kInterval - 60000);
  state().resyncDue = GetTickCount() - 1;
  EXPECT_TRUE(resetResyncs());
  EXPECT_GT(state().resyncDue, 0xFFFFFFFFu - 120000);
  MoveClock(3600000);
  EXPECT_LT(GetTickCount(), 0x80000000u);
  EXPECT_TRUE(resetResyncs()) << "an hour past the due time, across the wrap";
  EXPECT_FALSE(resetResyncs());
}

}  // namespace

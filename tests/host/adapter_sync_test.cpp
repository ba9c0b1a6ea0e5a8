// Synchronisation with the adapter: the probe and the answers it accepts, the power-on reset by
// break or by power drop with its timing byte, the escalation between them, and the recovery
// of every exchange that meets a fault of the adapter's answers.
#include <functional>
#include <sstream>

#include "adapter_port_calls.h"

namespace {

using namespace adapter_testing;
// A fault of the probe's answers; the bit command of the probe depends on the speed.
using ProbeFault = std::function<void(sim::Faults&, std::uint8_t probeBit)>;

class Sync : public LoggedAdapterTest {
 protected:
  explicit Sync(int logLevelToUse = 4) : LoggedAdapterTest(logLevelToUse) {}
  // The recorded speed and baud code, reached with the adapter.
  void MoveTo(std::int16_t speed, std::uint8_t baud) {
    ASSERT_EQ(SetTiming(kPort, speed), speed);
    ASSERT_EQ(RQ6204ChangeBaud(kPort, baud), 1);
  }
};

// The changes of a line to `value` (a break begins at 1 and ends at 0; DTR and RTS drop at 0
// and are raised at 1, with the length of the hold on its end).
std::vector<sim::TraceEntry> Changes(const sim::Trace& trace, sim::TraceKind kind,
                                     std::uint32_t value) {
  std::vector<sim::TraceEntry> changes;
  for (const sim::TraceEntry& entry : EntriesOf(trace, kind)) {
    if (entry.value == value && entry.note != "unchanged") changes.push_back(entry);
  }
  return changes;
}

// Lengths a loaded machine still meets: the 60 ms break and the 360 ms power drop.
constexpr sim::Micros kBreakLow = 50'000, kBreakHigh = 500'000;
constexpr sim::Micros kDropLow = 330'000, kDropHigh = 2'000'000;

TEST_F(Sync, ProbeAnswersAcceptedAndRefused) {
  struct Case {
    const char* name;
    std::int16_t speed;
    std::uint8_t baud;
    ProbeFault fault;
    std::int16_t result;
  };
  const auto first = [](std::uint8_t value) {
    return [value](sim::Faults& f, std::uint8_t) { f.ReplaceAnswerTo(0x0F, value); };
  };
  const auto second = [](std::uint8_t value) {
    return [value](sim::Faults& f, std::uint8_t bit) { f.ReplaceAnswerTo(bit, value); };
  };
  const Case cases[] = {
      {"in sync", 0, 0, nullptr, 1},
      {"in sync at overdrive", 1, 0, nullptr, 1},
      {"in sync at 19200 baud", 0, 2, nullptr, 1},
      {"first 0x02 at 9600 baud", 0, 0, first(0x02), 0},
      {"first 0x10", 0, 0, first(0x10), 0},
      {"first 0x12 at 19200 baud", 0, 2, first(0x12), 0},
      {"first 0x01", 0, 0, first(0x01), 0},
      {"second 0x94", 0, 0, second(0x94), 1},
      {"second 0x98 at normal speed", 0, 0, second(0x98), 0},
      {"second 0x94 at overdrive", 1, 0, second(0x94), 0},
      {"second 0x87", 0, 0, second(0x87), 0},
      {"second 0xB7", 0, 0, second(0xB7), 0},
      {"a third byte waiting", 0, 0,
       [](sim::Faults& f, std::uint8_t bit) { f.ExtraAfterAnswerTo(bit, 0x97); }, 0},
      {"an answer lost", 0, 0, [](sim::Faults& f, std::uint8_t bit) { f.LoseAnswerTo(bit); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MoveTo(c.speed, c.baud);
    const std::uint8_t bit = c.speed == 1 ? 0x99 : 0x95;
    if (c.fault) SetFaults([&](sim::Faults& f) { c.fault(f, bit); });
    state().mode = kDataMode;  // the probe switches to command mode in any case
    Mark();
    EXPECT_EQ(RQ6204CheckSync(kPort), c.result);
    const Calls calls = CallsSinceMark();
    ASSERT_GE(calls.size(), 3u) << Joined(calls);
    char probe[32];
    std::snprintf(probe, sizeof probe, "write E3 0F %02X", bit);
    EXPECT_EQ(Calls(calls.begin(), calls.begin() + 3), (Calls{"flush", probe, "read 2"}));
    EXPECT_EQ(state().mode, kCommandMode);
    ClearFaults();
    EXPECT_EQ(RQ6204CheckSync(kPort), 1);
    MoveTo(0, 0);
  }
}

// A healthy adapter costs the probe and the speed's timing string, and no reset.
TEST_F(Sync, InSyncSendsTheProbeAndTheTimingOfTheRecordedSpeed) {
  const std::pair<std::int16_t, Calls> cases[] = {
      {0, {"flush", "write E3 0F 95", "read 2", "flush", "write 17 45 5B A5", "read 3"}},
      {1, {"flush", "write E3 0F 99", "read 2", "flush", "write A9", "read 0"}},
      {2, {"flush", "write E3 0F 95", "read 2", "flush", "write 1B 49 5F A5", "read 3"}},
  };
  for (const auto& [speed, calls] : cases) {
    SCOPED_TRACE(speed);
    MoveTo(speed, 0);
    Mark();
    EXPECT_EQ(RQ6204Sync(kPort), 1);
    AwaitWritten();
    EXPECT_EQ(CallsSinceMark(), calls) << Joined(CallsSinceMark());
    const sim::Trace trace = Trace();
    EXPECT_TRUE(EntriesOf(trace, sim::TraceKind::kBreak).empty());
    EXPECT_TRUE(EntriesOf(trace, sim::TraceKind::kDtr).empty());
    EXPECT_TRUE(EntriesOf(trace, sim::TraceKind::kRts).empty());
    EXPECT_EQ(state().speed, speed);
  }
}

TEST_F(Sync, PowerOnResetByBreakOrByPowerDrop) {
  struct Case {
    std::int16_t method;
    std::int16_t speed;
    std::int16_t speedAfter;
    const char* hold;
  };
  const Case cases[] = {
      {1, 2, 2, "break 60"},
      {0, 1, 0, "power 360"},
      {-5, 0, 0, "break 60"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "method " << c.method << ", speed " << c.speed);
    MoveTo(c.speed, 2);
    // The reset leaves these as they are.
    state().level = 3;
    state().resyncDue = 12345;
    const std::uint8_t revision = state().revision;
    const std::uint8_t programVoltage = state().programVoltage;
    Mark();
    EXPECT_EQ(RQ6204POR(kPort, c.method), 1);
    AwaitWritten();
    EXPECT_EQ(CallsSinceMark(), (Calls{"rate 9600", c.hold, "flush", "write C5", "flush"}))
        << Joined(CallsSinceMark());
    EXPECT_EQ(state().baud, 0);
    EXPECT_EQ(state().speedBits, 4);
    EXPECT_EQ(state().mode, kCommandMode);
    EXPECT_EQ(state().speed, c.speedAfter);
    EXPECT_EQ(state().level, 3);
    EXPECT_EQ(state().resyncDue, 12345u);
    EXPECT_EQ(state().revision, revision);
    EXPECT_EQ(state().programVoltage, programVoltage);

    const sim::Trace trace = Trace();
    EXPECT_EQ(trace.Received(sim::Reception::kTiming), Bytes{0xC5});
    EXPECT_EQ(EntriesOf(trace, sim::TraceKind::kPowerOn).size(), 1u);
    EXPECT_FALSE(chip().Status().awaitingTimingByte);
    EXPECT_EQ(chip().Status().rate, 9600u);
    state().level = 0;
    EXPECT_EQ(RQ6204Sync(kPort), 1);
  }
}

// The timing byte goes out alone, at the recorded speed bits, whatever mode is recorded; the
// answer a running adapter gives it is purged.
TEST_F(Sync, TimingByteIsSentWithoutAModeSwitch) {
  MoveTo(1, 0);
  state().mode = kDataMode;
  Mark();
  EXPECT_EQ(RQ6204TimingByte(kPort), 1);
  EXPECT_EQ(CallsSinceMark(), (Calls{"flush", "write C9", "flush"}));
  EXPECT_EQ(state().mode, kDataMode);
  EXPECT_EQ(RQ6204CheckSync(kPort), 1);
}

// Probe; break, timing byte and probe; power drop, timing byte and probe. Each step is taken
// only when the one before found the adapter out of sync.
TEST_F(Sync, EscalationFromProbeToBreakToPowerDrop) {
  struct Case {
    const char* name;
    std::int16_t speed;
    std::uint8_t baud;
    FaultSetting fault;
    std::int16_t result;
    std::size_t breaks;
    std::size_t drops;
    Bytes received;
  };
  const auto refused = [](int times) {
    return [times](sim::Faults& f) { f.ReplaceAnswerTo(0x0F, 0x10, times); };
  };
  const Bytes probe = {0xE3, 0x0F, 0x95};
  const auto join = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const Bytes timing = {0x17, 0x45, 0x5B, 0xA5};
  const Case cases[] = {
      {"refused once", 0, 0, refused(1), 1, 1, 0, join({probe, {0xC5}, probe, timing})},
      {"refused twice", 0, 0, refused(2), 1, 1, 1,
       join({probe, {0xC5}, probe, {0xC5}, probe, timing})},
      {"silent, from overdrive at 115200 baud", 1, 6, [](sim::Faults& f) { f.set_silent(true); }, 0,
       1, 1, join({{0xE3, 0x0F, 0x99}, {0xC5}, probe, {0xC5}, probe})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MoveTo(c.speed, c.baud);
    SetFaults(c.fault);
    Mark();
    EXPECT_EQ(RQ6204Sync(kPort), c.result);
    AwaitWritten();
    const sim::Trace trace = Trace();
    EXPECT_EQ(trace.Received(), c.received);

    const auto breaks = Changes(trace, sim::TraceKind::kBreak, 0);
    ASSERT_EQ(breaks.size(), c.breaks);
    ASSERT_EQ(Changes(trace, sim::TraceKind::kBreak, 1).size(), c.breaks);
    for (const sim::TraceEntry& end : breaks) {
      EXPECT_GE(end.length, kBreakLow);
      EXPECT_LE(end.length, kBreakHigh);
    }
    // DTR and RTS both low, then both raised.
    const auto dtrDrops = Changes(trace, sim::TraceKind::kDtr, 0);
    const auto rtsDrops = Changes(trace, sim::TraceKind::kRts, 0);
    const auto dtrRaised = Changes(trace, sim::TraceKind::kDtr, 1);
    const auto rtsRaised = Changes(trace, sim::TraceKind::kRts, 1);
    ASSERT_EQ(dtrDrops.size(), c.drops);
    ASSERT_EQ(rtsDrops.size(), c.drops);
    ASSERT_EQ(dtrRaised.size(), c.drops);
    ASSERT_EQ(rtsRaised.size(), c.drops);
    if (c.drops == 1) {
      EXPECT_LT(dtrDrops[0].time, rtsRaised[0].time);
      EXPECT_LT(rtsDrops[0].time, dtrRaised[0].time);
      for (const sim::TraceEntry& raised : {dtrRaised[0], rtsRaised[0]}) {
        EXPECT_GE(raised.length, kDropLow);
        EXPECT_LE(raised.length, kDropHigh);
      }
      EXPECT_GT(dtrDrops[0].time, breaks[0].time) << "the break comes first";
    }

    const bool failed =
        LogSinceMark().find("**VESLINK_1_Sync>> Failed to sync with RQ6204\n") != std::string::npos;
    EXPECT_EQ(failed, c.result == 0) << LogSinceMark();
    // Failed or not, the record is at the adapter's power-on state: 9600 baud, normal speed.
    EXPECT_EQ(state().baud, 0);
    EXPECT_EQ(state().speed, 0);
    EXPECT_EQ(state().speedBits, 4);
    EXPECT_EQ(state().mode, kCommandMode);
    const auto rates = EntriesOf(trace, sim::TraceKind::kRate);
    if (!rates.empty()) {
      EXPECT_EQ(rates.back().value, 9600u);
    }

    ClearFaults();
    EXPECT_EQ(RQ6204Sync(kPort), 1) << "the next attempt";
    EXPECT_EQ(RQ6204CheckSync(kPort), 1);
  }
}

// Each fault of the answers ends in a resynchronisation and the result the operation gives for
// it, and the next exchange works.
TEST_F(Sync, FaultsEndInAResynchronisationAndTheNextExchangeWorks) {
  struct Case {
    const char* name;
    std::int16_t level;  // set before
    std::function<std::int16_t(std::int32_t)> operation;
    FaultSetting fault;
    std::int16_t result;
    std::int16_t levelAfter;
    bool problemLine;  // the level call's "Problem detected" line
  };
  const auto terminate = [](std::int32_t) { return TerminatePulse(kPort); };
  const auto level = [](std::int16_t to) {
    return [to](std::int32_t handle) { return ZNMivelLevel(handle, 0, to, 0); };
  };
  const auto change = [](std::int32_t) { return RQ6204ChangeBaud(kPort, 2); };
  const Case cases[] = {
      {"pulse end: wrong answer bit", 1, terminate,
       [](sim::Faults& f) { f.DamageAnswerTo(0xF1, 0x20); }, -12, 0, false},
      {"pulse end: no answer", 3, terminate, [](sim::Faults& f) { f.LoseAnswerTo(0xF1); }, -12, 0,
       false},
      {"pulse end from the level call: no answer", 1, level(0),
       [](sim::Faults& f) { f.LoseAnswerTo(0xF1); }, -12, 0, true},
      {"strong pull-up: no answer", 0, level(1), [](sim::Faults& f) { f.LoseAnswerTo(0x3F); }, -12,
       1, true},
      {"strong pull-up: bit 0 set", 0, level(1),
       [](sim::Faults& f) { f.ReplaceAnswerTo(0x3F, 0x3F); }, -12, 1, true},
      {"programming voltage: bit 7 set", 0, level(3),
       [](sim::Faults& f) { f.DamageAnswerTo(0x2F, 0x80); }, -12, 3, true},
      {"strong pull-up: adapter silent", 0, level(1), [](sim::Faults& f) { f.set_silent(true); },
       -12, 1, true},
      {"baud change: wrong baud bits", 0, change,
       [](sim::Faults& f) { f.DamageAnswerTo(0x0F, 0x04); }, 0, 0, false},
      {"baud change: a byte left waiting", 0, change,
       [](sim::Faults& f) { f.ExtraAfterAnswerTo(0x0F, 0x02); }, 0, 0, false},
      {"baud change: no answer", 0, change, [](sim::Faults& f) { f.LoseAnswerTo(0x0F); }, 0, 0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Prepare(c.level, false, c.fault));
    EXPECT_EQ(c.operation(session), c.result);
    EXPECT_EQ(state().level, c.levelAfter);
    const Calls calls = CallsSinceMark();
    // The probe, at the baud code recorded by then.
    const bool probed = HoldsRun(calls, {"flush", "write E3 0F 95", "read 2"});
    EXPECT_TRUE(probed) << Joined(calls);
    const bool lineOnProblem =
        LogSinceMark().find(LinkLine("**", "ZNMivelLevel") +
                            "Problem detected communicating with adapter, desired level ") !=
        std::string::npos;
    EXPECT_EQ(lineOnProblem, c.problemLine) << LogSinceMark();

    ClearFaults();
    EXPECT_EQ(ZNMivelLevel(session, 0, 1, 0), 1) << "the next exchange";
    EXPECT_EQ(ZNMivelLevel(session, 0, 0, 0), 0);
    EXPECT_EQ(RQ6204CheckSync(kPort), 1);
    ASSERT_EQ(RQ6204ChangeBaud(kPort, 0), 1);
  }
}

class SyncLog : public Sync {
 protected:
  SyncLog() : Sync(5) {}
};

// The adapter link's own lines at level 5, in order: a pulse end, a speed, a baud change, a
// resynchronisation that finds no adapter and one that finds it again.
TEST_F(SyncLog, LinkLines) {
  EXPECT_EQ(TerminatePulse(kPort), 1);
  EXPECT_EQ(SetTiming(kPort, 1), 1);
  EXPECT_EQ(RQ6204ChangeBaud(kPort, 6), 1);
  chip().SetSilent(true);
  EXPECT_EQ(RQ6204Sync(kPort), 0);
  chip().SetSilent(false);
  EXPECT_EQ(RQ6204Sync(kPort), 1);

  std::vector<std::string> lines;
  std::istringstream in(LogSinceMark());
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("__VESLINK_1_", 0) == 0 || line.rfind("**VESLINK_1_", 0) == 0) {
      lines.push_back(line);
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "__VESLINK_1_TerminatePulse>> current level 0",
                       "__VESLINK_1_SetTiming>> timetype 1",
                       "__VESLINK_1_RQ6204ChangeBaud>> current 0, desired 6",
                       "__VESLINK_1_RQ6204Sync>>",
                       "__VESLINK_1_RQ6204CheckSync>> result=0",
                       "__VESLINK_1_RQ6204POR>> DoBreakType 1",
                       "__VESLINK_1_RQ6204TimingByte>> result=1",
                       "__VESLINK_1_RQ6204CheckSync>> result=0",
                       "__VESLINK_1_RQ6204POR>> DoBreakType 0",
                       "__VESLINK_1_RQ6204TimingByte>> result=1",
                       "__VESLINK_1_RQ6204CheckSync>> result=0",
                       "**VESLINK_1_Sync>> Failed to sync with RQ6204",
                       "__VESLINK_1_RQ6204Sync>>",
                       "__VESLINK_1_RQ6204CheckSync>> result=1",
                       "__VESLINK_1_SetTiming>> timetype 0",
                   }));
}

}  // namespace

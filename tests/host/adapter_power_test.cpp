// Bus power: reading the level, changing it at once, priming a change for the next touch, and
// the programming pulse that ends by itself; the level and mode shared by every process that
// drives the port, the priming kept by the process that asked for it.
#include <cstdio>

#include "adapter_port_calls.h"

namespace {

using namespace adapter_testing;
using testing_support::Agent;

// The default constructor keeps the log at level 4, the level from which the port calls appear in
// it; the expected call lists below depend on that.
class Power : public LoggedAdapterTest {
 protected:
  // Searches only from the last mark, so a line logged by an earlier case cannot satisfy a later
  // one.
  bool LogHolds(const std::string& text) { return LogSinceMark().find(text) != std::string::npos; }
};

// Each refusal comes before anything is sent or stored, in this order: the session, the port's
// set-up, the read-only flag, the prime type, the level.
TEST_F(Power, RefusalsComeBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    bool validSession;
    bool setUp;
    std::uint8_t programVoltage;
    std::int32_t readOnly;
    std::int32_t level;
    std::int32_t primeType;
    std::int16_t result;
  };
  // Differs from every error result and from 0, so a read-only call that returns it must have read
  // the record.
  const std::int16_t current = 3;  // the recorded level
  // Most rows break more than one rule, and the result tells which check came first: a port not
  // set up and asked read-only gives -1, not the level 3. In the 0x10000 row only the low 16 bits
  // of the flag count, so it reads as 0 and the call goes on to refuse prime type 9 with -3.
  const Case cases[] = {
      {"invalid session, read-only", false, true, 0x20, 1, 0, 0, -200},
      {"invalid session, not set up", false, false, 0x20, 0, 7, 9, -200},
      {"not set up, read-only", true, false, 0x20, 1, 0, 0, -1},
      {"not set up, bad prime type", true, false, 0x20, 0, 1, 3, -1},
      {"read-only wins over bad arguments", true, true, 0x20, 1, 7, 9, current},
      {"read-only without programming voltage", true, true, 0, 1, 3, 0, current},
      {"prime type 3", true, true, 0x20, 0, 1, 3, -3},
      {"prime type -1", true, true, 0x20, 0, 1, -1, -3},
      {"read-only 0x10000 is 0", true, true, 0x20, 0x10000, 1, 9, -3},
      {"level 2", true, true, 0x20, 0, 2, 0, -3},
      {"level 2, primed", true, true, 0x20, 0, 2, 1, -3},
      {"level -1", true, true, 0x20, 0, -1, 0, -3},
      {"level 3 without programming voltage", true, true, 0, 0, 3, 0, -3},
      {"level 3 primed without programming voltage", true, true, 0, 0, 3, 2, -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The level is planted in the shared record alone; the adapter itself stays at normal. The
    // priming 2/1 is planted too, so that a refused call that stored its own arguments would show.
    state().level = current;
    state().programVoltage = c.programVoltage;
    record().setupDone = c.setUp ? 1 : 0;
    record().primeType = 2;
    record().primeLevel = 1;
    Mark();
    const std::int32_t handle = c.validSession ? session : session + 0x100;
    EXPECT_EQ(ZNMivelLevel(handle, c.readOnly, c.level, c.primeType), c.result);
    EXPECT_EQ(CallsSinceMark(), Calls{});
    EXPECT_EQ(state().level, current);
    EXPECT_EQ(record().primeType, 2);
    EXPECT_EQ(record().primeLevel, 1);
  }
  // Nothing was sent in the loop, so level 0 is again what the adapter is really at.
  state().level = 0;
  state().programVoltage = 0x20;
  record().setupDone = 1;
}

TEST_F(Power, ChangeNowSendsTheLevelsStringAndRecordsTheLevel) {
  struct Case {
    const char* name;
    std::int16_t from;
    bool dataMode;
    std::int32_t level;
    std::int32_t primeType;
    FaultSetting fault;
    std::int16_t result;
    Calls calls;
    sim::BusLevel chipLevel;
  };
  // Ending a pulse is an exchange of its own. A change from one pulse to another therefore takes
  // two: from 1 to 3 gives flush, F1, read 1, then flush, 2F FD, read 1.
  const Calls end = {"flush", "write F1", "read 1"};
  const auto then = [&](const char* write) {
    return Calls{end[0], end[1], end[2], "flush", write, "read 1"};
  };
  // The E3 prefix is expected only in the rows that start in data mode. The answer 0x7E is 0111
  // 1110, so bits 7 and 0 are clear and the level counts as set. A lost answer to F1 still gives
  // level 0. In the last row 0x10001 is cut to level 1 and 0x30000 to prime type 0, a change at
  // once.
  const Case cases[] = {
      {"strong pull-up from data mode",
       0,
       true,
       1,
       0,
       nullptr,
       1,
       {"flush", "write E3 3F ED", "read 1"},
       sim::BusLevel::kStrongPullUp},
      {"programming voltage",
       0,
       false,
       3,
       0,
       nullptr,
       3,
       {"flush", "write 2F FD", "read 1"},
       sim::BusLevel::kProgramming},
      {"strong pull-up to programming voltage", 1, false, 3, 0, nullptr, 3, then("write 2F FD"),
       sim::BusLevel::kProgramming},
      {"programming voltage to strong pull-up", 3, false, 1, 0, nullptr, 1, then("write 3F ED"),
       sim::BusLevel::kStrongPullUp},
      {"strong pull-up to normal", 1, false, 0, 0, nullptr, 0, end, sim::BusLevel::kNormal},
      {"normal to normal, from data mode",
       0,
       true,
       0,
       0,
       nullptr,
       0,
       {"flush", "write E3 F1", "read 1"},
       sim::BusLevel::kNormal},
      {"normal to normal, no answer", 0, false, 0, 0, [](sim::Faults& f) { f.LoseAnswerTo(0xF1); },
       0, end, sim::BusLevel::kNormal},
      {"any answer with bits 7 and 0 clear",
       0,
       false,
       1,
       0,
       [](sim::Faults& f) { f.ReplaceAnswerTo(0x3F, 0x7E); },
       1,
       {"flush", "write 3F ED", "read 1"},
       sim::BusLevel::kStrongPullUp},
      {"a byte left waiting is not examined",
       0,
       false,
       1,
       0,
       [](sim::Faults& f) { f.ExtraAfterAnswerTo(0x3F, 0x00); },
       1,
       {"flush", "write 3F ED", "read 1", "extra 1"},
       sim::BusLevel::kStrongPullUp},
      {"16-bit arguments",
       0,
       false,
       0x10001,
       0x30000,
       nullptr,
       1,
       {"flush", "write 3F ED", "read 1"},
       sim::BusLevel::kStrongPullUp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Prepare sets the starting level before it places the faults, so a fault meets only the call
    // under test. The wrapper is needed because a fatal failure inside Prepare returns from
    // Prepare alone and the loop would go on.
    ASSERT_NO_FATAL_FAILURE(Prepare(c.from, c.dataMode, c.fault));
    EXPECT_EQ(ZNMivelLevel(session, 0, c.level, c.primeType), c.result);
    // The call reads one answer even where it wrote two bytes, so the last byte may still be under
    // way; the adapter's status below is valid only once it has arrived.
    AwaitWritten();
    EXPECT_EQ(CallsSinceMark(), c.calls) << Joined(CallsSinceMark());
    EXPECT_EQ(state().level, c.result);
    // A read-only call returns the recorded level whatever the level and prime type say. It comes
    // after the comparison of the port calls, so it cannot disturb it.
    EXPECT_EQ(ZNMivelLevel(session, 1, 0, 0), c.result);
    EXPECT_EQ(chip().Status().level, c.chipLevel);
    EXPECT_TRUE(LogHolds(LinkLine("__", "ZNMivelLevel") + "set to level " +
                         std::to_string(c.result) + ", tm="))
        << LogSinceMark();
    // The adapter keeps a separate duration for each kind of pulse: index 3 goes with level 1,
    // index 2 with level 3.
    if (c.result != 0) {
      // The pulse lasts until it is terminated.
      EXPECT_EQ(chip().Status().parameters[c.result == 1 ? 3 : 2], 7);
    }
    // Faults go first so that the return to normal is answered. The return itself is needed
    // because Prepare leaves the level alone when a case starts from 0.
    ClearFaults();
    ASSERT_EQ(ZNMivelLevel(session, 0, 0, 0), 0);
  }
}

// A priming waits in this process's record for the touch it names; a later priming replaces
// it, a change now leaves it.
TEST_F(Power, PrimingIsStoredAndReplacedWithoutSendingAnything) {
  // The result of a priming is the level in force, here 0, not the level 1 that was primed.
  EXPECT_EQ(ZNMivelLevel(session, 0, 1, 2), 0);
  EXPECT_EQ(record().primeType, 2);
  EXPECT_EQ(record().primeLevel, 1);
  EXPECT_TRUE(LogHolds(LinkLine("__", "ZNMivelLevel") + "prime type 2 level 1, tm="))
      << LogSinceMark();

  // Both fields are replaced together: 2/1 becomes 1/3, and nothing of the first priming remains.
  EXPECT_EQ(ZNMivelLevel(session, 0, 3, 1), 0);
  EXPECT_EQ(record().primeType, 1);
  EXPECT_EQ(record().primeLevel, 3);
  EXPECT_EQ(CallsSinceMark(), Calls{});
  EXPECT_EQ(state().level, 0);

  // The change now uses its own level 1, not the primed 3, and the stored priming is still 1/3
  // afterwards.
  ASSERT_EQ(ZNMivelLevel(session, 0, 1, 0), 1);
  EXPECT_EQ(record().primeType, 1);
  EXPECT_EQ(record().primeLevel, 3);

  // Primed while a pulse is on: the pulse goes on, the current level comes back.
  Mark();
  // Level 0 can be primed as well, so a stored level of 0 does not mean that no priming is
  // waiting; the prime type tells that.
  EXPECT_EQ(ZNMivelLevel(session, 0, 0, 2), 1);
  EXPECT_EQ(record().primeType, 2);
  EXPECT_EQ(record().primeLevel, 0);
  EXPECT_EQ(CallsSinceMark(), Calls{});
  EXPECT_EQ(chip().Status().level, sim::BusLevel::kStrongPullUp);
  EXPECT_EQ(state().level, 1);
}

TEST_F(Power, ProgramPulseAnswers) {
  struct Case {
    const char* name;
    std::int16_t from;
    bool dataMode;
    FaultSetting fault;
    std::int16_t result;
    Calls head;
  };
  const Calls pulse = {"flush", "write 29 FD", "read 2"};
  const Case cases[] = {
      {"0x28 0xFC", 0, false, nullptr, 1, pulse},
      {"0x29 0xFF", 0, false,
       [](sim::Faults& f) {
         f.ReplaceAnswerTo(0x29, 0x29);
         f.ReplaceAnswerTo(0xFD, 0xFF);
       },
       1, pulse},
      {"from data mode", 0, true, nullptr, 1, {"flush", "write E3 29 FD", "read 2"}},
      {"at strong pull-up, back to normal first",
       1,
       false,
       nullptr,
       1,
       {"flush", "write F1", "read 1", "flush", "write 29 FD", "read 2"}},
      {"0x28 0xF8", 0, false, [](sim::Faults& f) { f.ReplaceAnswerTo(0xFD, 0xF8); }, -12, pulse},
      {"0x2A 0xFC", 0, false, [](sim::Faults& f) { f.ReplaceAnswerTo(0x29, 0x2A); }, -12, pulse},
      {"a single answer", 0, false, [](sim::Faults& f) { f.LoseAnswerTo(0xFD); }, -12, pulse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Prepare(c.from, c.dataMode, c.fault));
    EXPECT_EQ(ZNProgramPulse(session), c.result);
    const Calls calls = CallsSinceMark();
    ASSERT_GE(calls.size(), c.head.size()) << Joined(calls);
    EXPECT_EQ(Calls(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(c.head.size())),
              c.head)
        << Joined(calls);
    const Calls rest(calls.begin() + static_cast<std::ptrdiff_t>(c.head.size()), calls.end());
    EXPECT_EQ(state().level, 0);
    EXPECT_EQ(
        LogHolds(LinkLine("__", "ZNProgramPulse") + "result " + std::to_string(c.result) + "\n"),
        true)
        << LogSinceMark();
    if (c.result == 1) {
      EXPECT_EQ(rest, Calls{}) << Joined(calls);
      // The adapter gave one programming pulse, which ended by itself.
      const auto pulses = EntriesOf(Trace(), sim::TraceKind::kPulse);
      ASSERT_GE(pulses.size(), 2u);
      EXPECT_EQ(pulses[pulses.size() - 2].value, 3u);
      EXPECT_EQ(pulses.back().value, 0u);
      EXPECT_EQ(pulses.back().note, "ended by itself");
    } else {
      EXPECT_TRUE(
          LogHolds(LinkLine("**", "ZNProgramPulse") + "Problem communicating with adapter\n"))
          << LogSinceMark();
      EXPECT_TRUE(HoldsRun(rest, {"flush", "write E3 0F 95", "read 2"})) << Joined(calls);
    }
    ClearFaults();
    EXPECT_EQ(ZNProgramPulse(session), 1) << "the next pulse";
  }
}

TEST_F(Power, ProgramPulseRefusals) {
  // Without programming voltage; a pulse in force is still ended first.
  ASSERT_EQ(ZNMivelLevel(session, 0, 1, 0), 1);
  // Cleared only after the pull-up is on, so the call has a pulse to end before it finds that it
  // cannot give its own.
  state().programVoltage = 0;
  Mark();
  EXPECT_EQ(ZNProgramPulse(session), -3);
  EXPECT_EQ(CallsSinceMark(), (Calls{"flush", "write F1", "read 1"}));
  EXPECT_EQ(state().level, 0);

  // Not set up: the level restore is refused as well, and nothing is sent.
  state().programVoltage = 0x20;
  ASSERT_EQ(ZNMivelLevel(session, 0, 1, 0), 1);
  // Only this process's flag is cleared; the pulse stays on in the adapter and in the shared
  // record, which is why the level is still 1 below.
  record().setupDone = 0;
  Mark();
  EXPECT_EQ(ZNProgramPulse(session), -1);
  EXPECT_EQ(ZNProgramPulse(session + 0x100), -200);
  EXPECT_EQ(CallsSinceMark(), Calls{});
  EXPECT_EQ(state().level, 1);
  record().setupDone = 1;
}

// Two processes drive one adapter in turn: each composes its strings from the shared record, so
// the one that takes the port over first undoes the data mode or the pulse that the other left,
// while a priming stays with the process that made it.
TEST_F(Power, AProcessTakingThePortOverFollowsTheSharedRecord) {
  ASSERT_EQ(ZNMivelLevel(session, 0, 1, 2), 0);  // primed here: strong pull-up after a byte
  ASSERT_EQ(ZNEndSession(session), 1);

  Agent other;
  const auto call = [&](const std::string& text) { return other.Call(text); };
  const long otherSession = call("ZNExtendedStartSession 1 0 0");
  ASSERT_NE(otherSession, 0);
  const std::string theirs = std::to_string(otherSession);
  ASSERT_EQ(call("ZNSetup " + theirs), 1);
  ASSERT_EQ(call("ZNMivelLevel " + theirs + " 0 3 1"), 0);  // primed there
  ClearTrace();
  EXPECT_EQ(call("ZNTouchByte " + theirs + " 85"), 85);
  EXPECT_EQ(Received(), (Bytes{0xE1, 0x55})) << "their priming is of the other kind";
  EXPECT_EQ(state().mode, kDataMode);
  ASSERT_EQ(call("ZNEndSession " + theirs), 1);

  std::int32_t flags = kPermanent;
  session = ZNExtendedStartSession(kPort, 0, &flags);
  ASSERT_NE(session, 0);
  EXPECT_EQ(record().primeType, 2);
  EXPECT_EQ(record().primeLevel, 1);
  ClearTrace();
  EXPECT_EQ(ZNMivelLevel(session, 0, 1, 0), 1);
  EXPECT_EQ(Received(), (Bytes{0xE3, 0x3F, 0xED})) << "back to command mode first";
  ASSERT_EQ(ZNEndSession(session), 1);

  ASSERT_EQ(call("ZNExtendedStartSession 1 0 0"), otherSession + 0x200);
  const std::string again = std::to_string(otherSession + 0x200);
  ClearTrace();
  EXPECT_EQ(call("ZNTouchByte " + again + " 85"), 85);
  EXPECT_EQ(Received(), (Bytes{0xF1, 0xE1, 0x55})) << "the pulse ended first";
  EXPECT_EQ(state().level, 0);
  EXPECT_EQ(chip().Status().level, sim::BusLevel::kNormal);
  ASSERT_EQ(call("ZNEndSession " + again), 1);
  other.Quit();

  session = ZNExtendedStartSession(kPort, 0, &flags);
  ASSERT_NE(session, 0);
  EXPECT_EQ(record().primeType, 2) << "untouched by the other process";
  EXPECT_EQ(record().primeLevel, 1);
}

}  // namespace

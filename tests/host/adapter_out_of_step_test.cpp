// The out-of-step mark of a port: who sets it (a validation that ends an expired session under
// contention, a resynchronisation until it succeeds), what it makes the next operation do (a
// resynchronisation first, before anything of the operation goes out), what it does not touch
// (calls that send nothing), and a resynchronisation that meets its session's end on the way.
#include <functional>
#include <string>

#include "adapter_fixture.h"
#include "host/time/clock.h"
#include "log_lines.h"

namespace {

using namespace adapter_testing;

// The probe at speed 0: to command mode, read the baud code, a bit slot writing 1.
const Bytes kProbe = {0xE3, 0x0F, 0x95};

Bytes Head(const Bytes& bytes, std::size_t count) {
  return Bytes(bytes.begin(),
               bytes.begin() + static_cast<std::ptrdiff_t>(std::min(count, bytes.size())));
}

void MoveClock(std::int64_t ms) { host::SetClockOffset(host::ClockOffset() + ms); }

// A session that expires, on a port this process has set up, with another program that may ask
// for the port; the debug log at level 2.
class OutOfStep : public AdapterTest {
 protected:
  OutOfStep() : AdapterTest(OneDevice(), 2) {}
  static sim::EmulatorConfig OneDevice() {
    sim::EmulatorConfig config;
    config.bus = sim::Bus();
    config.bus.Add(sim::Device(sim::MakeIdentity(0x28, 0x00C0FFEE)));
    return config;
  }
  void SetUp() override {
    AdapterTest::SetUp();
    TakeExpiringSession();
    SetUpPort();
  }
  long AskForThePort() { return other.Call("ZNExtendedStartSession 1 0 0"); }
  bool Resynchronised() { return Head(Received(), kProbe.size()) == kProbe; }

  testing_support::Agent other;
};

// The calls that send nothing on a healthy port send nothing on one left out of step either:
// they give their own results, and the mark waits for the next call that sends.
TEST_F(OutOfStep, CallsThatSendNothingLeaveTheMark) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<std::int32_t()> call;
    std::int32_t result;
  };
  unsigned char line[32] = "RQ6204";
  line[7] = 1;  // read
  const auto none = [] {};
  const Case cases[] = {
      {"ZNMivelLevel read", none, [&] { return ZNMivelLevel(session, 1, 0, 0); }, 0},
      {"ZNMivelLevel priming", none, [&] { return ZNMivelLevel(session, 0, 1, 2); }, 0},
      {"ZNMivelLevel prime type 3", none, [&] { return ZNMivelLevel(session, 0, 1, 3); }, -3},
      {"ZNMivelLevel level 2", none, [&] { return ZNMivelLevel(session, 0, 2, 0); }, -3},
      {"ZNMivelLevel programming voltage, none there", [&] { state().programVoltage = 0; },
       [&] { return ZNMivelLevel(session, 0, 3, 0); }, -3},
      {"ZNMivelCom read", none, [&] { return ZNMivelCom(session, 1, 0); }, 0},
      {"ZNMivelCom operation 2", none, [&] { return ZNMivelCom(session, 2, 0); }, -3},
      {"ZNMivelCom speed 3", none, [&] { return ZNMivelCom(session, 0, 3); }, -3},
      {"ZNNext at the end of a walk", [&] { ASSERT_EQ(ZNFirst(session, nullptr), 1); },
       [&] { return ZNNext(session, nullptr); }, 0},
      {"ZNLine read", none,
       [&] { return ZNLine(session, reinterpret_cast<VestralLineRecord*>(line)); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    state().outOfStep = 1;
    chip().SetSilent(true);
    ClearTrace();
    EXPECT_EQ(c.call(), c.result);
    EXPECT_TRUE(Received().empty());
    EXPECT_EQ(state().outOfStep, 1);
    record().primeType = 0;
    chip().SetSilent(false);
    state().outOfStep = 0;
  }
}

// A reset on a port left out of step whose resynchronisation fails is a failed reset: it counts
// for the extra check, and writes its problem line and its result line.
TEST_F(OutOfStep, ResetWhoseResynchronisationFailsCountsAndIsLogged) {
  NewLogLines log(root);
  extraCheck = 1;
  extraCheckCount = 5;
  state().outOfStep = 1;
  chip().SetSilent(true);
  EXPECT_EQ(ZNTouchReset(session), -12);
  EXPECT_EQ(extraCheckCount, 6);
  const std::string label = Label(session, "ZNTouchReset");
  EXPECT_EQ(log(), "**VESLINK_1_Sync>> Failed to sync with RQ6204\n**" + label +
                       "Problem communicating with adapter\n__" + label +
                       "result -12, extra check 1\n");
  extraCheck = 0;
  extraCheckCount = 0;
}

// The mark stays until a resynchronisation succeeds: a failed one leaves the port out of step,
// so that the next operation resynchronises first; once that has succeeded, the one after it
// goes straight out.
TEST_F(OutOfStep, MarkHeldUntilAResynchronisationSucceeds) {
  chip().SetSilent(true);
  EXPECT_EQ(ZNTouchByte(session, 0x55), -12);
  EXPECT_EQ(state().outOfStep, 1);
  chip().SetSilent(false);
  ClearTrace();
  EXPECT_EQ(ZNTouchByte(session, 0x55), 0x55);
  EXPECT_TRUE(Resynchronised());
  EXPECT_EQ(state().outOfStep, 0);
  ClearTrace();
  EXPECT_EQ(ZNTouchByte(session, 0x55), 0x55);
  EXPECT_EQ(Received(), Bytes{0x55});
}

// A session whose time has run out ends at its owner's next validation once another program has
// been refused the port; its owner may be in the middle of an operation, so the port is left out
// of step for whoever takes it next.
TEST_F(OutOfStep, ValidationThatEndsAnExpiredSessionMarksThePort) {
  ASSERT_EQ(AskForThePort(), 0);  // refused: the port is contended
  MoveClock(36000);               // past the session's 35 s
  EXPECT_EQ(ZNValidSession(session), 0);
  EXPECT_EQ(state().outOfStep, 1);
  std::int32_t permanent = 1;
  session = ZNExtendedStartSession(kPort, 0, &permanent);
  ASSERT_NE(session, 0);
  ClearTrace();
  EXPECT_EQ(ZNTouchReset(session), 1);
  EXPECT_TRUE(Resynchronised());
}

// A resynchronisation renews its call's session at every step; one that finds it gone (its
// keep-alive passed on the way, here by the clock moved on, and another program took the port)
// stops there, leaving the adapter to the new holder, and the call gives -200.
TEST_F(OutOfStep, ResynchronisationThatLosesItsSessionStops) {
  long taken = 0;
  chip().BeforeWrite(chip().Writes(), [&] { chip().SetSilent(true); });
  chip().BeforeWrite(chip().Writes() + 1, [&] {
    MoveClock(2000);
    taken = AskForThePort();
  });
  EXPECT_EQ(ZNTouchByte(session, 0x55), -200);
  ASSERT_NE(taken, 0);
  EXPECT_EQ(shared.SessionTable.sessionHandle[kPort], taken);
  // The touch and the first probe, and no power-on reset after them.
  EXPECT_EQ(Received(), (Bytes{0xE1, 0x55, 0xE3, 0x0F, 0x95}));
  EXPECT_TRUE(EntriesOf(Trace(), sim::TraceKind::kBreak).empty());
  chip().SetSilent(false);
}

}  // namespace

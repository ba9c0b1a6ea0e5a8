// Setting the adapter up and closing it: the first set-up after the shared state is created,
// byte for byte; the results of the final reset; an adapter that never answers; a port that
// cannot be opened; ZNClose while another process holds the port.
#include <functional>

#include "adapter_fixture.h"
#include "log_lines.h"
#include "shared/process_registry.h"

namespace {

using namespace adapter_testing;

// The emulator stamps a line event when it reads it from its socket, so a hold of 60 ms (or
// 360 ms) may read a little short on a loaded machine.
constexpr sim::Micros kBreakAtLeast = 55000;
constexpr sim::Micros kPowerDropAtLeast = 340000;

bool HoldsPort(int port = kPort) { return PortHandleSlot(FindProcessID(), port) != nullptr; }

// The received bytes that came before the first line event of `kind` with `value` (a break
// beginning: 1; DTR dropped: 0).
std::size_t BytesBefore(const sim::Trace& trace, sim::TraceKind kind, std::uint32_t value) {
  std::size_t bytes = 0;
  for (const sim::TraceEntry& entry : trace.entries()) {
    if (entry.kind == kind && entry.value == value) return bytes;
    if (entry.kind == sim::TraceKind::kByte) ++bytes;
  }
  return bytes;
}

// The raisings of DTR or RTS that ended a drop.
std::vector<sim::TraceEntry> Dropped(const sim::Trace& trace, sim::TraceKind kind) {
  std::vector<sim::TraceEntry> raised;
  for (const sim::TraceEntry& entry : EntriesOf(trace, kind)) {
    if (entry.value == 1 && entry.length > 0) raised.push_back(entry);
  }
  return raised;
}

class Setup : public AdapterTest {
 protected:
  Setup() : AdapterTest({}, 3) {}
};

// Timing byte, end of any pulse, probe at speed bits 0, the timing string from the
// synchronisation and again from the set-up; then the first reset, which is preceded by the
// adapter's reset by break and a resynchronisation.
TEST_F(Setup, FirstSetUpSendsTheWholeSequence) {
  EXPECT_EQ(ZNSetup(session), 1);
  const std::uint32_t done = GetTickCount();
  EXPECT_EQ(Received(), (Bytes{0xC1, 0xF1, 0xE3, 0x0F, 0x91, 0x17, 0x45, 0x5B, 0xA5, 0x17, 0x45,
                               0x5B, 0xA5, 0xC5, 0xE3, 0x0F, 0x95, 0x17, 0x45, 0x5B, 0xA5, 0xC5}));
  const sim::Trace trace = Trace();
  for (const sim::TraceEntry& rate : EntriesOf(trace, sim::TraceKind::kRate)) {
    EXPECT_EQ(rate.value, 9600u);
  }
  EXPECT_EQ(trace.Received(sim::Reception::kTiming), (Bytes{0xC1, 0xC5}));
  const auto breaks = EntriesOf(trace, sim::TraceKind::kBreak);
  ASSERT_EQ(breaks.size(), 2u) << "one break, on and off";
  EXPECT_GE(breaks[1].length, kBreakAtLeast);
  EXPECT_EQ(BytesBefore(trace, sim::TraceKind::kBreak, 1), 13u);
  EXPECT_TRUE(Dropped(trace, sim::TraceKind::kDtr).empty()) << "the adapter's power stays on";
  EXPECT_TRUE(Dropped(trace, sim::TraceKind::kRts).empty());

  EXPECT_EQ(record().setupDone, 1);
  EXPECT_EQ(shared.adapterFound[kPort], 1);
  EXPECT_EQ(state().speed, 0);
  EXPECT_EQ(state().speedBits, 4);
  EXPECT_EQ(state().baud, 0);
  EXPECT_EQ(state().revision, 0x0C);
  EXPECT_EQ(state().programVoltage, 0x20);
  EXPECT_LE(state().resyncDue - done, 1800000u);
  EXPECT_GT(state().resyncDue - done, 1800000u - 10000);
  const std::string log = LogText(root);
  const std::string setup = Label(session, "ZNSetup");
  EXPECT_NE(log.find("__" + setup.substr(0, setup.size() - 1) + "\n__" + setup +
                     "Adapter found on port 1\n"),
            std::string::npos)
      << log;
}

TEST_F(Setup, ResultOfTheFinalReset) {
  struct Case {
    const char* label;
    std::function<void(sim::Emulator&)> prepare;
    std::int16_t result;
  };
  // An adapter that is already running takes the set-up's timing byte (0xC5) as a reset; its
  // answer is purged, and the second answer to 0xC5 is the final reset's.
  const Case cases[] = {
      {"presence", [](sim::Emulator&) {}, 1},
      {"bus shorted", [](sim::Emulator& e) { e.SetShorted(true); }, 2},
      {"no device", [](sim::Emulator& e) { e.WithBus([](sim::Bus& b) { b.devices().clear(); }); },
       1},
      {"alarming presence",
       [](sim::Emulator& e) { e.SetAlarm(sim::DefaultBus().devices().front().id(), true); }, 1},
      {"unsolicited answer",
       [](sim::Emulator& e) {
         e.WithFaults([](sim::Faults& f) { f.ReplaceAnswerTo(0xC5, 0x0D, 2); });
       },
       -13},
      {"answer lost",
       [](sim::Emulator& e) { e.WithFaults([](sim::Faults& f) { f.LoseAnswerTo(0xC5, 2); }); },
       -12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    shared.adapterFound[kPort] = 0;
    record().setupDone = 0;
    c.prepare(chip());
    EXPECT_EQ(ZNSetup(session), c.result);
    EXPECT_EQ(shared.adapterFound[kPort], 1);
    EXPECT_EQ(record().setupDone, 1);
    EXPECT_EQ(state().speed, 0);
    chip().WithFaults([](sim::Faults& f) { f.Clear(); });
    chip().SetShorted(false);
    chip().WithBus([](sim::Bus& b) { b = sim::DefaultBus(); });
  }
}

// Three probes, one break, one power drop, then the port is closed again; a process that had
// set the port up keeps its flag.
TEST_F(Setup, NoAdapter) {
  NewLogLines log(root);
  chip().SetSilent(true);
  EXPECT_EQ(ZNSetup(session), 3);
  EXPECT_EQ(Received(),
            (Bytes{0xC1, 0xF1, 0xE3, 0x0F, 0x91, 0xC5, 0xE3, 0x0F, 0x95, 0xC5, 0xE3, 0x0F, 0x95}));
  const sim::Trace trace = Trace();
  const auto breaks = EntriesOf(trace, sim::TraceKind::kBreak);
  ASSERT_EQ(breaks.size(), 2u);
  EXPECT_GE(breaks[1].length, kBreakAtLeast);
  EXPECT_EQ(BytesBefore(trace, sim::TraceKind::kBreak, 1), 5u);
  const auto dtr = Dropped(trace, sim::TraceKind::kDtr);
  const auto rts = Dropped(trace, sim::TraceKind::kRts);
  ASSERT_EQ(dtr.size(), 1u);
  ASSERT_EQ(rts.size(), 1u);
  EXPECT_GE(dtr[0].length, kPowerDropAtLeast);
  EXPECT_GE(rts[0].length, kPowerDropAtLeast);
  EXPECT_EQ(BytesBefore(trace, sim::TraceKind::kDtr, 0), 9u);
  EXPECT_EQ(shared.adapterFound[kPort], 0);
  EXPECT_EQ(record().setupDone, 0);
  EXPECT_FALSE(HoldsPort());
  EXPECT_NE(log().find("**VESLINK_1_Sync>> Failed to sync with RQ6204\n__" +
                       Label(session, "ZNSetup") + "Could not find Adapter on port 1\n"),
            std::string::npos);

  chip().SetSilent(false);
  ASSERT_EQ(ZNSetup(session), 1);
  EXPECT_EQ(shared.adapterFound[kPort], 1);
  chip().SetSilent(true);
  EXPECT_EQ(ZNSetup(session), 3);
  EXPECT_EQ(shared.adapterFound[kPort], 0);
  EXPECT_EQ(record().setupDone, 1) << "left as it was";
  EXPECT_FALSE(HoldsPort());
}

TEST_F(Setup, PortThatCannotBeOpened) {
  constexpr int kOtherPort = 2;
  ASSERT_TRUE(sim::LinkComPort(root.path(), kOtherPort, root.File("no-such-device")));
  std::int32_t flags = kPermanent;
  const std::int32_t other = ZNExtendedStartSession(kOtherPort, 0, &flags);
  ASSERT_NE(other, 0);
  shared.adapterFound[kOtherPort] = 1;
  EXPECT_EQ(ZNSetup(other), 3);
  EXPECT_EQ(shared.adapterFound[kOtherPort], 1) << "written only when the port opened";
  EXPECT_EQ(PortRecord[kOtherPort].setupDone, 0);
  EXPECT_FALSE(HoldsPort(kOtherPort));
  ZNEndSession(other);
}

TEST_F(Setup, InvalidSession) {
  EXPECT_EQ(ZNSetup(session + 0x100), -200);
  EXPECT_EQ(ZNClose(session + 0x100), -200);
  EXPECT_TRUE(Received().empty());
  EXPECT_FALSE(HoldsPort());
}

// ZNClose releases the port only when no other process holds it; until then the caller stays
// set up and can go on.
TEST_F(Setup, CloseWhileAnotherProcessHoldsThePort) {
  SetUpPort();
  testing_support::Agent holder;
  ASSERT_EQ(holder.Call("OpenCOM " + std::to_string(kPort) + " 9600"), 1);
  EXPECT_EQ(ZNClose(session), 1);
  EXPECT_EQ(record().setupDone, 1);
  EXPECT_TRUE(HoldsPort());
  EXPECT_EQ(ZNTouchReset(session), 1);

  holder.Quit();
  EXPECT_EQ(ZNClose(session), 1);
  EXPECT_EQ(record().setupDone, 0);
  EXPECT_FALSE(HoldsPort());
  ClearTrace();
  EXPECT_EQ(ZNTouchReset(session), -1);
  EXPECT_TRUE(Received().empty());
}

}  // namespace

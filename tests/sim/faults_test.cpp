// Each fault once, with what the trace shows of it.
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "sim/emulator.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// 0xE3 brings no answer, and a healthy chip at 9600 answers 0x0F with 0x00 and 0x95 with 0x97.
// Those two are answers 0 and 1 for the faults set by position.
const Bytes kProbe = {0xE3, 0x0F, 0x95};

struct Started {
  // Uses up the timing byte, so that the next 0xC5 is a reset. It also counts as write 0.
  Started() { emulator.Exchange({0xC5}); }
  bool TraceHas(const std::string& text) const {
    // Searches the whole trace since the start, so a match tells that something happened, not
    // when.
    return emulator.FormatTrace().find(text) != std::string::npos;
  }
  sim::Emulator emulator;
};

TEST(Faults, SilenceAnswersNothingAndTracesTheBytesAsAbsent) {
  Started s;
  s.emulator.SetSilent(true);
  EXPECT_EQ(s.emulator.Exchange(kProbe), Bytes{});
  // The whole probe is on record, 0xE3 included, though the chip took none of it in.
  EXPECT_EQ(s.emulator.trace().Received(sim::Reception::kAbsent), kProbe);
  s.emulator.SetSilent(false);
  EXPECT_EQ(s.emulator.Exchange(kProbe), (Bytes{0x00, 0x97}));
}

TEST(Faults, AnswerLostDamagedReplacedOrFollowedByAnExtraByte) {
  struct Case {
    // A plain function pointer, which the lambdas below can become because they capture nothing.
    void (*set)(sim::Faults&);
    Bytes sent;
    Bytes answers;
    Bytes healthy;
    const char* traced;
  };
  const Bytes reset = {0xC5, 0x95};
  // A fault is aimed either by the answer's position, counted from zero, or, in the forms ending
  // in To, by the byte that caused it. LoseAnswer(1) leaves 0x00 of the probe's two answers, while
  // LoseAnswerTo(0x0F) leaves 0x97.
  const std::vector<Case> cases = {
      {[](sim::Faults& f) { f.LoseAnswer(1); },
       kProbe,
       {0x00},
       {0x00, 0x97},
       "answer 0x97 lost (fault)"},
      {[](sim::Faults& f) { f.DamageAnswer(0, 0x10); },
       kProbe,
       {0x10, 0x97},
       {0x00, 0x97},
       "tx 0x10  fault: answer damaged"},
      {[](sim::Faults& f) { f.ExtraAfterAnswer(1, 0x55); },
       kProbe,
       {0x00, 0x97, 0x55},
       {0x00, 0x97},
       "tx 0x97  fault: extra byte"},
      {[](sim::Faults& f) { f.ReplaceAnswer(1, 0x3C); },
       kProbe,
       {0x00, 0x3C},
       {0x00, 0x97},
       "tx 0x3C  fault: answer replaced"},
      {[](sim::Faults& f) { f.ReplaceAnswerTo(0xC5, 0x0D); },
       reset,
       {0x0D, 0x97},
       {0xED, 0x97},
       "tx 0x0D  fault: answer replaced"},
      {[](sim::Faults& f) { f.LoseAnswerTo(0x0F); },
       kProbe,
       {0x97},
       {0x00, 0x97},
       "answer 0x00 lost (fault)"},
      {[](sim::Faults& f) { f.ExtraAfterAnswerTo(0xC5, 0xFF); },
       reset,
       {0xED, 0xFF, 0x97},
       {0xED, 0x97},
       "tx 0xED  fault: extra byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.traced);
    // A new emulator for each case, so that neither a fault nor a trace line is left over from the
    // one before.
    Started s;
    s.emulator.WithFaults(c.set);
    EXPECT_EQ(s.emulator.Exchange(c.sent), c.answers);
    EXPECT_TRUE(s.TraceHas(c.traced)) << s.emulator.FormatTrace();
    EXPECT_EQ(s.emulator.Exchange(c.sent), c.healthy) << "the fault happens once";
  }
}

TEST(Faults, AnswerFaultByCauseWaitsForItsByteAndLastsItsCount) {
  Started s;
  // The count goes down only on answers to 0xC5. The probe has none, so both replacements are
  // still there for the two resets after it, and the third reset is answered as usual.
  s.emulator.WithFaults([](sim::Faults& f) { f.ReplaceAnswerTo(0xC5, 0xCE, 2); });
  EXPECT_EQ(s.emulator.Exchange(kProbe), (Bytes{0x00, 0x97})) << "other answers are untouched";
  EXPECT_EQ(s.emulator.Exchange({0xC5}), Bytes{0xCE});
  EXPECT_EQ(s.emulator.Exchange({0xC5}), Bytes{0xCE});
  EXPECT_EQ(s.emulator.Exchange({0xC5}), Bytes{0xED});
}

TEST(Faults, ActionBeforeAWriteRunsOnceJustBeforeThatWriteIsTakenIn) {
  Started s;  // one write so far
  EXPECT_EQ(s.emulator.Writes(), 1u);
  // Writes are numbered from zero and the timing byte was write 0, so the next probe is write 1
  // and the one after it is write 2. The action runs before write 2 is read, so that write already
  // meets silence.
  s.emulator.BeforeWrite(2, [&] { s.emulator.SetSilent(true); });
  EXPECT_EQ(s.emulator.Exchange(kProbe), (Bytes{0x00, 0x97})) << "write 1 is not touched";
  EXPECT_EQ(s.emulator.Exchange(kProbe), Bytes{});
  s.emulator.SetSilent(false);
  EXPECT_EQ(s.emulator.Exchange(kProbe), (Bytes{0x00, 0x97})) << "the action ran once";
  EXPECT_EQ(s.emulator.Writes(), 4u);
}

TEST(Faults, RandomLossFollowsItsSeed) {
  // Every run starts from a new emulator, so the seed is the only difference between runs.
  const auto run = [](std::uint32_t seed) {
    Started s;
    s.emulator.WithFaults([&](sim::Faults& f) { f.LoseAtRandom(0.3, seed); });
    Bytes all;
    for (int i = 0; i < 100; ++i) {
      const Bytes answers = s.emulator.Exchange({0x0F});
      // Notes how many answers came, so a 0 marks a loss and its place in the list shows which
      // one.
      all.push_back(static_cast<std::uint8_t>(answers.size()));
    }
    return all;
  };
  const Bytes first = run(7);
  EXPECT_EQ(run(7), first);
  EXPECT_NE(run(8), first);
  const auto lost = std::count(first.begin(), first.end(), 0);
  // About 30 losses are expected with a standard deviation under 5, so the bounds are wide. The
  // seed is fixed, so the count does not change from run to run.
  EXPECT_GT(lost, 10);
  EXPECT_LT(lost, 50);
}

// Each write's answers come late together, by a time drawn afresh for every write and never
// past the most asked for.
TEST(Faults, LateAnswersComeByTheirDrawnTimeAndInOrder) {
  // Static, so that the clock's lambda can read it without a capture.
  static sim::Micros now = 0;
  sim::EmulatorConfig config;
  config.clock = [] { return now; };
  sim::Emulator emulator(config);
  emulator.Exchange({0xC5});
  constexpr sim::Micros kMost = 50000;
  emulator.WithFaults([](sim::Faults& f) { f.LateAtRandom(kMost, 3); });
  std::set<sim::Micros> lateness;
  for (int i = 0; i < 20; ++i) {
    // The step is longer than the greatest lateness, so one round's answers are due before the
    // next round begins.
    now += 100000;
    emulator.ReceiveWrite(kProbe.data(), kProbe.size(), now);
    const std::optional<sim::Micros> due = emulator.NextDue();
    ASSERT_TRUE(due.has_value());
    ASSERT_GE(*due, now);
    ASSERT_LE(*due - now, kMost);
    lateness.insert(*due - now);
    // A drawn lateness of zero makes the answers due at once, and then there is no earlier moment
    // to check.
    if (*due > now) {
      EXPECT_EQ(emulator.TakeDue(*due - 1), Bytes{});
    }
    // Both answers come at the one due time and in their order, though nothing was there a
    // microsecond before.
    EXPECT_EQ(emulator.TakeDue(*due), (Bytes{0x00, 0x97}));
  }
  // Twenty writes with more than ten different delays show that the time is not drawn once and
  // kept.
  EXPECT_GT(lateness.size(), 10u);
  emulator.WithFaults([](sim::Faults& f) { f.Clear(); });
  emulator.ReceiveWrite(kProbe.data(), kProbe.size(), now);
  // With the faults cleared, the answers are due at the very time of the write.
  EXPECT_EQ(emulator.TakeDue(now), (Bytes{0x00, 0x97}));
}

TEST(Faults, UnsolicitedBytesComeWithoutBeingAsked) {
  Started s;
  s.emulator.SendUnsolicited({0x0D, 0xE0});
  // Nothing was written for these bytes; taking all that will ever be due brings them in order.
  EXPECT_EQ(s.emulator.TakeDue(sim::kForever), (Bytes{0x0D, 0xE0}));
  EXPECT_TRUE(s.TraceHas("tx 0x0D  unsolicited (fault)"));
}

TEST(Faults, BusShortAndDevicesComingAndGoingShowInResets) {
  Started s;
  s.emulator.SetShorted(true);
  // A shorted line reads low: the reset reports 00 in its low two bits, and the answer to 0x95
  // ends in 00 where a free line gives 11.
  EXPECT_EQ(s.emulator.Exchange({0xC5, 0x95}), (Bytes{0xEC, 0x94}));
  s.emulator.SetShorted(false);
  for (const sim::Identity& id : s.emulator.Devices()) s.emulator.RemoveDevice(id);
  // An empty bus gives 11 in the low two bits, which is no presence.
  EXPECT_EQ(s.emulator.Exchange({0xC5}), Bytes{0xEF});
  const sim::Identity id = sim::MakeIdentity(0x28, 42);
  s.emulator.AddDevice(sim::Device(id));
  EXPECT_EQ(s.emulator.Exchange({0xC5}), Bytes{0xED});
  EXPECT_TRUE(s.TraceHas("device " + sim::FormatIdentity(id) + " arrives"));
  EXPECT_TRUE(s.TraceHas("fault: bus shorted"));
}

TEST(Faults, UnplugSilencesAndDropsDsrReplugGivesThePowerOnState) {
  Started s;
  // Moves the chip off its power-on rate, so that the 9600 found after the replug proves a real
  // power-on.
  s.emulator.Exchange({0x75});  // 57600
  s.emulator.Unplug();
  // Bit 0 of the modem lines is DSR.
  EXPECT_EQ(s.emulator.ModemLines(s.emulator.Now()) & 1, 0);
  EXPECT_EQ(s.emulator.Exchange({0x0F}), Bytes{});
  s.emulator.Replug();
  EXPECT_EQ(s.emulator.ModemLines(s.emulator.Now()) & 1, 1);
  const sim::ChipStatus status = s.emulator.Status();
  EXPECT_EQ(status.rate, 9600u);
  // As after any power-on, the next 0xC5 will be taken for timing and not as a reset.
  EXPECT_TRUE(status.awaitingTimingByte);
  EXPECT_TRUE(s.TraceHas("power-on state  replugged"));
}

}  // namespace

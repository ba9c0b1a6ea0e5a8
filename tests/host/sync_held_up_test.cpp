// A resynchronisation whose caller is held up in the middle of it (stopped, swapped out) may
// find, when it goes on, that another session has taken the port over: from then on nothing of
// it may reach the adapter, whose exchanges are that session's now. Here the owner of a silent
// adapter resynchronises on a thread of this process, and another session takes the port over
// while the power drop is held.
#include <thread>

#include "adapter_fixture.h"

namespace {

using namespace adapter_testing;

void MoveClock(std::int64_t ms) { host::SetClockOffset(host::ClockOffset() + ms); }

class HeldUpSync : public AdapterTest {};

TEST_F(HeldUpSync, NothingMoreGoesOutOnceAnotherSessionHasThePort) {
  ASSERT_EQ(ZNEndSession(session), 1);
  std::int32_t expiring = 0;
  session = ZNExtendedStartSession(kPort, 0, &expiring);
  ASSERT_NE(session, 0);
  ASSERT_EQ(ZNSetup(session), 1);
  ClearTrace();
  chip().SetSilent(true);

  std::int16_t result = 0;
  std::thread owner([&] { result = ZNTouchReset(session); });
  // The escalation has come to its power drop: the owner's last look at its session was
  // before it; the hold lasts 360 ms.
  const bool dropped = chip().WaitForTrace(
      [](const sim::Trace& trace) { return !EntriesOf(trace, sim::TraceKind::kDtr).empty(); },
      std::chrono::seconds(10));
  MoveClock(1100);  // past the owner's keep-alive
  std::int32_t flags = 0;
  const std::int32_t other = ZNExtendedStartSession(kPort, 0, &flags);
  const sim::Micros takenAt = chip().Now();
  owner.join();
  ASSERT_TRUE(dropped);
  ASSERT_NE(other, 0) << "the port was not taken over";

  const sim::Trace trace = Trace();
  const std::vector<sim::TraceEntry> lines = EntriesOf(trace, sim::TraceKind::kDtr);
  ASSERT_EQ(lines.size(), 2u) << trace.Format();
  if (lines[1].time < takenAt) {
    GTEST_SKIP() << "the power drop ended before the port was taken over: too slow to tell";
  }
  EXPECT_EQ(result, -200);
  for (const sim::TraceEntry& entry : trace.entries()) {
    if (entry.kind == sim::TraceKind::kByte && entry.time > lines[0].time) {
      ADD_FAILURE() << "after the power drop the owner still sent 0x" << std::hex << int{entry.byte}
                    << "\n"
                    << trace.Format();
      break;
    }
  }
  chip().SetSilent(false);
  ZNEndSession(other);
}

}  // namespace

// Who may take a port from its owner, between real processes, with the root's clock moved to
// pass the 1 s keep-alive, the 35 s expiry and the 32-bit wrap of the tick count.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "host/time/clock.h"
#include "test_support.h"
#include "win32.h"

using testing_support::Agent;
using testing_support::SharedView;
using testing_support::TempRoot;

namespace {

void MoveClock(std::int64_t ms) { host::SetClockOffset(host::ClockOffset() + ms); }

// Moves the clock so that the tick count reads about `tick` now.
void SetTickNear(std::uint32_t tick) {
  MoveClock(static_cast<std::int32_t>(tick - GetTickCount()));
}

long Start(Agent& agent, int port, int flags = 0) {
  return agent.Call("ZNExtendedStartSession " + std::to_string(port) + " 0 " + std::to_string(flags));
}

long Valid(Agent& agent, long handle) { return agent.Call("ZNValidSession " + std::to_string(handle)); }

}  // namespace

// A refused start comes back after the 15 ms pause and marks the port contended; the owner keeps
// its session.
TEST(SessionTakeover, SecondStartOnAnOwnedPortIsRefused) {
  TempRoot root;
  Agent owner;
  Agent other;
  SharedView view(root);
  const long handle = Start(owner, 1);
  ASSERT_EQ(handle, 0x101);
  EXPECT_EQ(view->SessionTable.contended[1], 0);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(Start(other, 1), 0);
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, std::chrono::milliseconds(15));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(view->SessionTable.contended[1], 1);
  EXPECT_EQ(view->SessionTable.sessionHandle[1], handle);
  EXPECT_EQ(Valid(owner, handle), 1);
  EXPECT_EQ(Start(other, 2), 0x202) << "other ports stay free";
}

// An owner that validates often keeps the port up to 35 s after its start; past that, its first
// validation gives the port up, but only once somebody was refused it.
TEST(SessionTakeover, ExpiryAfterThirtyFiveSecondsUnderContention) {
  TempRoot root;
  Agent owner;
  Agent other;
  SharedView view(root);
  const long contendedHandle = Start(owner, 1);
  const long quietHandle = Start(owner, 2);
  ASSERT_NE(contendedHandle, 0);
  ASSERT_NE(quietHandle, 0);
  const std::uint32_t expiry = view->SessionTable.sessionExpiry[1];
  EXPECT_EQ(Start(other, 1), 0);

  int steps = 0;
  while (static_cast<std::int32_t>(expiry - GetTickCount()) > 700) {
    MoveClock(500);
    ASSERT_EQ(Valid(owner, contendedHandle), 1) << "at " << (expiry - GetTickCount()) << " ms before expiry";
    ASSERT_EQ(Valid(owner, quietHandle), 1);
    if (++steps % 10 == 0) {
      EXPECT_EQ(Start(other, 1), 0);
    }
  }
  SetTickNear(expiry + 20);
  EXPECT_EQ(Valid(owner, contendedHandle), 0);
  EXPECT_EQ(view->SessionTable.sessionHandle[1], -1);
  EXPECT_NE(Start(other, 1), 0);

  EXPECT_EQ(Valid(owner, quietHandle), 1) << "nobody was refused port 2";
  const long taken = Start(other, 2);
  EXPECT_NE(taken, 0) << "an expired session is free to the next start";
  EXPECT_EQ(Valid(owner, quietHandle), 0);
  EXPECT_EQ(Valid(other, taken), 1);
}

// Within its first 35 s, a session whose keep-alive has passed can be taken over.
TEST(SessionTakeover, KeepAlivePassedWithoutValidation) {
  TempRoot root;
  Agent owner;
  Agent other;
  const long handle = Start(owner, 3);
  ASSERT_NE(handle, 0);
  MoveClock(300);
  EXPECT_EQ(Start(other, 3), 0) << "keep-alive not yet passed";
  MoveClock(800);
  const long taken = Start(other, 3);
  EXPECT_NE(taken, 0);
  EXPECT_NE(taken, handle);
  EXPECT_EQ(Valid(owner, handle), 0);
  EXPECT_EQ(Valid(other, taken), 1);
}

// A permanent session is refused to every other caller, whatever the time, and stays valid.
TEST(SessionTakeover, PermanentSessionIsNeverTakenOver) {
  TempRoot root;
  Agent owner;
  Agent other;
  const long handle = Start(owner, 4, 1);
  ASSERT_NE(handle, 0);
  for (std::int64_t jump : {0LL, 1500LL, 36000LL, 600000LL, 3LL * 24 * 3600 * 1000}) {
    SCOPED_TRACE(jump);
    MoveClock(jump);
    EXPECT_EQ(Start(other, 4), 0);
  }
  EXPECT_EQ(Valid(owner, handle), 1);
}

// Across the 32-bit wrap of the tick count, a live session is neither expired nor past its
// keep-alive; it expires 35 s after its start as anywhere else.
TEST(SessionTakeover, LiveSessionAcrossTheTickWrap) {
  struct Case {
    const char* label;
    std::uint32_t startBeforeWrap;
  };
  const Case cases[] = {{"expiry wraps", 5000}, {"keep-alive wraps too", 400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempRoot root;
    Agent owner;
    Agent other;
    SharedView view(root);
    SetTickNear(0u - c.startBeforeWrap);
    const long handle = Start(owner, 5);
    ASSERT_NE(handle, 0);
    const std::uint32_t expiry = view->SessionTable.sessionExpiry[5];
    ASSERT_LT(expiry, 40000u) << "the fixture starts the session before the wrap";
    EXPECT_EQ(Start(other, 5), 0);
    EXPECT_EQ(Valid(owner, handle), 1);
    while (static_cast<std::int32_t>(expiry - GetTickCount()) > 700) {
      MoveClock(500);
      ASSERT_EQ(Valid(owner, handle), 1);
      if (GetTickCount() < 3000) {
        EXPECT_EQ(Start(other, 5), 0) << "just after the wrap";
      }
    }
    SetTickNear(expiry + 20);
    EXPECT_EQ(Valid(owner, handle), 0);
    EXPECT_NE(Start(other, 5), 0);
  }
}

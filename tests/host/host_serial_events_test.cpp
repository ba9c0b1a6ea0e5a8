// Events of the host layer, as the port layer's overlapped records use them.
#include <gtest/gtest.h>

#include <thread>

#include "host/win32_host.h"
#include "test_support.h"

namespace {

// The zero time-out makes the wait report the state at once, but it is still a real wait: on an
// automatic-reset event a successful poll uses up the signal.
DWORD Poll(HANDLE event) { return WaitForSingleObject(event, 0); }

}  // namespace

TEST(HostSerialEvents, ManualAndAutomaticResetKeepTheirState) {
  struct Case {
    BOOL manual;
    BOOL initial;
    DWORD first, second;  // two waits in a row
  };
  const Case cases[] = {
      {TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0},
      {TRUE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
      {FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT},  // one waiter takes it
      {FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "manual " << c.manual << ", initial " << c.initial);
    HANDLE event = CreateEventA(nullptr, c.manual, c.initial, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(Poll(event), c.first);
    EXPECT_EQ(Poll(event), c.second);
    ASSERT_TRUE(SetEvent(event));
    ASSERT_TRUE(SetEvent(event));  // twice is once
    // With automatic reset the two sets left a single signal: this poll takes it and the next one
    // times out.
    EXPECT_EQ(Poll(event), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(Poll(event), c.manual ? static_cast<DWORD>(WAIT_OBJECT_0) : static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(ResetEvent(event));
    EXPECT_EQ(Poll(event), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(event);
  }
}

TEST(HostSerialEvents, AWaitEndsWhenAnotherThreadSetsTheEvent) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // Set once the wait is under way, not before it began.
  std::thread setter([event, waiter = testing_support::ThreadId()] {
    // EXPECT rather than ASSERT, so that SetEvent still runs after a failure and the waiter is
    // released.
    EXPECT_GE(testing_support::WaitUntilBlocked(waiter), 0);
    SetEvent(event);
  });
  EXPECT_EQ(WaitForSingleObject(event, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  // The setter uses the handle, so it must have ended before the handle is closed.
  setter.join();
  CloseHandle(event);
}

TEST(HostSerialEvents, ANameUsedAgainInTheProcessGivesTheSameEvent) {
  HANDLE first = CreateEventA(nullptr, TRUE, FALSE, "ZARN_COMM_READ_OVERLAPPED_EVENT_FOR_COM3_Proccess7");
  ASSERT_NE(first, nullptr);
  // A successful create sets the last error too, and only that tells a new event from an existing
  // one, so it is read before another call can change it.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  HANDLE again = CreateEventA(nullptr, TRUE, FALSE, "ZARN_COMM_READ_OVERLAPPED_EVENT_FOR_COM3_Proccess7");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_NE(again, first);
  HANDLE other = CreateEventA(nullptr, TRUE, FALSE, "ZARN_COMM_WRITE_OVERLAPPED_EVENT_FOR_COM3_Proccess7");
  SetEvent(first);
  EXPECT_EQ(Poll(again), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(Poll(other), static_cast<DWORD>(WAIT_TIMEOUT));
  // The event lives while a handle of it is open; after the last, the name is new again.
  CloseHandle(first);
  // The signal was set through the handle now closed; it belongs to the event, not to the handle.
  EXPECT_EQ(Poll(again), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(again);
  HANDLE fresh = CreateEventA(nullptr, TRUE, FALSE, "ZARN_COMM_READ_OVERLAPPED_EVENT_FOR_COM3_Proccess7");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  // The earlier event was manual-reset and never reset, so a time-out here shows that this one is
  // new.
  EXPECT_EQ(Poll(fresh), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(fresh);
  CloseHandle(other);
  // No handle is created after the close, so the old value cannot stand for a newer event of this
  // test.
  EXPECT_FALSE(SetEvent(other));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

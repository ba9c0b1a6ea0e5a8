// The tick count's offset, moved by one process, is followed by the others at once, and a root
// that already has the offset's text file starts from it.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include "gtest/gtest.h"
#include "host/time/clock.h"
#include "host/win32_host.h"
#include "test_support.h"

namespace {

TEST(ClockOffset, StartsFromTheTextFileOfTheRoot) {
  testing_support::TempRoot root;
  root.WriteFile("clock_offset", "5000\n");
  EXPECT_EQ(host::ClockOffset(), 5000);
  host::SetClockOffset(7000);
  EXPECT_EQ(host::ClockOffset(), 7000);
  EXPECT_EQ(root.ReadFile("clock_offset"), "7000\n");
}

// The other process has read the clock (and so mapped the offset) before it is moved.
TEST(ClockOffset, AMoveReachesAProcessThatReadTheClockBefore) {
  testing_support::TempRoot root;
  int toChild[2];
  int toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::int64_t seen[2] = {host::ClockOffset(), 0};
    const DWORD before = GetTickCount();
    char go = 0;
    if (::write(toParent[1], &go, 1) != 1 || ::read(toChild[0], &go, 1) != 1) ::_exit(2);
    seen[1] = host::ClockOffset();
    const bool jumped = GetTickCount() - before >= 3600000u;
    if (::write(toParent[1], seen, sizeof seen) != static_cast<ssize_t>(sizeof seen)) ::_exit(2);
    ::_exit(jumped ? 0 : 1);
  }
  char ready = 0;
  ASSERT_EQ(::read(toParent[0], &ready, 1), 1);
  host::SetClockOffset(3600000);
  ASSERT_EQ(::write(toChild[1], &ready, 1), 1);
  std::int64_t seen[2] = {-1, -1};
  ASSERT_EQ(::read(toParent[0], seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(seen[0], 0);
  EXPECT_EQ(seen[1], 3600000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the tick count did not jump";
}

}  // namespace

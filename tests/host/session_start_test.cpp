// Granting sessions: the handle's layout and counter, the records of a grant, refusals of bad
// arguments, and the session mutex as the library obtains and waits for it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "exports/exports.h"
#include "session/session.h"
#include "shared/shared_state.h"
#include "test_support.h"

using testing_support::AttachedLibrary;
using testing_support::TempRoot;

namespace {

constexpr char kSessionMutexName[] = "IL8703NQLXOIbpibtoWygbu";
constexpr std::int32_t kKeep = -1;

// A process that takes the session mutex and holds it until it is killed.
pid_t StartMutexHolder() {
  int ready[2];
  if (::pipe(ready) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, kSessionMutexName);
    if (mutex == nullptr || WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) ::_exit(1);
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  char c = 0;
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  return pid;
}

void KillProcess(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

int NiceOf(pid_t thread) {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
}

}  // namespace

// Handles carry port, type and the one shared counter, which wraps from 4093 to 1; arguments
// count by their low 16 bits. Refusals leave the table as it was and touch no mutex.
TEST(SessionStart, HandlesAndRefusals) {
  TempRoot root;
  AttachedLibrary self;
  struct Row {
    const char* label;
    std::int32_t counterBefore;
    std::int32_t port;
    std::int32_t type;
    std::int32_t handle;
    std::int32_t counterAfter;
  };
  const Row rows[] = {
      {"port 16", kKeep, 16, 0, 0, 1},
      {"port -1", kKeep, -1, 0, 0, 1},
      {"type 16", kKeep, 0, 16, 0, 1},
      {"type -1", kKeep, 0, -1, 0, 1},
      {"port 16 in the low half", kKeep, 0x10010, 0, 0, 1},
      {"first grant", kKeep, 2, 0, 0x102, 2},
      {"second grant", kKeep, 3, 5, 0x253, 3},
      {"counter at 4093", 4093, 0, 0, 0xFFD00, 4094},
      {"after 4093", kKeep, 1, 0, 0x101, 2},
      {"counter past the limit", 5000, 4, 15, 0x1F4, 2},
      {"16-bit arguments", kKeep, 0x10005, 0x20001, 0x215, 3},
  };
  bool granted = false;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    if (row.counterBefore != kKeep) shared.SessionTable.sessionCounter = row.counterBefore;
    SessionTableRecord before;
    std::memcpy(&before, &shared.SessionTable, sizeof before);
    const std::int32_t handle = ZNExtendedStartSession(row.port, row.type, nullptr);
    EXPECT_EQ(handle, row.handle);
    EXPECT_EQ(shared.SessionTable.sessionCounter, row.counterAfter);
    if (row.handle == 0) {
      EXPECT_EQ(std::memcmp(&before, &shared.SessionTable, sizeof before), 0);
      if (!granted) {
        EXPECT_EQ(sessionMutexCreated, 0);
        EXPECT_FALSE(std::filesystem::exists(root.File(std::string("objects/") + kSessionMutexName)));
      }
    } else {
      granted = true;
      EXPECT_EQ(shared.SessionTable.sessionHandle[handle & 0x0F], handle);
    }
  }
}

// What a grant records: the flags word as given, an expiry 35 s on unless the session is
// permanent, a keep-alive 1 s on, no contention.
TEST(SessionStart, GrantRecordsTheSession) {
  TempRoot root;
  AttachedLibrary self;
  struct Row {
    int port;
    bool nullFlags;
    std::int32_t flags;
    bool permanent;
  };
  const Row rows[] = {{0, true, 0, false},  {1, false, 0, false}, {2, false, 1, true},
                      {3, false, 2, false}, {4, false, 0x7FFF0003, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.port);
    shared.SessionTable.contended[row.port] = 1;
    std::int32_t flags = row.flags;
    const DWORD earliest = GetTickCount();
    const std::int32_t handle =
        ZNExtendedStartSession(row.port, 0, row.nullFlags ? nullptr : &flags);
    const DWORD latest = GetTickCount();
    ASSERT_NE(handle, 0);
    const SessionTableRecord& table = shared.SessionTable;
    EXPECT_EQ(table.sessionFlags[row.port], row.flags);
    EXPECT_EQ(table.contended[row.port], 0);
    if (row.permanent) {
      EXPECT_EQ(table.sessionExpiry[row.port], 0u);
    } else {
      EXPECT_GE(table.sessionExpiry[row.port], earliest + 35000);
      EXPECT_LE(table.sessionExpiry[row.port], latest + 35000);
    }
    EXPECT_GE(table.keepAlive[row.port], earliest + 1000);
    EXPECT_LE(table.keepAlive[row.port], latest + 1000);
    EXPECT_EQ(ZNValidSession(handle), 1);
    EXPECT_EQ(ZNValidSession(handle + 0x100), 0) << "another counter is another session";
  }
}

// While another process holds the mutex, a start waits 5 s for it and gives 0, with the thread
// raised above normal for the wait and back at its own priority afterwards.
TEST(SessionStart, MutexNotAcquiredWithinFiveSeconds) {
  TempRoot root;
  AttachedLibrary self;
  const pid_t holder = StartMutexHolder();
  std::atomic<pid_t> thread{0};
  std::atomic<bool> done{false};
  std::int32_t handle = -1;
  int priorityAfter = 99;
  long elapsed = 0;
  int niceBefore = 0;
  std::thread caller([&] {
    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL));
    niceBefore = NiceOf(static_cast<pid_t>(::syscall(SYS_gettid)));
    thread = static_cast<pid_t>(::syscall(SYS_gettid));
    const auto start = std::chrono::steady_clock::now();
    handle = ZNExtendedStartSession(6, 0, nullptr);
    elapsed = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count());
    priorityAfter = GetThreadPriority(GetCurrentThread());
    done = true;
  });
  ASSERT_TRUE(testing_support::Eventually([&] { return thread.load() != 0; }));
  if (::geteuid() == 0) {
    EXPECT_TRUE(testing_support::Eventually(
        [&] { return done || NiceOf(thread) == niceBefore - 10; }, std::chrono::seconds(4)))
        << "above normal is five steps above normal, ten above below normal";
    EXPECT_FALSE(done.load());
  }
  caller.join();
  KillProcess(holder);
  EXPECT_EQ(handle, 0);
  EXPECT_GE(elapsed, 5000);
  EXPECT_LT(elapsed, 20000);
  EXPECT_EQ(priorityAfter, THREAD_PRIORITY_BELOW_NORMAL);
  EXPECT_EQ(shared.SessionTable.sessionHandle[6], -1);
  EXPECT_EQ(shared.SessionTable.contended[6], 0);
}

// A process that died holding the mutex leaves it abandoned: the next start still gets its
// session and leaves the mutex free.
TEST(SessionStart, HolderKilledWhileOwningTheMutex) {
  TempRoot root;
  AttachedLibrary self;
  KillProcess(StartMutexHolder());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ZNExtendedStartSession(2, 0, nullptr), 0x102);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  int result = -1;
  std::thread([&] {
    HANDLE mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, kSessionMutexName);
    result = static_cast<int>(WaitForSingleObject(mutex, 0));
    ReleaseMutex(mutex);
    CloseHandle(mutex);
  }).join();
  EXPECT_EQ(result, static_cast<int>(WAIT_OBJECT_0)) << "released, and no longer abandoned";
  EXPECT_EQ(ZNExtendedStartSession(3, 0, nullptr), 0x203);
}

// The mutex that one account created is used by another, which may only wait for it and release
// it: the library asks for no more than that.
TEST(SessionStart, AnotherAccountUsesTheSessionMutex) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to act as another account";
  TempRoot root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  {
    AttachedLibrary self;
    ASSERT_EQ(ZNExtendedStartSession(1, 0, nullptr), 0x101);
  }
  const pid_t other = ::fork();
  if (other == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(9);
    // A process of its own: no handle of the mutex yet.
    sessionMutex = nullptr;
    sessionMutexCreated = 0;
    if (!ObtainSessionMutex()) ::_exit(1);
    if (!AcquireSessionMutex()) ::_exit(2);
    ReleaseSessionMutex();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(other, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The host layer's named mutex, security descriptors and thread priorities, with real processes
// (forked from the test) wherever a behaviour crosses processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "win32.h"

using testing_support::TempRoot;

namespace {

constexpr char kName[] = "VestralTestMutex";

// A child process running body; it can tell the parent "ready" through a pipe and wait for the
// parent's go-ahead.
class Child {
 public:
  explicit Child(const std::function<int(Child&)>& body) {
    if (::pipe(toParent_) != 0 || ::pipe(toChild_) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(toParent_[0]);
      ::close(toChild_[1]);
      ::_exit(body(*this));
    }
    ::close(toParent_[1]);
    ::close(toChild_[0]);
  }
  ~Child() {
    if (pid_ > 0) Kill();
  }
  // In the child.
  void Ready() { (void)!::write(toParent_[1], "r", 1); }
  void AwaitGo() {
    char c;
    (void)!::read(toChild_[0], &c, 1);
  }
  // In the parent.
  bool AwaitReady() {
    char c;
    return ::read(toParent_[0], &c, 1) == 1;
  }
  void Go() { (void)!::write(toChild_[1], "g", 1); }
  int Join() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Kill() {
    ::kill(pid_, SIGKILL);
    Join();
  }

 private:
  pid_t pid_ = -1;
  int toParent_[2] = {-1, -1};
  int toChild_[2] = {-1, -1};
};

long MsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count());
}

// The result of a wait on another thread of this process, which never owns what this one does.
DWORD WaitOnOtherThread(HANDLE mutex, DWORD ms, bool release = true) {
  DWORD result = WAIT_FAILED;
  std::thread([&] {
    result = WaitForSingleObject(mutex, ms);
    if (release && (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED)) ReleaseMutex(mutex);
  }).join();
  return result;
}

}  // namespace

// An owner that dies holding the mutex leaves it to the next waiter as abandoned; that waiter
// owns it (recursively, as a Win32 mutex), and only the owner may release it.
TEST(HostMutex, AbandonedByADeadOwnerThenRecursiveForTheNewOwner) {
  TempRoot root;
  Child holder([](Child& self) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, kName);
    if (mutex == nullptr || WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0) return 1;
    self.Ready();
    ::pause();
    return 0;
  });
  ASSERT_TRUE(holder.AwaitReady());
  HANDLE mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, kName);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  holder.Kill();

  EXPECT_EQ(WaitForSingleObject(mutex, 1000), static_cast<DWORD>(WAIT_ABANDONED));
  EXPECT_EQ(WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "recursive";
  EXPECT_EQ(WaitOnOtherThread(mutex, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  DWORD otherRelease = 0;
  std::thread([&] {
    otherRelease = ReleaseMutex(mutex) ? 0 : GetLastError();
  }).join();
  EXPECT_EQ(otherRelease, static_cast<DWORD>(ERROR_NOT_OWNER));

  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(WaitOnOtherThread(mutex, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "still held once";
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
  EXPECT_EQ(WaitOnOtherThread(mutex, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_TRUE(CloseHandle(mutex));
}

// A wait times out no sooner than asked while another process holds the mutex, and ends as soon
// as that process releases it.
TEST(HostMutex, TimedWaitAgainstAnotherProcess) {
  TempRoot root;
  Child holder([](Child& self) {
    HANDLE mutex = CreateMutexA(nullptr, TRUE, kName);
    if (mutex == nullptr) return 1;
    self.Ready();
    self.AwaitGo();
    return ReleaseMutex(mutex) ? 0 : 2;
  });
  ASSERT_TRUE(holder.AwaitReady());
  HANDLE mutex = CreateMutexA(nullptr, TRUE, kName);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(mutex, 300), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the initial ownership asked of an existing mutex is ignored";
  const long waited = MsSince(start);
  EXPECT_GE(waited, 300);
  EXPECT_LT(waited, 5000);

  DWORD result = WAIT_FAILED;
  long took = 0;
  std::atomic<pid_t> waiting{0};
  std::thread waiter([&] {
    const auto began = std::chrono::steady_clock::now();
    waiting = testing_support::ThreadId();
    result = WaitForSingleObject(mutex, 20000);
    took = MsSince(began);
    if (result == WAIT_OBJECT_0) ReleaseMutex(mutex);
  });
  // The release comes while the wait is under way, not before it began.
  ASSERT_TRUE(testing_support::Eventually([&] { return waiting.load() != 0; }));
  EXPECT_GE(testing_support::WaitUntilBlocked(waiting), 0);
  holder.Go();
  waiter.join();
  EXPECT_EQ(result, static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_LT(took, 10000);
  EXPECT_EQ(holder.Join(), 0);
}

// Processes that create the same mutex at the same moment get one mutex, and it excludes them
// from each other: unguarded read-modify-write steps under it lose no update.
TEST(HostMutex, SimultaneousCreatorsShareOneMutex) {
  TempRoot root;
  constexpr int kProcesses = 8;
  constexpr int kRounds = 200;
  auto* counter = static_cast<volatile long*>(
      ::mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(counter, MAP_FAILED);
  *counter = 0;
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < kProcesses; ++i) {
    children.push_back(std::make_unique<Child>([counter](Child& self) {
      self.AwaitGo();
      HANDLE mutex = CreateMutexA(nullptr, FALSE, kName);
      if (mutex == nullptr) return 1;
      for (int round = 0; round < kRounds; ++round) {
        if (WaitForSingleObject(mutex, 20000) != WAIT_OBJECT_0) return 2;
        const long seen = *counter;
        if (round % 16 == 0) sched_yield();
        *counter = seen + 1;
        if (!ReleaseMutex(mutex)) return 3;
      }
      return 0;
    }));
  }
  for (auto& child : children) child->Go();
  for (auto& child : children) EXPECT_EQ(child->Join(), 0);
  EXPECT_EQ(*counter, kProcesses * kRounds);
  ::munmap(const_cast<long*>(counter), sizeof(long));
}

TEST(HostMutex, OpenAndCreateResults) {
  TempRoot root;
  EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, kName), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  HANDLE first = CreateMutexA(nullptr, FALSE, kName);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  HANDLE second = CreateMutexA(nullptr, FALSE, kName);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  HANDLE other = CreateMutexA(nullptr, FALSE, "VestralTestMutex/other\\name");
  ASSERT_NE(other, nullptr) << "any character may stand in a name";

  // One mutex behind both handles; a different name is a different mutex.
  ASSERT_EQ(WaitForSingleObject(first, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(WaitOnOtherThread(second, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitOnOtherThread(other, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_TRUE(ReleaseMutex(second)) << "the owner releases through either handle";

  // A handle opened without a right cannot use it.
  HANDLE waitOnly = OpenMutexA(SYNCHRONIZE, FALSE, kName);
  ASSERT_NE(waitOnly, nullptr);
  ASSERT_EQ(WaitForSingleObject(waitOnly, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_FALSE(ReleaseMutex(waitOnly));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(ReleaseMutex(first));
  HANDLE releaseOnly = OpenMutexA(MUTEX_MODIFY_STATE, FALSE, kName);
  ASSERT_NE(releaseOnly, nullptr);
  EXPECT_EQ(WaitForSingleObject(releaseOnly, 0), static_cast<DWORD>(WAIT_FAILED));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  for (HANDLE h : {first, second, other, waitOnly, releaseOnly}) EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(ReleaseMutex(first));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// The access list decides the object file's permissions and what other accounts may do with the
// mutex: a list that lets everyone synchronise and release lets them do just that.
TEST(HostMutex, AccessOfOtherAccountsFollowsTheAccessList) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to act as another account";
  TempRoot root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  enum class Descriptor { None, NullList, EveryoneSynchronise, Private };
  struct Case {
    const char* label;
    Descriptor descriptor;
    mode_t fileMode;
    bool othersMayWaitAndRelease;
    bool othersMayHaveAll;
  };
  const Case cases[] = {
      {"no descriptor", Descriptor::None, 0600, false, false},
      {"null access list", Descriptor::NullList, 0666, true, true},
      {"everyone synchronises", Descriptor::EveryoneSynchronise, 0666, true, false},
      {"administrators only", Descriptor::Private, 0600, false, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = std::string(kName) + std::to_string(index++);
    SECURITY_ATTRIBUTES attributes = {sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    SECURITY_DESCRIPTOR plain = {};
    PSECURITY_DESCRIPTOR converted = nullptr;
    switch (c.descriptor) {
      case Descriptor::None:
        break;
      case Descriptor::NullList:
        ASSERT_TRUE(InitializeSecurityDescriptor(&plain, SECURITY_DESCRIPTOR_REVISION));
        ASSERT_TRUE(SetSecurityDescriptorDacl(&plain, TRUE, nullptr, FALSE));
        attributes.lpSecurityDescriptor = &plain;
        break;
      case Descriptor::EveryoneSynchronise:
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
            "D:(A;;0x00100001;;;WD)(A;;GA;;;SY)(A;;GA;;;BA)", SDDL_REVISION_1, &converted, nullptr));
        attributes.lpSecurityDescriptor = converted;
        break;
      case Descriptor::Private:
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
            "D:P(A;;GA;;;SY)(A;;GA;;;BA)", SDDL_REVISION_1, &converted, nullptr));
        attributes.lpSecurityDescriptor = converted;
        break;
    }
    HANDLE mutex = CreateMutexA(c.descriptor == Descriptor::None ? nullptr : &attributes, FALSE,
                                name.c_str());
    if (converted != nullptr) LocalFree(converted);
    ASSERT_NE(mutex, nullptr);
    struct stat info = {};
    ASSERT_EQ(::stat(root.File("objects/" + name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.fileMode);

    // 1: opened for wait and release and used; 2: opened with every right.
    Child other([&](Child&) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 9;
      int result = 0;
      HANDLE limited = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
      if (limited != nullptr && WaitForSingleObject(limited, 1000) == WAIT_OBJECT_0 &&
          ReleaseMutex(limited)) {
        result |= 1;
      }
      if (OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name.c_str()) != nullptr) result |= 2;
      if (CreateMutexA(nullptr, FALSE, name.c_str()) != nullptr) result |= 4;
      return result;
    });
    const int seen = other.Join();
    ASSERT_NE(seen, 9);
    EXPECT_EQ((seen & 1) != 0, c.othersMayWaitAndRelease);
    EXPECT_EQ((seen & 2) != 0, c.othersMayHaveAll);
    EXPECT_EQ((seen & 4) != 0, c.othersMayHaveAll) << "creating an existing one asks for all";
    CloseHandle(mutex);
  }
}

TEST(HostSecurity, DescriptorCalls) {
  PSECURITY_DESCRIPTOR converted = nullptr;
  for (const char* bad : {"D:(A;;0x00100001;;WD)", "D:(X;;GA;;;WD)", "D:(A;;QQ;;;WD)", "Z:",
                          "D:(A;;GA;;;WD"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorA(bad, SDDL_REVISION_1,
                                                                      &converted, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  ULONG size = 0;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("O:BAD:(A;;GA;;;WD)", SDDL_REVISION_1,
                                                                   &converted, &size));
  EXPECT_GE(size, sizeof(SECURITY_DESCRIPTOR));
  LocalFree(converted);
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:", 2, &converted, nullptr));

  SECURITY_DESCRIPTOR descriptor;
  EXPECT_FALSE(InitializeSecurityDescriptor(&descriptor, 2));
  EXPECT_FALSE(SetSecurityDescriptorDacl(nullptr, TRUE, nullptr, FALSE));
}

// The value read back is the value set, per thread; the host follows it with the thread's nice
// value where it may (the superuser may always return to the base).
TEST(HostThreadPriority, ReadBackAsSetPerThread) {
  HANDLE self = GetCurrentThread();
  EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_NORMAL);
  for (int priority : {THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_HIGHEST,
                       -15, 15, THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL}) {
    SCOPED_TRACE(priority);
    EXPECT_TRUE(SetThreadPriority(self, priority));
    EXPECT_EQ(GetThreadPriority(self), priority);
  }
  ASSERT_TRUE(SetThreadPriority(self, THREAD_PRIORITY_LOWEST));
  for (int bad : {3, -3, 16, THREAD_PRIORITY_ERROR_RETURN}) {
    EXPECT_FALSE(SetThreadPriority(self, bad));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_LOWEST);
  int otherThread = 99;
  std::thread([&] { otherThread = GetThreadPriority(GetCurrentThread()); }).join();
  EXPECT_EQ(otherThread, THREAD_PRIORITY_NORMAL);
  EXPECT_EQ(GetThreadPriority(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(5))),
            THREAD_PRIORITY_ERROR_RETURN);

  if (::geteuid() == 0) {
    const id_t tid = static_cast<id_t>(::syscall(SYS_gettid));
    EXPECT_GT(::getpriority(PRIO_PROCESS, tid), 0) << "lowest runs at a higher nice value";
    ASSERT_TRUE(SetThreadPriority(self, THREAD_PRIORITY_NORMAL));
    EXPECT_EQ(::getpriority(PRIO_PROCESS, tid), 0) << "and comes back to its base";
  }
  SetThreadPriority(self, THREAD_PRIORITY_NORMAL);
}

// Without privileges a raise may be refused by the kernel and a lowering might not be undone:
// the calls still succeed and read back as set, and the thread ends up at its base again.
TEST(HostThreadPriority, UnprivilegedAccountKeepsItsBase) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to act as another account";
  Child other([](Child&) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 9;
    const id_t tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int base = ::getpriority(PRIO_PROCESS, tid);
    HANDLE self = GetCurrentThread();
    for (int priority : {THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_NORMAL}) {
      if (!SetThreadPriority(self, priority) || GetThreadPriority(self) != priority) return 1;
    }
    return ::getpriority(PRIO_PROCESS, tid) == base ? 0 : 2;
  });
  EXPECT_EQ(other.Join(), 0);
}

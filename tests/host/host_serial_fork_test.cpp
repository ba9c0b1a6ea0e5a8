// A process that forks while one of its transfers is carried out by a thread of the host layer:
// the child has none of that thread, so its exit (the library's unload) and its calls must not
// wait for it, and the parent's transfer goes on untouched.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/win32_host.h"
#include "overlapped_port.h"
#include "scripted_peer.h"
#include "test_support.h"

using testing_support::Eventually;
using testing_support::ScriptedPeer;
using testing_support::TempRoot;
using Bytes = std::vector<std::uint8_t>;

namespace {

bool forkedChild = false;

}  // namespace

// LeakSanitizer's question at exit. A forked child has only the thread that forked: memory that
// the parent's other threads (the peer's) reach looks leaked to it, so the child is not asked.
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {
  return forkedChild ? 1 : 0;
}

namespace {

DWORD InQueue(HANDLE port) {
  DWORD errors = 0;
  COMSTAT status = {};
  EXPECT_TRUE(ClearCommError(port, &errors, &status));
  return status.cbInQue;
}

// The processor time thread `thread` of this process uses while `wall` passes (ms).
long CpuMsOver(pid_t thread, std::chrono::milliseconds wall) {
  const auto used = [thread] {
    std::ifstream statFile("/proc/self/task/" + std::to_string(thread) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(statFile)),
                           std::istreambuf_iterator<char>());
    // utime and stime: the 12th and 13th fields after the name, which ends with the last ')'.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 11; ++i) fields >> field;
    long user = 0;
    long system = 0;
    fields >> user >> system;
    return (user + system) * 1000 / ::sysconf(_SC_CLK_TCK);
  };
  const long before = used();
  std::this_thread::sleep_for(wall);
  return used() - before;
}

// What the child does with the parent's port and read before it exits; its exit status says
// which of its checks failed (0: none).
enum class ChildDoes { Exits, WaitsForTheParentsRead, ClosesThePort };

int RunChild(ChildDoes does, testing_support::OverlappedPort& port) {
  if (does == ChildDoes::WaitsForTheParentsRead) {
    // The read is the parent's: in the child it has ended, aborted, as a transfer of a thread
    // that has gone.
    if (WaitForSingleObject(port.read.hEvent, INFINITE) != WAIT_OBJECT_0) return 10;
    DWORD got = 99;
    if (GetOverlappedResult(port.handle, &port.read, &got, TRUE)) return 11;
    if (GetLastError() != ERROR_OPERATION_ABORTED) return 12;
  }
  if (does == ChildDoes::ClosesThePort && !CloseHandle(port.handle)) return 20;
  return 0;
}

// Forks while the thread carries the read on (bytes coming all the while), and waits for the
// child to end: it takes milliseconds; the bound is for a loaded machine. A child that does
// not end is killed.
void ForkAndAwaitChild(ChildDoes does, testing_support::OverlappedPort& port, ScriptedPeer& peer,
                       std::size_t& sent) {
  std::atomic<bool> chatter{true};
  std::thread sender([&] {
    while (chatter.load()) {
      peer.Send({static_cast<std::uint8_t>(sent++)});
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    forkedChild = true;
    std::exit(RunChild(does, port));  // exit, not _exit: the unload runs
  }
  chatter.store(false);
  sender.join();
  ASSERT_GT(child, 0);
  int status = -1;
  const bool ended = Eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                std::chrono::seconds(20));
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the child hung";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(HostSerialFork, AChildEndsWithoutTheThreadsOfItsParentAndLeavesTheirTransfersAlone) {
  TempRoot root;
  ScriptedPeer peer(root, 3);
  testing_support::OverlappedPort port(3);
  COMMTIMEOUTS none = {0, 0, 0, 0, 0};  // the read waits for all its bytes
  ASSERT_TRUE(SetCommTimeouts(port.handle, &none));
  constexpr DWORD kLength = 60000;
  Bytes buffer(kLength);
  port.StartRead(buffer.data(), kLength);
  // Asked after and not waited for: a thread of the host layer carries the read on. It has
  // it once the first bytes have left the input queue.
  DWORD got = 0;
  ASSERT_FALSE(GetOverlappedResult(port.handle, &port.read, &got, FALSE));
  std::size_t sent = 0;
  peer.Send({static_cast<std::uint8_t>(sent++)});
  ASSERT_TRUE(Eventually([&] { return InQueue(port.handle) == 0; }));

  const struct {
    ChildDoes does;
    const char* what;
  } children[] = {{ChildDoes::Exits, "exits"},
                  {ChildDoes::WaitsForTheParentsRead, "waits for the parent's read"},
                  {ChildDoes::ClosesThePort, "closes the port"}};
  for (const auto& child : children) {
    SCOPED_TRACE(child.what);
    ForkAndAwaitChild(child.does, port, peer, sent);
  }

  // A thread of the parent waits for the read, and carries it on, when a child is made: the
  // child's end of its copy of the read must not reach that wait through the descriptor they
  // share (the wait would find it readable for ever, and spin instead of sleeping).
  std::atomic<pid_t> waiter{0};
  std::thread waiting([&] {
    waiter = testing_support::ThreadId();
    EXPECT_EQ(WaitForSingleObject(port.read.hEvent, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
  });
  ASSERT_TRUE(Eventually([&] { return waiter.load() != 0; }));
  ASSERT_GE(testing_support::WaitUntilBlocked(waiter), 0);
  {
    SCOPED_TRACE("exits while a thread of the parent waits");
    ForkAndAwaitChild(ChildDoes::Exits, port, peer, sent);
  }
  EXPECT_LT(CpuMsOver(waiter, std::chrono::seconds(1)), 100) << "the parent's wait spins";

  // The parent's read took every byte the device sent, in order, and ends with the last.
  ASSERT_LT(sent, kLength);
  Bytes rest;
  for (std::size_t i = sent; i < kLength; ++i) rest.push_back(static_cast<std::uint8_t>(i));
  peer.Send(rest);
  waiting.join();
  ASSERT_TRUE(port.Finish(port.read, got));
  ASSERT_EQ(got, kLength);
  for (DWORD i = 0; i < kLength; ++i) ASSERT_EQ(buffer[i], static_cast<std::uint8_t>(i)) << i;

  // Nothing pending now, and the thread that carried the read waits for the next: a child
  // does not wait for it either.
  SCOPED_TRACE("the threads idle");
  ForkAndAwaitChild(ChildDoes::Exits, port, peer, sent);
}

}  // namespace

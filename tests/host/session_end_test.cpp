// Ending sessions, and many processes competing for one port.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "exports/exports.h"
#include "shared/shared_state.h"
#include "test_support.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawn below, so the
// contenders run with this process's environment.
extern char** environ;

using testing_support::Agent;
using testing_support::AttachedLibrary;
using testing_support::SharedView;
using testing_support::TempRoot;

namespace {

// Returns the session handle, or 0 when the port is refused. The middle argument, the type, is
// fixed at 0 here.
long Start(Agent& agent, int port, int flags = 0) {
  return agent.Call("ZNExtendedStartSession " + std::to_string(port) + " 0 " + std::to_string(flags));
}

long End(Agent& agent, long handle) { return agent.Call("ZNEndSession " + std::to_string(handle)); }

}  // namespace

// The owner's end frees the port; any handle of a free port ends with 1; a handle whose port
// belongs to another session changes nothing.
TEST(SessionEnd, FreeOwnedAndOtherOwnersPort) {
  TempRoot root;
  Agent owner;
  Agent other;
  SharedView view(root);
  // The low four bits of a handle are its port, so 0x105 names port 5. No session has been started
  // yet, and ending a free port's handle still gives 1.
  EXPECT_EQ(End(other, 0x105), 1) << "free port";
  EXPECT_EQ(view->SessionTable.sessionHandle[5], -1);

  const long handle = Start(owner, 5);
  ASSERT_EQ(handle, 0x105);
  // Same port as 0x105 but a different session number, so it does not match the handle stored for
  // port 5 and is refused with 0.
  EXPECT_EQ(End(other, 0x205), 0) << "another session owns port 5";
  EXPECT_EQ(End(owner, 0x106), 1) << "port 6 is free";
  // Neither the refused end nor the one for port 6 may disturb the session that is running.
  EXPECT_EQ(view->SessionTable.sessionHandle[5], handle);
  EXPECT_EQ(owner.Call("ZNValidSession " + std::to_string(handle)), 1);

  EXPECT_EQ(End(owner, handle), 1);
  EXPECT_EQ(view->SessionTable.sessionHandle[5], -1);
  EXPECT_EQ(owner.Call("ZNValidSession " + std::to_string(handle)), 0);
  EXPECT_EQ(End(owner, handle), 1) << "ending twice finds the port free";
  EXPECT_NE(Start(other, 5), 0);
}

// Ending a session that somebody was refused clears the contention and pauses 25 ms, at the
// lowest priority, for the refused caller; the thread's priority is its own again afterwards.
TEST(SessionEnd, ContendedEndYieldsToTheRefusedCaller) {
  TempRoot root;
  AttachedLibrary self;
  Agent other;
  const std::int32_t handle = ZNExtendedStartSession(7, 0, nullptr);
  ASSERT_NE(handle, 0);
  EXPECT_EQ(Start(other, 7), 0);
  EXPECT_EQ(shared.SessionTable.contended[7], 1);
  ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(ZNEndSession(handle), 1);
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, std::chrono::milliseconds(25));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_HIGHEST);
  EXPECT_EQ(shared.SessionTable.contended[7], 0);
  EXPECT_EQ(shared.SessionTable.sessionHandle[7], -1);

  // No pause without contention: an end takes no 25 ms then. A busy machine can hold up any
  // one call that long, but not each of ten in a row.
  auto quickest = std::chrono::steady_clock::duration::max();
  for (int attempt = 0; attempt < 10 && quickest >= std::chrono::milliseconds(25); ++attempt) {
    const std::int32_t again = ZNExtendedStartSession(7, 0, nullptr);
    ASSERT_NE(again, 0);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(ZNEndSession(again), 1);
    quickest = std::min(quickest, std::chrono::steady_clock::now() - began);
  }
  EXPECT_LT(quickest, std::chrono::milliseconds(25)) << "a pause without contention";
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
}

// Processes that all start, validate and end sessions on one port at once: at no moment do two
// hold it, every grant is valid while held and ends with 1, and the port is free at the end.
TEST(SessionEnd, ManyProcessesCompeteForOnePort) {
  TempRoot root;
  constexpr int kProcesses = 8;
  constexpr int kAttempts = 40;
  struct Contender {
    pid_t pid = -1;
    int input = -1;
    FILE* output = nullptr;
  };
  Agent keeper;  // keeps the shared section alive between the contenders
  std::vector<Contender> contenders(kProcesses);
  const std::string program = testing_support::BuildPath("tests/session_contender");
  const std::string library = testing_support::BuildPath("libvestral.so");
  const std::string port = "9";
  const std::string attempts = std::to_string(kAttempts);
  for (Contender& c : contenders) {
    int in[2];
    int out[2];
    // Close-on-exec keeps these ends out of contenders spawned later. One that inherited an
    // earlier contender's output would hold back its end of file. The copies made by adddup2 on
    // descriptors 0 and 1 do not have the flag and stay open in the child.
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The const_casts only satisfy the parameter type; posix_spawn does not change the strings.
    // The list must end with a null pointer.
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(library.c_str()),
                               const_cast<char*>(port.c_str()), const_cast<char*>(attempts.c_str()),
                               nullptr};
    ASSERT_EQ(::posix_spawn(&c.pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    c.input = in[1];
    c.output = ::fdopen(out[0], "r");
  }
  char line[256];
  // Waits until all contenders are ready before any is told to go, so that their attempts overlap
  // instead of following the order of spawning.
  for (Contender& c : contenders) {
    ASSERT_NE(std::fgets(line, sizeof line, c.output), nullptr);
    ASSERT_EQ(std::string(line), "ready\n");
  }
  for (Contender& c : contenders) {
    EXPECT_EQ(::write(c.input, "go\n", 3), 3);
  }

  struct Hold {
    long long first;
    long long last;
    int process;
  };
  std::vector<Hold> holds;
  int totalAttempts = 0;
  for (int i = 0; i < kProcesses; ++i) {
    Contender& c = contenders[i];
    bool done = false;
    // Reads up to end of file, which can arrive because this process closed its own copy of the
    // write end after the spawn.
    while (std::fgets(line, sizeof line, c.output) != nullptr) {
      std::istringstream words(line);
      std::string kind;
      words >> kind;
      if (kind == "grant") {
        Hold hold = {0, 0, i};
        long handle = 0;
        int valid = 0;
        int ended = 0;
        // For example, "grant 100 250 265 1 1" is a hold from 100 to 250 with handle 265, which is
        // 0x109 and so port 9, found valid and ended with 1.
        words >> hold.first >> hold.last >> handle >> valid >> ended;
        EXPECT_EQ(handle & 0x0F, 9);
        EXPECT_EQ(valid, 1) << "a held session stays valid";
        EXPECT_EQ(ended, 1) << "every grant ends";
        holds.push_back(hold);
      } else if (kind == "done") {
        int grants = 0;
        int refusals = 0;
        words >> grants >> refusals;
        totalAttempts += grants + refusals;
        done = true;
      }
    }
    // Stays false if a contender stopped before its closing line, in which case its counts are
    // missing from the total as well.
    EXPECT_TRUE(done);
    std::fclose(c.output);
    ::close(c.input);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Each attempt is either a grant or a refusal, so the sum must be 8 * 40 = 320.
  EXPECT_EQ(totalAttempts, kProcesses * kAttempts);
  // A floor of 40 grants keeps the overlap check below from passing merely because there were few
  // holds to compare.
  EXPECT_GE(holds.size(), static_cast<std::size_t>(kAttempts)) << "the port changed hands";
  std::sort(holds.begin(), holds.end(), [](const Hold& a, const Hold& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < holds.size(); ++i) {
    // With holds sorted by start, comparing neighbours is enough: if each ends before the next
    // begins, no two overlap. Equal times count as overlap, so 100 to 250 followed by a start at
    // 250 fails and one at 251 passes.
    EXPECT_LT(holds[i - 1].last, holds[i].first)
        << "processes " << holds[i - 1].process << " and " << holds[i].process << " held port 9 at once";
  }
  // The keeper is still running, so the -1 was left by the contenders' last end and does not come
  // from a newly created section.
  SharedView view(root);
  EXPECT_EQ(view->SessionTable.sessionHandle[9], -1);
}

// What the host tests share: a system root of their own, caller processes that load the real
// library, and a view of the shared section as the processes see it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "shared/shared_state.h"

namespace testing_support {

// Where the build put libvestral.so and the test programs.
std::string BuildPath(const std::string& name);

// A fresh system root for one test, set as VESTRAL_ROOT for this process and its children;
// removed with everything in it at the end.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& relative) const { return path_ + "/" + relative; }
  // Writes registry.reg with the library's log key holding these string values.
  void SetLogValues(const std::map<std::string, std::string>& values) const;
  void WriteFile(const std::string& relative, const std::string& content) const;
  std::string ReadFile(const std::string& relative) const;

 private:
  std::string path_;
};

// A caller process (tests/host/programs/vestral_agent) that has loaded libvestral.so.
// `program` runs a copy of the agent from elsewhere (its folder is the application's folder).
class Agent {
 public:
  explicit Agent(bool load = true, const std::vector<std::string>& environment = {},
                 const std::string& program = "");
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Sends one command and returns its answer line ("ok ..." or "err ..."). An empty command
  // sends nothing and reads the next answer.
  std::string Send(const std::string& command);
  // Sends a command without waiting for its answer (read it later with Send("")).
  void SendNoWait(const std::string& command);
  // The answer of "call NAME ARGS" as a number (fails the test on anything else).
  long Call(const std::string& nameAndArguments);
  pid_t pid() const { return pid_; }
  // Ends the process normally (the library unloads) and waits for it.
  void Quit();
  // Waits for the process to end (after a "quit" sent with SendNoWait, say).
  void WaitForExit();
  // Kills it without any unload.
  void Kill();
  std::string StandardError();

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string errorPath_;
  std::string pending_;
};

// The shared section's backing file, mapped read-write as every attached process has it.
class SharedView {
 public:
  explicit SharedView(const TempRoot& root);
  ~SharedView();
  SharedView(const SharedView&) = delete;
  SharedView& operator=(const SharedView&) = delete;
  SharedRecords* operator->() const { return records_; }

 private:
  SharedRecords* records_ = nullptr;
};

// This test process attached to the library's shared state as a loading process would be
// (the statically linked library code, with its own attach and detach).
class AttachedLibrary {
 public:
  AttachedLibrary();
  ~AttachedLibrary();
  AttachedLibrary(const AttachedLibrary&) = delete;
  AttachedLibrary& operator=(const AttachedLibrary&) = delete;
};

// The calling thread's id, for another thread to watch it with WaitUntilBlocked.
pid_t ThreadId();

// Waits until thread `thread` of this process sleeps in a blocking call, having gone to sleep
// more than `sleepsBefore` times in all (-1: any sleep will do); returns how many times it has
// by then, or -1 when it did not within the limit. A thread that has said it is about to make
// the call it blocks in is then inside it: that is how a test knows that an event comes while
// the call waits, not before it began.
long WaitUntilBlocked(pid_t thread, long sleepsBefore = -1,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));

// Polls until the condition holds or the time runs out; returns whether it held.
template <class Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    struct timespec pause = {0, 2000000};
    nanosleep(&pause, nullptr);
  }
  return condition();
}

}  // namespace testing_support

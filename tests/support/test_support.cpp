#include "test_support.h"

#include "host/system/shared_section.h"
#include "shared/library_entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

extern char** environ;

namespace testing_support {

pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

long WaitUntilBlocked(pid_t thread, long sleepsBefore, std::chrono::milliseconds limit) {
  const std::string task = "/proc/self/task/" + std::to_string(thread);
  long sleeps = -1;
  const bool blocked = Eventually(
      [&] {
        // Its state is the field after the name, which ends with the last ')'.
        std::ifstream statFile(task + "/stat");
        const std::string stat((std::istreambuf_iterator<char>(statFile)),
                               std::istreambuf_iterator<char>());
        const std::size_t name = stat.rfind(')');
        if (name == std::string::npos || name + 2 >= stat.size() || stat[name + 2] != 'S') {
          return false;
        }
        std::ifstream status(task + "/status");
        for (std::string line; std::getline(status, line);) {
          if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
            sleeps = std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
          }
        }
        return sleeps > sleepsBefore;
      },
      limit);
  return blocked ? sleeps : -1;
}

namespace {
// A test that writes to an agent that has already gone sees the failure, not a SIGPIPE.
const bool kIgnoreBrokenPipes = [] {
  ::signal(SIGPIPE, SIG_IGN);
  // Nothing needs the value; initialising the constant is what runs this code. An ignored signal
  // stays ignored across exec, so spawned agents inherit the setting.
  return true;
}();
}  // namespace

std::string BuildPath(const std::string& name) { return std::string(VESTRAL_BUILD_DIR) + "/" + name; }

TempRoot::TempRoot() {
  std::string pattern = "/tmp/vestral-test-XXXXXX";
  // The call replaces the X characters in place, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
  ::setenv("VESTRAL_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot() {
  // Errors go into a code because a destructor must not throw.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void TempRoot::WriteFile(const std::string& relative, const std::string& content) const {
  const std::filesystem::path target = File(relative);
  // An entry such as devices/com5 needs its folder made first.
  std::filesystem::create_directories(target.parent_path());
  std::ofstream(target, std::ios::binary) << content;
}

std::string TempRoot::ReadFile(const std::string& relative) const {
  std::ifstream in(File(relative), std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void TempRoot::SetLogValues(const std::map<std::string, std::string>& values) const {
  std::string text =
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Korvane\\Dorvik ZARN]\n";
  for (const auto& [name, value] : values) {
    std::string escaped;
    for (char c : value) {
      // In the file's quoted strings a backslash escapes the next character, so C:\logs is written
      // as C:\\logs.
      if (c == '\\' || c == '"') escaped += '\\';
      escaped += c;
    }
    text += "\"" + name + "\"=\"" + escaped + "\"\n";
  }
  WriteFile("registry.reg", text);
}

Agent::Agent(bool load, const std::vector<std::string>& environment, const std::string& program) {
  int in[2];
  int out[2];
  // Close-on-exec keeps these ends out of agents spawned later, where a stray copy would hide the
  // end of a pipe. The copies made at 0 and 1 for the child do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
  char errorPattern[] = "/tmp/vestral-agent-stderr-XXXXXX";
  const int errorFd = ::mkstemp(errorPattern);
  errorPath_ = errorPattern;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errorFd, 2);

  std::vector<std::string> variables;
  for (char** e = environ; *e != nullptr; ++e) variables.emplace_back(*e);
  for (const std::string& extra : environment) variables.push_back(extra);
  std::vector<char*> envp;
  // Pointers are taken only once the list is complete, since growing the vector could move the
  // strings.
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);

  std::string agent = program.empty() ? BuildPath("tests/vestral_agent") : program;
  std::string library = BuildPath("libvestral.so");
  std::string noLoad = "--no-load";
  std::vector<char*> argv = {agent.data(), library.data()};
  if (!load) argv.push_back(noLoad.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&pid_, agent.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    std::abort();
  }
  // This process gives up the child's ends: with its own copy of the write end open, reading would
  // never report that the agent has ended.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(errorFd);
  toChild_ = in[1];
  fromChild_ = out[0];
  if (load) {
    std::string answer;
    // The first line answers the initial load.
    answer = Send("");
    EXPECT_EQ(answer.rfind("ok", 0), 0u) << answer;
  }
}

Agent::~Agent() {
  // An agent that was not ended with Quit or WaitForExit is killed here, so no process outlives
  // its test.
  if (pid_ > 0) Kill();
  ::unlink(errorPath_.c_str());
}

std::string Agent::Send(const std::string& command) {
  if (!command.empty()) {
    const std::string line = command + "\n";
    if (::write(toChild_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      ADD_FAILURE() << "agent gone before: " << command;
      return "err gone";
    }
  }
  // The limit covers the whole answer, however many reads it takes.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pending_.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd waitFor = {fromChild_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&waitFor, 1, static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << "no answer to: " << command;
      return "err timeout";
    }
    char chunk[4096];
    const ssize_t got = ::read(fromChild_, chunk, sizeof chunk);
    if (got <= 0) {
      ADD_FAILURE() << "agent ended while answering: " << command << "\n" << StandardError();
      return "err gone";
    }
    pending_.append(chunk, static_cast<std::size_t>(got));
  }
  // A read may bring more than one line: from "ok 1" and a newline followed by "ok", the first
  // line is returned and "ok" stays in pending_ for the next call.
  const std::size_t newline = pending_.find('\n');
  std::string answer = pending_.substr(0, newline);
  pending_.erase(0, newline + 1);
  return answer;
}

// The answer stays unread, so the next Send returns it first unless it is fetched with Send("").
void Agent::SendNoWait(const std::string& command) {
  const std::string line = command + "\n";
  if (::write(toChild_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    ADD_FAILURE() << "agent gone before: " << command;
  }
}

long Agent::Call(const std::string& nameAndArguments) {
  const std::string answer = Send("call " + nameAndArguments);
  if (answer.rfind("ok ", 0) != 0) {
    ADD_FAILURE() << "call " << nameAndArguments << ": " << answer;
    return -99999;
  }
  // The number starts after the three characters of "ok ", so "ok 12" gives 12.
  return std::strtol(answer.c_str() + 3, nullptr, 10);
}

void Agent::Quit() {
  if (pid_ <= 0) return;
  // The result of the write is ignored because an agent that has already gone shows in the exit
  // status checked next.
  const std::string line = "quit\n";
  (void)!::write(toChild_, line.data(), line.size());
  WaitForExit();
}

void Agent::WaitForExit() {
  if (pid_ <= 0) return;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Death by a signal fails the test just as a non-zero exit code does.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << StandardError();
  ::close(toChild_);
  ::close(fromChild_);
  // With pid_ cleared, later calls of Quit, WaitForExit or Kill return at once and close nothing
  // twice.
  pid_ = -1;
}

void Agent::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // The status is not checked, as a killed process cannot exit normally; the wait only reaps it.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  ::close(toChild_);
  ::close(fromChild_);
  pid_ = -1;
}

std::string Agent::StandardError() {
  std::ifstream in(errorPath_);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

AttachedLibrary::AttachedLibrary() {
  // The section is attached before the library's entry point runs, and the destructor undoes both
  // in reverse order.
  HostAttachSharedSection(&shared, sizeof shared);
  DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
}

AttachedLibrary::~AttachedLibrary() {
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
  HostDetachSharedSection();
}

SharedView::SharedView(const TempRoot& root) {
  // Nothing is created here: a process must have attached the section under this root before.
  const int fd = ::open(root.File("shared.bin").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "no shared section under " << root.path();
    std::abort();
  }
  // A shared mapping shows other processes' changes and passes on those made here; it stays valid
  // after the descriptor is closed.
  void* mapped = ::mmap(nullptr, sizeof(SharedRecords), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) std::abort();
  records_ = static_cast<SharedRecords*>(mapped);
}

SharedView::~SharedView() { ::munmap(records_, sizeof(SharedRecords)); }

}  // namespace testing_support

// vestral-sim as a user runs it: where it listens, a bus from the command line, its trace, and
// a clean stop on a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Runs the simulator as a child process whose standard streams are pipes, so the tests can check
// the lines it prints, the bytes it answers, the files it leaves and its exit status. WaitForLine
// consumes the output in order, so expected lines must be awaited in the order they are printed.
// Stop and Wait reap the child and mark it as waited for, after which its remaining output can
// still be read from the pipe. The destructor kills a child that no test has reaped, so one that
// hangs does not outlive its test.
class Program {
 public:
  explicit Program(const std::vector<std::string>& arguments) {
    int out[2];
    int in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // Errors share the pipe with normal output, so WaitForLine finds a message whichever stream
      // it was printed on.
      dup2(out[1], 2);
      close(out[0]);
      // If the child kept the write end of its own input, it would never see end of file there.
      close(in[1]);
      std::vector<char*> argv = {const_cast<char*>(VESTRAL_SIM_PROGRAM)};
      for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only if execv fails. _exit ends the forked copy at once, without running the test
      // process's exit handlers or going on with its tests.
      _exit(127);
    }
    // With the parent's copy of the write end closed, read returns 0 once the child has ended, and
    // WaitForLine can stop before its limit.
    close(out[1]);
    close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  ~Program() {
    // A reaped pid may already belong to another process, so it must not be signalled again.
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (in_ >= 0) close(in_);
  }
  void Send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Reads output until a line contains `text`; returns that line (empty on time-out).
  std::string WaitForLine(const std::string& text, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // Takes one whole line per turn and leaves an unfinished one in pending_ for the next read.
      // With "a\nb\nc" pending, a search for "a" returns "a" and keeps "b\nc", so a later call
      // starts at "b".
      for (std::size_t newline; (newline = pending_.find('\n')) != std::string::npos;) {
        const std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        output_ += line + "\n";
        if (line.find(text) != std::string::npos) return line;
      }
      pollfd p = {out_, POLLIN, 0};
      // The short wait brings the loop back to its deadline check even when the child prints
      // nothing.
      if (poll(&p, 1, 20) <= 0) continue;
      char buffer[512];
      const ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
    return "";
  }
  int Stop(int signal) {
    kill(pid_, signal);
    return Wait();
  }
  // Its exit status; one that has not ended within `limit` is killed (status 128 + 9).
  int Wait(std::chrono::milliseconds limit = 20s) {
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + limit;
    // With WNOHANG, 0 means that the child is still running, so the loop polls about every 10 ms
    // until it ends or the limit passes.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      usleep(10000);
    }
    waited_ = true;
    // Follows the shell's convention for a death by signal: SIGKILL, number 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  bool waited_ = false;
  // Bytes read but not yet searched, possibly ending in part of a line.
  std::string pending_;
  // The lines already searched, matching or not, kept for failure messages.
  std::string output_;
};

// Writes the bytes at 9600 baud and collects what comes back until `answers` bytes are there or 5
// s have passed. The result is empty if the terminal cannot be opened, shorter on time-out, and
// may be longer than asked because a read takes up to 64 bytes.
Bytes ExchangeOnTerminal(const std::string& path, const Bytes& bytes, std::size_t answers) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return {};
  termios t{};
  tcgetattr(fd, &t);
  // Without raw mode the terminal layer could echo, translate or hold back bytes until a newline.
  cfmakeraw(&t);
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  tcsetattr(fd, TCSANOW, &t);
  Bytes got;
  if (write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (got.size() < answers && std::chrono::steady_clock::now() < end) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      std::uint8_t buffer[64];
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) got.insert(got.end(), buffer, buffer + n);
    }
  }
  close(fd);
  return got;
}

TEST(Program, PseudoTerminalWithBusFromTheCommandLineAndItsTrace) {
  for (int signal : {SIGTERM, SIGINT}) {
    Program program({"--pty", "--trace", "--device", "28:1", "--device", "10:2:alarm"});
    const std::string line = program.WaitForLine("pseudo-terminal ");
    ASSERT_FALSE(line.empty()) << program.output();
    // 16 is the length of "pseudo-terminal " with its space, so the rest of the line is the path.
    const std::string path = line.substr(line.find("pseudo-terminal ") + 16);
    EXPECT_FALSE(program.WaitForLine("device 10.000000000002.").empty());
    // Timing byte, then a reset: the alarm device makes it an alarming presence.
    EXPECT_EQ(ExchangeOnTerminal(path, {0xC5, 0xC5}, 1), Bytes{0xEE});
    EXPECT_FALSE(program.WaitForLine("tx 0xEE").empty()) << program.output();
    EXPECT_EQ(program.Stop(signal), 0);
    // The line was written before the child ended and still waits in the pipe.
    EXPECT_FALSE(program.WaitForLine("stopped").empty()) << program.output();
  }
}

TEST(Program, SocketLinkedAsComPortOfARootAndRemovedAtTheEnd) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char pattern[] = "/tmp/vestral-sim-program-XXXXXX";
  const std::string root = mkdtemp(pattern);
  Program program({"--socket", root + "/adapter.sock", "--com", "4", "--root", root, "--empty"});
  ASSERT_FALSE(program.WaitForLine("COM4 of").empty()) << program.output();
  // readlink adds no terminator; the zeroed array and the byte held back from its size supply one.
  char target[256] = {};
  ASSERT_GT(readlink((root + "/devices/com4").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), root + "/adapter.sock");
  EXPECT_EQ(program.Stop(SIGTERM), 0);
  struct stat entry {};
  // lstat looks at the link itself, so a link left dangling would still be found and fail the
  // test.
  EXPECT_NE(lstat((root + "/devices/com4").c_str(), &entry), 0);
  EXPECT_NE(lstat((root + "/adapter.sock").c_str(), &entry), 0);
  std::system(("rm -rf '" + root + "'").c_str());
}

// A socket path that an emulator serves is refused to a second one, which would leave the
// first's port to nobody; one that an ended emulator left behind is taken.
TEST(Program, ASocketInUseIsRefusedAndALeftOneTaken) {
  char pattern[] = "/tmp/vestral-sim-program-XXXXXX";
  const std::string root = mkdtemp(pattern);
  const std::string socket = root + "/adapter.sock";
  {
    Program first({"--socket", socket, "--com", "4", "--root", root, "--empty", "--quiet"});
    ASSERT_FALSE(first.WaitForLine("COM4 of").empty()) << first.output();
    Program second({"--socket", socket, "--empty", "--quiet"});
    EXPECT_FALSE(second.WaitForLine(socket + " is served by another emulator").empty())
        << second.output();
    // Wait sends no signal: the refused program has to end by itself.
    EXPECT_EQ(second.Wait(), 2);
    // The first still serves it: a third finds it in use too, and its COM4 is still there.
    Program third({"--socket", socket, "--empty", "--quiet"});
    EXPECT_FALSE(third.WaitForLine("is served by another emulator").empty()) << third.output();
    EXPECT_EQ(third.Wait(), 2);
    struct stat entry {};
    EXPECT_EQ(lstat((root + "/devices/com4").c_str(), &entry), 0);
    // SIGKILL cannot be caught, so the program gets no chance to remove its socket.
    EXPECT_EQ(first.Stop(SIGKILL), 128 + SIGKILL);  // leaves its socket behind
  }
  struct stat entry {};
  // Makes sure that a left-over socket really exists, or the next start would prove nothing about
  // taking one.
  ASSERT_EQ(lstat(socket.c_str(), &entry), 0);
  Program next({"--socket", socket, "--empty", "--quiet"});
  EXPECT_FALSE(next.WaitForLine("socket " + socket).empty()) << next.output();
  EXPECT_EQ(next.Stop(SIGTERM), 0);
  std::system(("rm -rf '" + root + "'").c_str());
}

// Without --root and $VESTRAL_ROOT, --com is a port of the root that the library uses then.
TEST(Program, ComWithoutARootIsOfTheDefaultRoot) {
  char pattern[] = "/tmp/vestral-sim-runtime-XXXXXX";
  const std::string runtime = mkdtemp(pattern);
  const std::string root = runtime + "/vestral-" + std::to_string(getuid());
  unsetenv("VESTRAL_ROOT");
  // Set in the test process before the fork, because the child inherits its environment through
  // execv.
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  {
    Program program({"--socket", runtime + "/adapter.sock", "--com", "7", "--empty", "--quiet"});
    ASSERT_FALSE(program.WaitForLine("COM7 of " + root).empty()) << program.output();
    struct stat entry {};
    ASSERT_EQ(lstat(root.c_str(), &entry), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions.
    EXPECT_EQ(entry.st_mode & 0777, 0700u);
    EXPECT_EQ(lstat((root + "/devices/com7").c_str(), &entry), 0);
    EXPECT_EQ(program.Stop(SIGTERM), 0);
  }
  // A default root that others may use is not taken.
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  Program refused({"--socket", runtime + "/adapter.sock", "--com", "7", "--empty", "--quiet"});
  EXPECT_FALSE(refused.WaitForLine("is not a private directory of yours").empty())
      << refused.output();
  EXPECT_EQ(refused.Wait(), 2);
  std::system(("rm -rf '" + runtime + "'").c_str());
}

TEST(Program, CommandsOnStandardInputAndQuit) {
  Program program({"--pty", "--empty"});
  const std::string line = program.WaitForLine("pseudo-terminal ");
  ASSERT_FALSE(line.empty()) << program.output();
  const std::string path = line.substr(line.find("pseudo-terminal ") + 16);
  program.Send("add 28:77");
  EXPECT_FALSE(program.WaitForLine("added 28.000000000077.").empty()) << program.output();
  EXPECT_EQ(ExchangeOnTerminal(path, {0xC5, 0xC5}, 1), Bytes{0xED});
  program.Send("short on");
  // The reply shows that the command has been carried out before the next byte goes to the
  // terminal.
  EXPECT_FALSE(program.WaitForLine("ok").empty());
  // One byte is enough here: the timing byte was taken in the first exchange, and closing the
  // terminal in between did not ask for another.
  EXPECT_EQ(ExchangeOnTerminal(path, {0xC5}, 1), Bytes{0xEC});
  program.Send("quit");
  // No signal is sent, so a status of 0 comes from the quit command alone.
  EXPECT_EQ(program.Wait(), 0);
  EXPECT_FALSE(program.WaitForLine("stopped").empty()) << program.output();
}

TEST(Program, HelpAndBadArguments) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char* says;
  };
  // Each case gets a process of its own: requests for information end with 0, arguments that
  // cannot be used with 2.
  for (const Case& c :
       {Case{{"--help"}, 0, "usage: vestral-sim"}, Case{{"--version"}, 0, "vestral-sim 3."},
        Case{{"--frobnicate"}, 2, "unknown option"},
        Case{{"--device", "zz"}, 2, "cannot read device"},
        Case{{"--revision", "9"}, 2, "--revision needs a chip revision from 0 to 7"},
        Case{{"--bus", "/nonexistent/bus"}, 2, "cannot read the bus file /nonexistent/bus"},
        Case{{"--bus", "/"}, 2, "cannot read the bus file /: it is a directory"}}) {
    Program program(c.arguments);
    EXPECT_FALSE(program.WaitForLine(c.says).empty()) << program.output();
    EXPECT_EQ(program.Wait(), c.status);
  }
}

}  // namespace

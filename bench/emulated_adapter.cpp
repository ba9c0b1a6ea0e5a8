#include "emulated_adapter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace bench {
namespace {

constexpr int kStartLimitMs = 10000;

std::string WriteBus(const AdapterOptions& options) {
  const std::string path = options.root + "/bus" + std::to_string(options.com);
  std::ofstream bus(path);
  for (int serial = 1; serial <= options.devices; ++serial) {
    char line[32];
    std::snprintf(line, sizeof line, "%02X:%012X\n", options.family, serial);
    bus << line;
  }
  if (!bus) throw std::runtime_error("cannot write " + path);
  return path;
}

// Reads the child's output until it names the linked port, or it ends, or the time is up.
bool AwaitLinked(int output, int com) {
  const std::string linked = "vestral-sim: COM" + std::to_string(com) + " of ";
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartLimitMs);
  std::string text;
  // Searches all the text so far, because the message may arrive split over two reads.
  while (text.find(linked) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    // The time left is worked out afresh on each pass, so a talkative child cannot stretch the
    // total limit.
    pollfd readable = {output, POLLIN, 0};
    if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[512];
    const ssize_t got = ::read(output, chunk, sizeof chunk);
    if (got <= 0) return false;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return true;
}

}  // namespace

EmulatedAdapter::EmulatedAdapter(const AdapterOptions& options) {
  const std::string bus = WriteBus(options);
  const std::string socket = options.root + "/adapter" + std::to_string(options.com) + ".sock";
  std::vector<std::string> words = {
      options.program, "--com", std::to_string(options.com), "--root", options.root, "--bus", bus,
      "--quiet"};
  if (!options.pty) words.insert(words.end(), {"--socket", socket});
  if (options.pacing) words.push_back("--pacing");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // It goes with the benchmark, however the benchmark ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    ::dup2(output[1], 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(output[1]);
  const bool linked = AwaitLinked(output[0], options.com);
  ::close(output[0]);
  if (!linked) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the emulated adapter did not start: " + options.program);
  }
}

EmulatedAdapter::~EmulatedAdapter() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace bench

// Linux: the signals are blocked in every thread and taken by one thread of their own, so that
// no call inside the library or the emulator is ever cut short by one.
#include "platform/system.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

namespace {

std::atomic<bool> interrupted{false};
std::atomic<bool> readerGone{false};
std::mutex wakeLock;
std::condition_variable wake;

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// A second interrupt that comes this soon after the first is the same one delivered twice: a
// program that stops the tool may signal it and then its whole process group (timeout(1) does),
// and the tool would then end at once, with no message and an exit code that says killed.
constexpr auto kSameInterrupt = std::chrono::seconds(1);

void TakeSignals() {
  const sigset_t set = StopSignals();
  std::chrono::steady_clock::time_point first;
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    const auto now = std::chrono::steady_clock::now();
    if (interrupted.exchange(true)) {
      if (now - first < kSameInterrupt) continue;
      // A second one of its own: the default action, at once.
      ::signal(signal, SIG_DFL);
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      raise(signal);
    }
    first = now;
    std::lock_guard<std::mutex> guard(wakeLock);
    wake.notify_all();
  }
}

// Standard output is a pipe or a socket, whose reader may go.
bool outputMayClose = false;

// A pipe's or a socket's writing end shows an error (POLLERR, POLLHUP) once its reader has
// closed it, whatever events are asked for.
bool ReaderHasGone() {
  if (!outputMayClose) return false;
  pollfd output = {1, 0, 0};
  return ::poll(&output, 1, 0) == 1 && (output.revents & (POLLERR | POLLHUP)) != 0;
}

// How often a wait looks whether the reader of standard output has gone.
constexpr auto kReaderCheck = std::chrono::milliseconds(50);

}  // namespace

void GuardStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    // Opened for reading only: a write to it fails (EBADF), as one to the closed stream would.
    const int held = ::open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

void CatchInterrupts() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A reader that has gone shows as a failed write, not as a signal that ends the tool.
  ::signal(SIGPIPE, SIG_IGN);
  std::thread(TakeSignals).detach();
  struct stat output = {};
  outputMayClose =
      ::fstat(1, &output) == 0 && (S_ISFIFO(output.st_mode) || S_ISSOCK(output.st_mode));
}

bool StandardOutputIsTerminal() { return ::isatty(1) == 1; }
bool StandardErrorIsTerminal() { return ::isatty(2) == 1; }
bool OutputReaderGone() { return readerGone.load(); }

bool Interrupted() { return interrupted.load(); }

void RequestStop() {
  interrupted = true;
  std::lock_guard<std::mutex> guard(wakeLock);
  wake.notify_all();
}

bool WaitUnlessInterrupted(std::chrono::milliseconds time) {
  const auto end = std::chrono::steady_clock::now() + time;
  std::unique_lock<std::mutex> guard(wakeLock);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return !interrupted.load();
    // In slices, so that a reader that has gone ends the wait too, not only an interrupt.
    const auto slice = outputMayClose
                           ? std::min<std::chrono::steady_clock::duration>(end - now, kReaderCheck)
                           : end - now;
    if (wake.wait_for(guard, slice, [] { return interrupted.load(); })) return false;
    if (ReaderHasGone()) {
      readerGone = true;
      interrupted = true;
      return false;
    }
  }
}

std::string TimeStamp(bool iso) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long millis = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local = {};
  localtime_r(&seconds, &local);
  char date[32];
  std::strftime(date, sizeof date, iso ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &local);
  char zone[8] = "";
  if (iso) std::strftime(zone, sizeof zone, "%z", &local);
  char text[64];
  std::snprintf(text, sizeof text, "%s.%03ld%s", date, millis, zone);
  return text;
}

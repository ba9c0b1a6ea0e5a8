// Linux: the signals are blocked in every thread and taken by one thread of their own, so that
// no call inside the library or the emulator is ever cut short by one.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "system.h"

namespace {

std::atomic<bool> interrupted{false};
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

void TakeSignals() {
  const sigset_t set = StopSignals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (interrupted.exchange(true)) {
      // The second one: the default action, at once.
      ::signal(signal, SIG_DFL);
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      raise(signal);
    }
    std::lock_guard<std::mutex> guard(wakeLock);
    wake.notify_all();
  }
}

}  // namespace

void CatchInterrupts() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A reader that has gone shows as a failed write, not as a signal that ends the tool.
  ::signal(SIGPIPE, SIG_IGN);
  std::thread(TakeSignals).detach();
}

bool Interrupted() { return interrupted.load(); }

void RequestStop() {
  interrupted = true;
  std::lock_guard<std::mutex> guard(wakeLock);
  wake.notify_all();
}

bool WaitUnlessInterrupted(std::chrono::milliseconds time) {
  std::unique_lock<std::mutex> guard(wakeLock);
  return !wake.wait_for(guard, time, [] { return interrupted.load(); });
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

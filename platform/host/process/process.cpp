#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "host/win32_host.h"

namespace {

// Kept, since the port layer asks for it at every transfer; a forked child asks afresh.
std::atomic<pid_t> knownPid{0};
void ForgetPid() { knownPid.store(0); }
const bool kForgottenInChildren = [] {
  return ::pthread_atfork(nullptr, nullptr, ForgetPid) == 0;
}();

}  // namespace

DWORD GetCurrentProcessId() {
  pid_t pid = knownPid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = ::getpid();
    knownPid.store(pid, std::memory_order_relaxed);
  }
  return static_cast<DWORD>(pid);
}

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)); }

HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2)); }

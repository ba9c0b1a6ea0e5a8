// Sessions: exclusive use of a port by one caller at a time, across every process that has
// loaded the library. The ownership record is SessionTable in the shared section; granting is
// serialised by one named mutex for the whole system.
#pragma once

#include <cstdint>

#include "win32.h"

// The sessionHandle of a free port; no session handle is ever -1 (nor 0).
constexpr std::int32_t kNoSession = -1;

constexpr std::uint32_t kSessionLifetimeMs = 35000;
constexpr std::uint32_t kSessionKeepAliveMs = 1000;

// Stored tick counts are compared by their signed distance from the current count, so that a
// count taken before the 32-bit wrap still compares right after it.
inline bool TickAtOrBefore(std::uint32_t stored, std::uint32_t now) {
  return static_cast<std::int32_t>(stored - now) <= 0;
}
inline bool TickBefore(std::uint32_t stored, std::uint32_t now) {
  return static_cast<std::int32_t>(stored - now) < 0;
}

// Makes sure this process has its handle of the session mutex (once per process; a failure is
// tried again at the next call). Returns whether it has one.
bool ObtainSessionMutex();
// Waits up to 5 s for the session mutex with the thread's priority raised for the wait.
// Returns whether the calling thread owns the mutex now.
bool AcquireSessionMutex();
void ReleaseSessionMutex();

// Runs a pause with the calling thread's priority changed, and restores the priority after it.
void SleepAtPriority(int priority, DWORD milliseconds);

// Renews the keep-alive of the session this process last validated on the port, as its
// validation does, for an exchange that may outlast the keep-alive. False when that session
// no longer holds the port (then CallSessionLost says so until the next validation); true
// when this process has validated no session on the port.
bool RenewCallSession(std::int16_t port);
// Whether a renewal has found the call's session gone since its last validation.
bool CallSessionLost(std::int16_t port);

/*
 * Holds one port for the length of a command: Start obtains a session, SetUp prepares the adapter
 * in it, and Close gives both back. The three share handle_, where 0 means that there is no
 * session. SetUp relies on a Start that succeeded, and Close still has to follow a SetUp that
 * failed, as the session is then still held.
 */
#include "port_session.h"

#include <chrono>
#include <cstdio>

#include "system.h"

namespace {

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

}  // namespace

Failure PortSession::Start(double waitSeconds) {
  using Clock = std::chrono::steady_clock;
  // A steady clock, so that a change of the system time neither shortens nor lengthens the wait.
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(waitSeconds));
  for (;;) {
    std::int32_t flags = 0;
    handle_ = library_.ZNExtendedStartSession(port_, 0, &flags);
    if (handle_ != 0) return Success();
    // Tested before the deadline, so that an interrupt in the last round is reported as one and
    // not as a busy port.
    if (Interrupted())
      return Fail(kInterrupted, "interrupted while waiting for " + PortName(port_));
    // The deadline is looked at after an attempt, so a wait of 0 still tries once.
    if (Clock::now() >= end) break;
    if (!WaitUnlessInterrupted(std::chrono::milliseconds(50))) {
      return Fail(kInterrupted, "interrupted while waiting for " + PortName(port_));
    }
  }
  return Fail(kPortInUse,
              PortName(port_) + " is in use by another program (waited " + Seconds(waitSeconds) +
                  " for it)",
              "ZNExtendedStartSession", 0);
}

Failure PortSession::SetUp(bool shortedIsFailure) {
  const int result = library_.ZNSetup(handle_);
  if (result == 1) return Success();
  if (result == 2) {
    // Recorded even when the short is not a failure, since the Success returned below does not
    // tell it from a normal set-up.
    shorted_ = true;
    if (!shortedIsFailure) return Success();
    return Fail(kBusShorted, "the bus on " + PortName(port_) + " is shorted", "ZNSetup", result);
  }
  if (result == 3) {
    // The library does not tell a port that cannot be opened from a silent one: ask the port.
    if (library_.OpenCOM(port_, 9600) == 0) {
      return Fail(kPortUnavailable,
                  PortName(port_) +
                      " cannot be opened (no such port, or a program that does not "
                      "use this library has it open)",
                  "ZNSetup", result);
    }
    // The trial opening worked, so the port has to be given back before the silent adapter is
    // reported.
    library_.CloseCOM(port_);
    return Fail(kNoAdapter, "no adapter answered on " + PortName(port_), "ZNSetup", result);
  }
  return OperationFailed("the adapter set-up", port_, "ZNSetup", result);
}

void PortSession::Close() {
  if (handle_ == 0) return;
  // ZNClose needs the handle that End clears, so it goes first.
  library_.ZNClose(handle_);
  End();
}

void PortSession::End() {
  if (handle_ == 0) return;
  library_.ZNEndSession(handle_);
  // Clearing the handle makes a second End or Close do nothing, so the session is not ended twice.
  handle_ = 0;
}

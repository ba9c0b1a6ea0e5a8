/*
 * Takes a session on a port, sets the adapter up on it and turns the library's results into the
 * tool's failures. Start polls until it holds a non-zero handle, which the other steps then use;
 * zero means no session, so giving the port back twice, or without a session, does nothing. When
 * no adapter is found, SetUp probes further, since that one result covers several causes.
 */
#include "port_session.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "output.h"
#include "platform/device_map.h"
#include "platform/remote_port.h"
#include "platform/system.h"

namespace {

// A wait that passes this is shown on standard error.
constexpr std::chrono::seconds kNoticeAfter(1);

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

}  // namespace

// The try comes before the look at the clock, so a wait of 0 still makes one try. With 3, tries
// come about 50 ms apart, the notice shows once after the first second, and the failure comes
// after 3 s.
Failure PortSession::Start(double waitSeconds) {
  using Clock = std::chrono::steady_clock;
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(waitSeconds));
  bool noted = false;
  for (;;) {
    std::int32_t flags = 0;
    handle_ = library_.ZNExtendedStartSession(port_, 0, &flags);
    if (handle_ != 0) return Success();
    if (Interrupted())
      return Fail(kInterrupted, "interrupted while waiting for " + PortName(port_));
    const auto now = Clock::now();
    if (now >= end) break;
    if (!noted && now - begin >= kNoticeAfter) {
      Output::Note("vestral: waiting for " + PortName(port_) + ", in use by another program...");
      noted = true;
    }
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
  const std::string remote = RemoteAddressOf(port_);
  std::optional<ConnectingNotice> notice;
  // A remote port is connected to by the set-up's open, unless this process has it already.
  if (!remote.empty()) notice.emplace(remote);
  const int result = library_.ZNSetup(handle_);
  if (result == VESTRAL_ADAPTER_FOUND) return Success();
  if (result == VESTRAL_ADAPTER_FOUND_BUS_SHORTED) {
    // Set before the choice, so that the caller can read it whether or not this counts as a
    // failure.
    shorted_ = true;
    if (!shortedIsFailure) return Success();
    return Fail(kBusShorted, "the bus on " + PortName(port_) + " is shorted", "ZNSetup", result);
  }
  if (result == VESTRAL_NO_ADAPTER) {
    // The library does not tell a port that cannot be opened from a silent one. A remote
    // port's server tells why it cannot be reached; else, and when it answers now, ask the port.
    const std::string why = remote.empty() ? std::string() : WhyRemoteFails(remote);
    if (!why.empty()) {
      return Fail(kPortUnavailable, PortName(port_) + " cannot be opened: " + why, "ZNSetup",
                  result);
    }
    // Opening the port directly tells the two causes apart: 0 means it cannot be opened, anything
    // else that it opens and the adapter is silent.
    if (library_.OpenCOM(port_, 9600) == 0) {
      const Failure device = WhyPortFails(port_);
      if (device.failed()) return Fail(device.code, device.text, "ZNSetup", result);
      return Fail(kPortUnavailable,
                  PortName(port_) +
                      " cannot be opened (no such port, or a program that does not "
                      "use this library has it open)",
                  "ZNSetup", result);
    }
    // Opened only for the test, so it is closed again before the failure is reported.
    library_.CloseCOM(port_);
    return Fail(kNoAdapter, "no adapter answered on " + PortName(port_), "ZNSetup", result);
  }
  return OperationFailed("the adapter set-up", port_, "ZNSetup", result);
}

void PortSession::Close() {
  if (handle_ == 0) return;
  // Must come before End, which sets the handle to 0.
  library_.ZNClose(handle_);
  End();
}

void PortSession::End() {
  if (handle_ == 0) return;
  library_.ZNEndSession(handle_);
  handle_ = 0;
}

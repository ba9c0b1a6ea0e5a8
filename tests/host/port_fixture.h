// What the port tests share: a device on COM3 played by a scripted peer, this test process
// attached to the library, and small readers of the peer's trace and of the debug log.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exports/exports.h"
#include "host/serial/sim/sim_device_protocol.h"
#include "scripted_peer.h"
#include "shared/process_registry.h"
#include "shared/shared_state.h"
#include "test_support.h"

namespace port_testing {

using Bytes = std::vector<std::uint8_t>;
using Event = testing_support::ScriptedPeer::Event;

constexpr int kPort = 3;

inline std::vector<Event> EventsOf(const std::vector<Event>& events, Event::Kind kind) {
  std::vector<Event> found;
  std::copy_if(events.begin(), events.end(), std::back_inserter(found),
               [kind](const Event& e) { return e.kind == kind; });
  return found;
}

// The line events as "kind value" words in order, e.g. {"dtr 0", "rts 0", "dtr 1", "rts 1"}.
inline std::vector<std::string> SignalTrace(const std::vector<Event>& events) {
  std::vector<std::string> trace;
  for (const Event& e : events) {
    const char* name = e.kind == Event::Dtr ? "dtr" : e.kind == Event::Rts ? "rts"
                       : e.kind == Event::Break ? "break" : nullptr;
    if (name != nullptr) trace.push_back(std::string(name) + " " + std::to_string(e.value));
  }
  return trace;
}

inline double Milliseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

template <class F>
double TimeOf(F call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return Milliseconds(std::chrono::steady_clock::now() - start);
}

// The debug log without the carriage returns of text mode.
inline std::string LogText(const testing_support::TempRoot& root) {
  std::string text = root.ReadFile("vestral.log");
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

inline void EnableLog(const testing_support::TempRoot& root, int level) {
  root.SetLogValues({{"DebugLevel", std::to_string(level)}, {"DebugFile", root.File("vestral.log")}});
}

// This process's serial handle of the port, as the library keeps it.
inline HANDLE CallerHandle(int port = kPort) { return PortHandleSlot(FindProcessID(), port); }

inline COMMTIMEOUTS DeviceTimeouts(int port = kPort) {
  COMMTIMEOUTS timeouts = {};
  EXPECT_TRUE(GetCommTimeouts(CallerHandle(port), &timeouts));
  return timeouts;
}

inline std::string Describe(const COMMTIMEOUTS& t) {
  return std::to_string(t.ReadIntervalTimeout) + "," + std::to_string(t.ReadTotalTimeoutMultiplier) +
         "," + std::to_string(t.ReadTotalTimeoutConstant) + "," +
         std::to_string(t.WriteTotalTimeoutMultiplier) + "," +
         std::to_string(t.WriteTotalTimeoutConstant);
}

// A device on COM3 and this process attached, the port opened at 9600 baud. The log is
// configured before the attach when a level is given.
class PortTest : public ::testing::Test {
 protected:
  explicit PortTest(int logLevelToUse = 0) : logLevelToUse_(logLevelToUse) {}

  void SetUp() override {
    if (logLevelToUse_ > 0) EnableLog(root, logLevelToUse_);
    peer.emplace(root, kPort);
    library.emplace();
  }
  void TearDown() override {
    library.reset();
    peer.reset();
  }

  void Open(int baud = 9600) { ASSERT_EQ(OpenCOM(kPort, baud), 1); }

  // Waits until the peer has received count bytes (they travel through a socket).
  Bytes ReceivedAtLeast(std::size_t count) {
    testing_support::Eventually([&] { return peer->Received().size() >= count; },
                                std::chrono::seconds(5));
    return peer->Received();
  }

  testing_support::TempRoot root;
  std::optional<testing_support::ScriptedPeer> peer;
  std::optional<testing_support::AttachedLibrary> library;

 private:
  int logLevelToUse_;
};

}  // namespace port_testing

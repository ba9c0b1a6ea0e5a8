// What the adapter and bus tests share: an emulated adapter on COM1 of a system root of its
// own, this test process attached to the library, and a permanent session on the port.
// What reached the adapter is read from the emulator's trace.
//
// The adapter is reached over the host layer's socket and answers from a thread of its own, in
// real time; or it is a serial device of this process on the host layer's virtual time, where
// its answers fall due on the very clock that the library reads. A test of what the library
// makes of when a byte comes (an answer still on the wire after the last one read, at one byte
// time) runs on virtual time: there a loaded machine cannot deliver a byte late.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "exports/exports.h"
#include "host/serial/inprocess/serial_inprocess.h"
#include "host/time/clock.h"
#include "shared/shared_state.h"
#include "sim/inprocess_transport.h"
#include "sim/socket_transport.h"
#include "test_support.h"

namespace adapter_testing {

using Bytes = std::vector<std::uint8_t>;
constexpr int kPort = 1;
constexpr std::int32_t kPermanent = 1;

enum class Reach { kSocket, kInProcessOnVirtualTime };

// The debug log without the carriage returns of text mode.
inline std::string LogText(const testing_support::TempRoot& root) {
  std::string text = root.ReadFile("vestral.log");
  std::erase(text, '\r');
  return text;
}

// The trace entries of one kind, e.g. the breaks or the DTR changes.
inline std::vector<sim::TraceEntry> EntriesOf(const sim::Trace& trace, sim::TraceKind kind) {
  std::vector<sim::TraceEntry> found;
  for (const sim::TraceEntry& entry : trace.entries()) {
    if (entry.kind == kind) found.push_back(entry);
  }
  return found;
}

class AdapterTest : public ::testing::Test {
 protected:
  explicit AdapterTest(sim::EmulatorConfig config = {}, int logLevelToUse = 0,
                       Reach reach = Reach::kSocket)
      : config_(std::move(config)), logLevelToUse_(logLevelToUse), reach_(reach) {}

  void SetUp() override {
    if (logLevelToUse_ > 0) {
      root.SetLogValues({{"DebugLevel", std::to_string(logLevelToUse_)},
                         {"DebugFile", root.File("vestral.log")}});
    }
    if (reach_ == Reach::kInProcessOnVirtualTime) {
      host::SetVirtualClock(true);
      config_.clock = &host::NowMicros;
      inProcess_.emplace(config_);
      transport_.emplace(*inProcess_);
      host::PlugInProcessSerialDevice(kPort, &*transport_);
    } else {
      adapter.emplace(root.File("adapter.sock"), config_);
      ASSERT_TRUE(sim::LinkComPort(root.path(), kPort, adapter->path()));
    }
    library.emplace();
    std::int32_t flags = kPermanent;
    session = ZNExtendedStartSession(kPort, 0, &flags);
    ASSERT_NE(session, 0);
  }
  void TearDown() override {
    ZNEndSession(session);
    library.reset();
    adapter.reset();
    if (transport_) {
      host::PlugInProcessSerialDevice(kPort, nullptr);
      transport_.reset();
      inProcess_.reset();
      host::SetVirtualClock(false);
    }
  }

  // The fixture's session never expires; a test of keep-alives and takeovers trades it for one
  // that does, as a program's session does.
  void TakeExpiringSession() {
    ZNEndSession(session);
    std::int32_t expiring = 0;
    session = ZNExtendedStartSession(kPort, 0, &expiring);
    ASSERT_NE(session, 0);
  }
  // ZNSetup on a healthy adapter, then a clean trace for what the test does next.
  void SetUpPort() {
    ASSERT_EQ(ZNSetup(session), 1);
    ClearTrace();
  }
  // An empty trace from here on, once the adapter has taken in all that the port sent: a
  // string that is not answered is still on its way when its call returns.
  void ClearTrace() {
    EXPECT_TRUE(Settle()) << "the adapter did not take in what the port sent";
    chip().ClearTrace();
  }

  sim::Emulator& chip() { return adapter ? adapter->emulator() : *inProcess_; }
  // In the process, a write reaches the adapter within the call that makes it.
  bool Settle() { return adapter ? adapter->Settle() : true; }
  // Every byte the adapter received so far. A string that is not answered may still be on
  // its way when the call that wrote it returns: this waits until the adapter has taken in
  // all that the port sent.
  Bytes Received() {
    EXPECT_TRUE(Settle()) << "the adapter did not take in what the port sent";
    return chip().Received();
  }
  Bytes ReceivedAtLeast(std::size_t count) {
    chip().WaitForReceived(count, std::chrono::seconds(5));
    return chip().Received();
  }
  // The trace, once the adapter has taken in all that the port sent (see Received()).
  sim::Trace Trace() {
    EXPECT_TRUE(Settle()) << "the adapter did not take in what the port sent";
    return chip().trace();
  }
  AdapterStateRecord& state() { return shared.AdapterState[kPort]; }
  PortRecordEntry& record() { return PortRecord[kPort]; }

  testing_support::TempRoot root;
  std::optional<sim::SocketAdapter> adapter;
  std::optional<testing_support::AttachedLibrary> library;
  std::int32_t session = 0;

 private:
  sim::EmulatorConfig config_;
  int logLevelToUse_;
  Reach reach_;
  std::optional<sim::Emulator> inProcess_;
  std::optional<sim::InProcessTransport> transport_;
};

}  // namespace adapter_testing

// What the adapter and bus tests share: an emulated adapter on COM1 of a system root of its
// own, this test process attached to the library, and a permanent session on the port.
// What reached the adapter is read from the emulator's trace.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "exports/exports.h"
#include "shared/shared_state.h"
#include "sim/socket_transport.h"
#include "test_support.h"

namespace adapter_testing {

using Bytes = std::vector<std::uint8_t>;
constexpr int kPort = 1;
constexpr std::int32_t kPermanent = 1;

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
  explicit AdapterTest(sim::EmulatorConfig config = {}, int logLevelToUse = 0)
      : config_(std::move(config)), logLevelToUse_(logLevelToUse) {}

  void SetUp() override {
    if (logLevelToUse_ > 0) {
      root.SetLogValues({{"DebugLevel", std::to_string(logLevelToUse_)},
                         {"DebugFile", root.File("vestral.log")}});
    }
    adapter.emplace(root.File("adapter.sock"), config_);
    ASSERT_TRUE(sim::LinkComPort(root.path(), kPort, adapter->path()));
    library.emplace();
    std::int32_t flags = kPermanent;
    session = ZNExtendedStartSession(kPort, 0, &flags);
    ASSERT_NE(session, 0);
  }
  void TearDown() override {
    ZNEndSession(session);
    library.reset();
    adapter.reset();
  }

  // ZNSetup on a healthy adapter, then a clean trace for what the test does next.
  void SetUpPort() {
    ASSERT_EQ(ZNSetup(session), 1);
    ClearTrace();
  }
  // An empty trace from here on, once the adapter has taken in all that the port sent: a
  // string that is not answered is still on its way when its call returns.
  void ClearTrace() {
    EXPECT_TRUE(adapter->Settle()) << "the adapter did not take in what the port sent";
    chip().ClearTrace();
  }

  sim::Emulator& chip() { return adapter->emulator(); }
  // Every byte the adapter received so far. A string that is not answered may still be on
  // its way when the call that wrote it returns: this waits until the adapter has taken in
  // all that the port sent.
  Bytes Received() {
    EXPECT_TRUE(adapter->Settle()) << "the adapter did not take in what the port sent";
    return chip().Received();
  }
  Bytes ReceivedAtLeast(std::size_t count) {
    chip().WaitForReceived(count, std::chrono::seconds(5));
    return chip().Received();
  }
  // The trace, once the adapter has taken in all that the port sent (see Received()).
  sim::Trace Trace() {
    EXPECT_TRUE(adapter->Settle()) << "the adapter did not take in what the port sent";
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
};

}  // namespace adapter_testing

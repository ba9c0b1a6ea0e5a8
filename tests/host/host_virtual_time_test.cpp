// Virtual time of the host layer with an emulated adapter in the process: waits, time-outs and
// the library's own pauses cost no real time, while what reaches the adapter and what the
// library makes of the answers stay as they are in real time. Each case runs in a process of
// its own (ctest), so turning the clock on here touches no other case.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "exports/exports.h"
#include "host/serial/inprocess/serial_inprocess.h"
#include "host/time/clock.h"
#include "host/win32_host.h"
#include "sim/emulator.h"
#include "sim/inprocess_transport.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr int kPort = 1;
constexpr std::int32_t kPermanent = 1;
// Real time that the virtual waits below may take on a loaded machine: far less than the
// virtual time they pass.
constexpr auto kRealBound = std::chrono::seconds(10);

std::int64_t VirtualMs() { return host::VirtualMicros() / 1000; }

class VirtualTime : public ::testing::Test {
 protected:
  void SetUp() override {
    host::SetVirtualClock(true);
    sim::EmulatorConfig config;
    config.clock = &host::NowMicros;
    emulator = std::make_unique<sim::Emulator>(config);
    transport = std::make_unique<sim::InProcessTransport>(*emulator);
    host::PlugInProcessSerialDevice(kPort, transport.get());
  }
  void TearDown() override {
    host::PlugInProcessSerialDevice(kPort, nullptr);
    transport.reset();
    emulator.reset();
    host::SetVirtualClock(false);
  }

  testing_support::TempRoot root;
  std::unique_ptr<sim::Emulator> emulator;
  std::unique_ptr<sim::InProcessTransport> transport;
};

TEST_F(VirtualTime, ClocksMoveOnlyByWaitsAndAllByTheSame) {
  LARGE_INTEGER frequency = {};
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  LARGE_INTEGER before = {};
  ASSERT_TRUE(QueryPerformanceCounter(&before));
  const DWORD tickBefore = GetTickCount();
  const auto realStart = Clock::now();
  Sleep(3600 * 1000);  // an hour
  const DWORD tickAfter = GetTickCount();
  LARGE_INTEGER after = {};
  ASSERT_TRUE(QueryPerformanceCounter(&after));
  EXPECT_LT(Clock::now() - realStart, kRealBound);
  // A read of a clock costs a few microseconds of its own, not a millisecond.
  EXPECT_GE(tickAfter - tickBefore, 3600u * 1000);
  EXPECT_LE(tickAfter - tickBefore, 3600u * 1000 + 1);
  const std::int64_t counted = (after.QuadPart - before.QuadPart) * 1000 / frequency.QuadPart;
  EXPECT_GE(counted, 3600 * 1000);
  EXPECT_LE(counted, 3600 * 1000 + 1);
  // The emulator runs on the same clock.
  const sim::Micros emulatorBefore = emulator->Now();
  Sleep(250);
  EXPECT_EQ(emulator->Now() - emulatorBefore, 250 * 1000);
}

// A read from an adapter that never answers ends at its total time-out, which passes at once.
TEST_F(VirtualTime, ReadTimeOutPassesAtOnce) {
  const HANDLE port = CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  COMMTIMEOUTS timeouts = {0, 100, 30000, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(port, &timeouts));
  emulator->Unplug();
  OVERLAPPED record = {};
  record.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::uint8_t buffer[10] = {};
  DWORD got = 0;
  const std::int64_t start = VirtualMs();
  const auto realStart = Clock::now();
  if (!ReadFile(port, buffer, sizeof buffer, &got, &record)) {
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_TRUE(GetOverlappedResult(port, &record, &got, TRUE));
  }
  EXPECT_EQ(got, 0u);
  EXPECT_GE(VirtualMs() - start, 30000 + 10 * 100);
  EXPECT_LE(VirtualMs() - start, 30000 + 10 * 100 + 5);
  EXPECT_LT(Clock::now() - realStart, kRealBound);
  CloseHandle(record.hEvent);
  CloseHandle(port);
}

// The library against the in-process adapter: a set-up, a walk and a silent adapter's
// resynchronisations. The trace says what reached the adapter, whatever the clock.
TEST_F(VirtualTime, LibraryRunsAsInRealTime) {
  testing_support::AttachedLibrary library;
  std::int32_t flags = kPermanent;
  const std::int32_t session = ZNExtendedStartSession(kPort, 0, &flags);
  ASSERT_NE(session, 0);
  EXPECT_EQ(ZNSetup(session), 1);
  EXPECT_EQ(ZNTouchReset(session), 1);
  EXPECT_EQ(ZNFirst(session, nullptr), 1);

  // A silent adapter: every exchange waits out its time-out and resynchronises, which in real
  // time costs about a second.
  emulator->WithFaults([](sim::Faults& faults) { faults.set_silent(true); });
  const std::int64_t start = VirtualMs();
  const auto realStart = Clock::now();
  EXPECT_EQ(ZNTouchByte(session, 0x55), -12);
  EXPECT_GT(VirtualMs() - start, 100);
  EXPECT_LT(Clock::now() - realStart, kRealBound);

  emulator->WithFaults([](sim::Faults& faults) { faults.Clear(); });
  EXPECT_EQ(ZNSetup(session), 1);
  EXPECT_EQ(ZNTouchByte(session, 0x55), 0x55);
  EXPECT_EQ(ZNEndSession(session), 1);
}

// Answers a byte time apart: a byte that comes after the last answer is seen while the library
// watches for one (it yields as it watches, and a yield lasts until the next byte falls due).
TEST_F(VirtualTime, PacedAnswersAndAByteAfterTheLast) {
  testing_support::AttachedLibrary library;
  std::int32_t flags = kPermanent;
  const std::int32_t session = ZNExtendedStartSession(kPort, 0, &flags);
  ASSERT_NE(session, 0);
  emulator->SetPacing(true);
  ASSERT_EQ(ZNSetup(session), 1);
  Bytes block = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  EXPECT_EQ(ZNBlockStream(session, block.data(), static_cast<std::int32_t>(block.size())), 8);
  emulator->WithFaults([](sim::Faults& faults) { faults.ExtraAfterAnswerTo(0x55, 0x00); });
  EXPECT_EQ(ZNTouchByte(session, 0x55), -12);
  emulator->WithFaults([](sim::Faults& faults) { faults.Clear(); });
  EXPECT_EQ(ZNTouchByte(session, 0x55), 0x55);
  EXPECT_EQ(ZNEndSession(session), 1);
}

}  // namespace

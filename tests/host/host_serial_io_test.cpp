// The host layer's serial devices against a simulated device: what reaches the device, and
// the Windows behaviours of overlapped transfers that the port layer relies on.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/serial/serial_device.h"
#include "host/serial/sim/sim_device_protocol.h"
#include "host/win32_host.h"
#include "overlapped_port.h"
#include "scripted_peer.h"
#include "test_support.h"

using testing_support::Eventually;
using testing_support::ScriptedPeer;
using testing_support::TempRoot;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

// Generous: the machine may be busy.
constexpr double kLateMs = 2000;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A failed assertion here leaves only this helper, and the calling test goes on. The arguments
// follow the field order of COMMTIMEOUTS, so the braces fill it directly.
void SetTimeouts(HANDLE port, DWORD interval, DWORD readMultiplier, DWORD readConstant,
                 DWORD writeMultiplier, DWORD writeConstant) {
  COMMTIMEOUTS timeouts = {interval, readMultiplier, readConstant, writeMultiplier, writeConstant};
  ASSERT_TRUE(SetCommTimeouts(port, &timeouts));
}

// Returns 0 when the call fails, with the failure recorded. Tests poll this to learn that sent
// bytes have arrived before they start a read.
DWORD InQueue(HANDLE port) {
  DWORD errors = 0;
  COMSTAT status = {};
  EXPECT_TRUE(ClearCommError(port, &errors, &status));
  return status.cbInQue;
}

using Port = testing_support::OverlappedPort;
using testing_support::OpenComPort;

// Reads `length` bytes on a record and event of its own (waiting at most 10 s for them), and
// gives what it got.
Bytes ReadOnARecordOfItsOwn(HANDLE port, DWORD length) {
  OVERLAPPED record = {};
  record.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  Bytes buffer(length);
  DWORD got = 0;
  if (!ReadFile(port, buffer.data(), length, &got, &record)) {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    if (WaitForSingleObject(record.hEvent, 10000) != WAIT_OBJECT_0) {
      PurgeComm(port, PURGE_RXABORT);
      ADD_FAILURE() << "the bytes did not come";
    }
    got = 0;
    GetOverlappedResult(port, &record, &got, TRUE);
  }
  CloseHandle(record.hEvent);
  buffer.resize(got);
  return buffer;
}

// Keeps the peer's order, so for breaks the first element is the start and the second the end.
std::vector<ScriptedPeer::Event> EventsOf(const ScriptedPeer& peer, ScriptedPeer::Event::Kind kind) {
  std::vector<ScriptedPeer::Event> found;
  for (const ScriptedPeer::Event& event : peer.Events()) {
    if (event.kind == kind) found.push_back(event);
  }
  return found;
}

}  // namespace

TEST(HostSerialOpen, NamesThatResolveToNothingAreNotFound) {
  TempRoot root;
  root.WriteFile("devices/.keep", "");
  // COM5 is a link to a missing target and COM6 a plain file, so both names exist in the directory
  // yet must fail like names that were never there.
  ASSERT_EQ(::symlink(root.File("devices/nothing-here").c_str(), root.File("devices/com5").c_str()), 0);
  root.WriteFile("devices/com6", "a plain file is no device");
  for (const char* name : {"COM0", "COM", "COMX", "LPT1", "COM5", "COM6", "COM1x"}) {
    // Cleared on each round, so the error left by the previous name cannot satisfy the check
    // below.
    SetLastError(0);
    EXPECT_EQ(CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr),
              INVALID_HANDLE_VALUE)
        << name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << name;
  }
}

TEST(HostSerialOpen, OpeningTellsTheDeviceTheLineAndRaisesDtrAndRts) {
  TempRoot root;
  ScriptedPeer peer(root, 3);
  Port port(3);
  ASSERT_NE(port.handle, INVALID_HANDLE_VALUE);
  // The events come in asynchronously, so the test waits for four before it takes its copy and
  // checks the exact count and order.
  ASSERT_TRUE(Eventually([&] { return peer.Events().size() >= 4; }));
  const std::vector<ScriptedPeer::Event> events = peer.Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].kind, ScriptedPeer::Event::Connect);
  EXPECT_EQ(events[1].kind, ScriptedPeer::Event::Line);
  EXPECT_EQ(events[1].baud, 9600u);
  EXPECT_EQ(events[1].dataBits, 8);
  EXPECT_EQ(events[2].kind, ScriptedPeer::Event::Dtr);
  EXPECT_EQ(events[2].value, 1);
  EXPECT_EQ(events[3].kind, ScriptedPeer::Event::Rts);
  EXPECT_EQ(events[3].value, 1);

  DCB dcb = {};
  ASSERT_TRUE(GetCommState(port.handle, &dcb));
  EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
  EXPECT_EQ(dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE));
  EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_ENABLE));

  // Closing the handle ends the connection, and the port can be opened afresh.
  CloseHandle(port.handle);
  // The member is overwritten so that the port no longer holds a closed handle.
  port.handle = INVALID_HANDLE_VALUE;
  EXPECT_TRUE(Eventually([&] { return !EventsOf(peer, ScriptedPeer::Event::Disconnect).empty(); }));
  port.handle = OpenComPort(3);
  EXPECT_NE(port.handle, INVALID_HANDLE_VALUE);
  // The count covers the whole life of the peer: the first opening and this one make 2.
  EXPECT_TRUE(Eventually([&] { return peer.Connections() == 2; }));
}

TEST(HostSerialRead, PendsUntilTheBytesArriveThenCompletesByTheEvent) {
  TempRoot root;
  ScriptedPeer peer(root, 3);
  Port port(3);
  SetTimeouts(port.handle, 0, 0, 0, 0, 0);  // no time-out: the read waits for its bytes
  BYTE buffer[3] = {};
  port.StartRead(buffer, 3);
  // The count starts at 99 here and in other tests, so an expected 0 or 3 must have been written
  // by the call.
  DWORD got = 99;
  EXPECT_FALSE(GetOverlappedResult(port.handle, &port.read, &got, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
  EXPECT_EQ(WaitForSingleObject(port.read.hEvent, 100), static_cast<DWORD>(WAIT_TIMEOUT));

  peer.Send({0x11, 0x22});
  // Two of the three bytes wanted are not enough: with no time-outs set, a partly filled read
  // stays pending.
  EXPECT_EQ(WaitForSingleObject(port.read.hEvent, 100), static_cast<DWORD>(WAIT_TIMEOUT));
  peer.Send({0x33, 0x44});
  ASSERT_TRUE(port.Finish(port.read, got));
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{0x11, 0x22, 0x33}));
  // The fourth byte waits in the input queue.
  EXPECT_EQ(InQueue(port.handle), 1u);
}

// Nobody waits for the event nor asks for the result: the read still ends when its bytes have
// come, and sets its event, as the device would. So for the first read of the process (no
// thread yet), one right after another (a thread watches for such reads), and one after a
// quiet spell (no thread watches any more: the read must wake one).
TEST(HostSerialRead, AReadNobodyWaitsForEndsOnItsOwn) {
  TempRoot root;
  ScriptedPeer peer(root, 3);
  Port port(3);
  SetTimeouts(port.handle, 0, 0, 0, 0, 0);
  for (const char* when : {"first", "right after", "after a quiet spell"}) {
    SCOPED_TRACE(when);
    if (std::strcmp(when, "after a quiet spell") == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    BYTE buffer[2] = {};
    port.StartRead(buffer, 2);
    peer.Send({0x5A, 0xA5});
    EXPECT_TRUE(Eventually([&] {
      return std::atomic_ref<ULONG_PTR>(port.read.Internal).load() != 0x103;  // pending
    }));
    EXPECT_EQ(WaitForSingleObject(port.read.hEvent, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD got = 99;
    EXPECT_TRUE(GetOverlappedResult(port.handle, &port.read, &got, FALSE));
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{0x5A, 0xA5}));
  }
}

TEST(HostSerialRead, GetOverlappedResultWithWaitWaitsForTheTransfer) {
  TempRoot root;
  ScriptedPeer peer(root, 3);
  Port port(3);
  SetTimeouts(port.handle, 0, 0, 150, 0, 0);
  BYTE buffer[2] = {};
  const auto start = Clock::now();
  port.StartRead(buffer, 2);
  DWORD got = 99;
  // With the last argument TRUE the call itself blocks until the transfer ends. The limit is 0 x 2
  // + 150 = 150 ms, and reaching it with no bytes is still a success with a count of 0.
  EXPECT_TRUE(GetOverlappedResult(port.handle, &port.read, &got, TRUE));
  EXPECT_GE(MsSince(start), 149);
  EXPECT_EQ(got, 0u);
}

// A read ends when its bytes have come or its total time-out (multiplier x length + constant)
// runs out, with what has arrived; the interval time-out, when set, ends it after a gap.
TEST(HostSerialRead, EndsAtItsTotalTimeoutWithWhatHasArrived) {
  // atLeastMs is the time-out worked out by hand. The first row asks for 3 bytes, so 40 x 3 + 40 =
  // 160 ms pass before it ends with the 2 that came. Rows that get their full length expect 0,
  // because the time-out is a limit and not a fixed wait.
  struct Case {
    DWORD interval, multiplier, constant;
    DWORD length;
    Bytes sent;
    DWORD expected;
    double atLeastMs;
  };
  const Case cases[] = {
      {0, 40, 40, 3, {1, 2}, 2, 160},   // the port layer's default regime
      {0, 1, 10, 1, {}, 0, 11},         // a short time-out, nothing comes
      {0, 1, 100, 2, {7, 8, 9}, 2, 0},  // all there: ends at once
      {0, 0, 0, 2, {5, 6}, 2, 0},       // no time-out, bytes there
      {MAXDWORD, 0, 0, 4, {}, 0, 0},    // what is there, at once
      {30, 0, 0, 4, {1}, 1, 30},        // a gap after the first byte ends it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.multiplier << " x " << c.length << " + " << c.constant
                                    << ", interval " << c.interval);
    TempRoot root;
    ScriptedPeer peer(root, 3);
    Port port(3);
    SetTimeouts(port.handle, c.interval, c.multiplier, c.constant, 0, 0);
    if (!c.sent.empty()) {
      peer.Send(c.sent);
      // The bytes must be in the queue before the read starts. Otherwise the rows that should end
      // at once would also measure the delivery, and the gap row could start its interval late.
      ASSERT_TRUE(Eventually([&] { return InQueue(port.handle) == c.sent.size(); }));
    }
    std::vector<BYTE> buffer(c.length);
    const auto start = Clock::now();
    port.StartRead(buffer.data(), c.length);
    DWORD got = 99;
    // A read cut short by its time-out counts as completed, so Finish must succeed and only the
    // byte count shows the shortage.
    ASSERT_TRUE(port.Finish(port.read, got));
    const double took = MsSince(start);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + got), Bytes(c.sent.begin(), c.sent.begin() + got));
    // One millisecond is allowed for timer rounding. The upper bound is loose, so it catches a
    // transfer that hangs on but not a small delay.
    EXPECT_GE(took, c.atLeastMs - 1);
    EXPECT_LE(took, c.atLeastMs + kLateMs);
  }
}

double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A read that its caller waits for spins for its answers only around the moment they are due
// after the write, as they came before: when they do not come, it blocks for the rest of its
// time-out instead of spinning through it (which would take all 300 ms of the thread's CPU).
TEST(HostSerialRead, AWaitedReadWhoseAnswersDoNotComeBlocksInsteadOfSpinning) {
  TempRoot root;
  ScriptedPeer peer(root, 3);
  std::atomic<bool> answering{true};
  peer.AnswerWith([&](const Bytes& bytes) { return answering ? bytes : Bytes{}; });
  Port port(3);
  SetTimeouts(port.handle, 0, 0, 300, 0, 0);
  const auto exchange = [&] {
    DWORD count = 0;
    EXPECT_TRUE(port.Write({0x42}, count));
    BYTE answer = 0;
    port.StartRead(&answer, 1);
    EXPECT_TRUE(port.Finish(port.read, count));
    return Bytes(&answer, &answer + count);
  };
  for (int i = 0; i < 5; ++i) ASSERT_EQ(exchange(), Bytes{0x42});
  answering = false;
  const double cpuBefore = ThreadCpuMs();
  const auto start = Clock::now();
  EXPECT_EQ(exchange(), Bytes{});
  EXPECT_GE(MsSince(start), 299);
  EXPECT_LT(ThreadCpuMs() - cpuBefore, 100);
}

// A peer that answers a write with its own bytes in two parts: the first `first` bytes at once,
// the rest `restAfterMs` later (none: the rest never comes).
class TwoPartAnswers {
 public:
  explicit TwoPartAnswers(ScriptedPeer& peer) : peer_(peer), sender_([this] { Send(); }) {
    peer.AnswerWith([this](const Bytes& bytes) {
      const auto split = static_cast<long>(std::min<std::size_t>(first, bytes.size()));
      std::lock_guard<std::mutex> guard(lock_);
      if (restAfterMs >= 0) rest_ = Bytes(bytes.begin() + split, bytes.end());
      more_.notify_one();
      return Bytes(bytes.begin(), bytes.begin() + split);
    });
  }
  ~TwoPartAnswers() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      ending_ = true;
      more_.notify_one();
    }
    sender_.join();
  }
  TwoPartAnswers(const TwoPartAnswers&) = delete;
  TwoPartAnswers& operator=(const TwoPartAnswers&) = delete;

  std::atomic<std::size_t> first{1};
  std::atomic<int> restAfterMs{1};

 private:
  void Send() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      more_.wait(guard, [&] { return rest_.has_value() || ending_; });
      if (ending_) return;
      const Bytes bytes = *rest_;
      rest_.reset();
      guard.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(restAfterMs.load()));
      peer_.Send(bytes);
      guard.lock();
    }
  }

  ScriptedPeer& peer_;
  std::mutex lock_;
  std::condition_variable more_;
  std::optional<Bytes> rest_;
  bool ending_ = false;
  std::thread sender_;
};

// Writes four bytes and reads their answers, as the port layer does; the bytes read.
DWORD Exchange(Port& port) {
  const Bytes question = {1, 2, 3, 4};
  DWORD count = 0;
  EXPECT_TRUE(port.Write(question, count));
  BYTE answer[4] = {};
  port.StartRead(answer, 4);
  EXPECT_TRUE(port.Finish(port.read, count));
  EXPECT_TRUE(std::equal(answer, answer + count, question.begin()));
  return count;
}

// A read whose first answers have come waits for the rest until they are due, as late as
// answers of its kind came before, without watching the line. What must still end it sooner:
// the plan mends after one slow exchange; an interval time-out ends it at its gap; a wait that
// ends first looks once at its end.
TEST(HostSerialRead, AReadWaitingForItsPlannedLookStillEndsOnTime) {
  TempRoot root;
  ScriptedPeer peer(root, 3);
  TwoPartAnswers answers(peer);
  Port port(3);
  SetTimeouts(port.handle, 0, 0, 1000, 0, 0);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Exchange(port), 4u);

  {
    SCOPED_TRACE("after one slow exchange");
    answers.restAfterMs = 30;
    EXPECT_EQ(Exchange(port), 4u);
    answers.restAfterMs = 1;
    for (int i = 0; i < 40; ++i) Exchange(port);
    // With the plan 30 ms late for good, each of these takes 30 ms.
    const auto start = Clock::now();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(Exchange(port), 4u);
    EXPECT_LT(MsSince(start), 150);
  }

  {
    SCOPED_TRACE("an interval time-out, the rest of the answers never coming");
    answers.restAfterMs = 30;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Exchange(port), 4u);
    answers.restAfterMs = -1;
    SetTimeouts(port.handle, 5, 0, 1000, 0, 0);
    for (int i = 0; i < 3; ++i) {
      const auto start = Clock::now();
      EXPECT_EQ(Exchange(port), 1u);
      // The plan says 30 ms.
      EXPECT_LT(MsSince(start), 25);
    }
    SetTimeouts(port.handle, 0, 0, 1000, 0, 0);
  }

  {
    SCOPED_TRACE("a wait that ends before the planned look");
    int timedOut = 0;
    for (int round = 0; round < 20; ++round) {
      answers.restAfterMs = 30;
      for (int i = 0; i < 3; ++i) Exchange(port);
      answers.restAfterMs = 1;
      const Bytes question = {1, 2, 3, 4};
      DWORD count = 0;
      EXPECT_TRUE(port.Write(question, count));
      BYTE answer[4] = {};
      port.StartRead(answer, 4);
      // All there after about 1 ms; the plan looks at 30.
      if (WaitForSingleObject(port.read.hEvent, 12) == WAIT_TIMEOUT) ++timedOut;
      EXPECT_TRUE(port.Finish(port.read, count));
      EXPECT_EQ(count, 4u);
    }
    // A busy machine may let a wait of 12 ms pass now and then; without its last look nearly
    // every one does.
    EXPECT_LT(timedOut, 5);
  }
}

TEST(HostSerialStatus, ClearCommErrorCountsTheBytesNotYetRead) {
  TempRoot root;
  ScriptedPeer peer(root, 3);
  Port port(3);
  SetTimeouts(port.handle, 0, 40, 40, 40, 40);
  EXPECT_EQ(InQueue(port.handle), 0u);
  // Many frames, small and large, arrive as one stream of bytes.
  Bytes sent;
  for (int frame = 0; frame < 40; ++frame) {
    // Sizes run from 1 to 300 in a mixed order: frame 0 has 1 byte, frame 8 has 8 x 37 % 300 + 1 =
    // 297, and frame 9 has 333 % 300 + 1 = 34.
    Bytes bytes(static_cast<std::size_t>(frame * 37 % 300 + 1));
    // Values count on from the bytes already sent and wrap at 256, so the pattern runs across
    // frame borders and a lost or swapped byte shows in the comparison.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(sent.size() + i);
    sent.insert(sent.end(), bytes.begin(), bytes.end());
    peer.Send(bytes);
  }
  ASSERT_TRUE(Eventually([&] { return InQueue(port.handle) == sent.size(); }));
  std::vector<BYTE> first(1);
  // Reading a single byte first checks that the count drops by exactly what was read, and not by a
  // whole frame.
  port.StartRead(first.data(), 1);
  DWORD got = 0;
  ASSERT_TRUE(port.Finish(port.read, got));
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(InQueue(port.handle), sent.size() - 1);
  std::vector<BYTE> rest(sent.size() - 1);
  // One read spans what is left of all the frames, since frame borders mean nothing to the reader.
  port.StartRead(rest.data(), static_cast<DWORD>(rest.size()));
  ASSERT_TRUE(port.Finish(port.read, got));
  ASSERT_EQ(got, rest.size());
  EXPECT_EQ(first[0], sent[0]);
  EXPECT_EQ(Bytes(rest.begin(), rest.end()), Bytes(sent.begin() + 1, sent.end()));
  EXPECT_EQ(InQueue(port.handle), 0u);
}

TEST(HostSerialPurge, AbortEndsAPendingReadAndItNeverTouchesTheBufferAgain) {
  TempRoot root;
  ScriptedPeer peer(root, 3);
  Port port(3);
  SetTimeouts(port.handle, 0, 0, 0, 0, 0);
  BYTE buffer[8];
  std::memset(buffer, 0xEE, sizeof buffer);
  peer.Send({1, 2});
  ASSERT_TRUE(Eventually([&] { return InQueue(port.handle) == 2; }));
  port.StartRead(buffer, 5);
  // The transfer takes the two bytes out of the queue and waits for three more.
  ASSERT_TRUE(Eventually([&] { return InQueue(port.handle) == 0; }));
  ASSERT_TRUE(PurgeComm(port.handle, PURGE_RXABORT | PURGE_RXCLEAR));
  // The purge returns once the transfer has completed.
  DWORD got = 99;
  EXPECT_FALSE(GetOverlappedResult(port.handle, &port.read, &got, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(WaitForSingleObject(port.read.hEvent, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{1, 2, 0xEE}));

  const OVERLAPPED reported = port.read;
  std::memset(buffer, 0xEE, sizeof buffer);
  peer.Send({3, 4, 5, 6, 7});
  ASSERT_TRUE(Eventually([&] { return InQueue(port.handle) == 5; }));
  // Nothing else takes them: a new read, on a record of its own, gets all five.
  EXPECT_EQ(ReadOnARecordOfItsOwn(port.handle, 5), (Bytes{3, 4, 5, 6, 7}));
  EXPECT_EQ(Bytes(buffer, buffer + 8), Bytes(8, 0xEE));
  EXPECT_EQ(port.read.Internal, reported.Internal);
  EXPECT_EQ(port.read.InternalHigh, reported.InternalHigh);
}

TEST(HostSerialPurge, ClearEmptiesTheInputQueue) {
  TempRoot root;
  ScriptedPeer peer(root, 3);
  Port port(3);
  SetTimeouts(port.handle, 0, 1, 50, 0, 0);
  peer.Send({1, 2, 3});
  ASSERT_TRUE(Eventually([&] { return InQueue(port.handle) == 3; }));
  // No transfer is pending here, so the abort flags have nothing to end and the call must still
  // succeed.
  ASSERT_TRUE(PurgeComm(port.handle, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR));
  EXPECT_EQ(InQueue(port.handle), 0u);
  peer.Send({9});
  BYTE buffer[2] = {};
  // Two bytes are asked for and one is sent, so the read ends at 1 x 2 + 50 = 52 ms. Had the purge
  // left the old bytes, the first would be 1 and not 9.
  port.StartRead(buffer, 2);
  DWORD got = 0;
  ASSERT_TRUE(port.Finish(port.read, got));
  ASSERT_EQ(got, 1u);
  EXPECT_EQ(buffer[0], 9);
}

// Under DSR flow control a write transmits nothing while DSR is low and ends at its total
// time-out as a completed transfer of fewer bytes; with DSR high it goes out.
TEST(HostSerialWrite, DsrFlowControlHoldsTheWriteWhileDsrIsLow) {
  struct Case {
    std::uint8_t modem;
    DWORD expectedWritten;
  };
  const Case cases[] = {{sim_device::kModemCts, 0}, {sim_device::kModemDsr | sim_device::kModemCts, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "modem lines " << int{c.modem});
    TempRoot root;
    ScriptedPeer peer(root, 3);
    peer.SetModem(c.modem);
    Port port(3);
    // The port knows the device's lines as soon as it is open.
    DWORD status = 0;
    ASSERT_TRUE(GetCommModemStatus(port.handle, &status));
    EXPECT_EQ(status & (MS_DSR_ON | MS_CTS_ON),
              ((c.modem & sim_device::kModemDsr) != 0 ? MS_DSR_ON : 0u) | MS_CTS_ON);
    DCB dcb = {};
    ASSERT_TRUE(GetCommState(port.handle, &dcb));
    dcb.fOutxDsrFlow = 1;
    ASSERT_TRUE(SetCommState(port.handle, &dcb));
    SetTimeouts(port.handle, 0, 40, 40, 1, 10);
    const auto start = Clock::now();
    port.StartWrite({0xFF});
    DWORD written = 99;
    ASSERT_TRUE(port.Finish(port.write, written));
    EXPECT_EQ(written, c.expectedWritten);
    if (c.expectedWritten == 0) {
      EXPECT_GE(MsSince(start), 10);
      EXPECT_LE(MsSince(start), 11 + kLateMs);
      peer.Settle();  // whatever the write sent has reached the device by now
      EXPECT_TRUE(peer.Received().empty());
    } else {
      EXPECT_TRUE(Eventually([&] { return peer.Received() == Bytes{0xFF}; }));
    }
  }
}

TEST(HostSerialPurge, AbortEndsAWriteHeldByDsr) {
  TempRoot root;
  ScriptedPeer peer(root, 3);
  // No modem line is raised, so DSR is low and the flow control set below holds the write.
  peer.SetModem(0);
  Port port(3);
  DCB dcb = {};
  ASSERT_TRUE(GetCommState(port.handle, &dcb));
  dcb.fOutxDsrFlow = 1;
  ASSERT_TRUE(SetCommState(port.handle, &dcb));
  SetTimeouts(port.handle, 0, 0, 0, 0, 0);  // no write time-out: it would wait for ever
  port.StartWrite({1, 2, 3});
  // Still pending after 50 ms, which shows that the write is held and that the purge below is what
  // ends it.
  EXPECT_EQ(WaitForSingleObject(port.write.hEvent, 50), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_TRUE(PurgeComm(port.handle, PURGE_TXABORT | PURGE_TXCLEAR));
  DWORD written = 99;
  EXPECT_FALSE(GetOverlappedResult(port.handle, &port.write, &written, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(written, 0u);
  // Once DSR rises, a new write goes out; the aborted bytes never do.
  peer.SetModem(sim_device::kModemDsr);
  // The new limit of 40 x 1 + 40 = 80 ms keeps the test from hanging: a write that was still held
  // would end with a count of 0.
  SetTimeouts(port.handle, 0, 0, 0, 40, 40);
  port.StartWrite({4});
  ASSERT_TRUE(port.Finish(port.write, written));
  EXPECT_EQ(written, 1u);
  // The peer must have received exactly this one byte, so any of 1, 2 or 3 slipping out makes the
  // comparison fail.
  EXPECT_TRUE(Eventually([&] { return peer.Received() == Bytes{4}; }));
}

TEST(HostSerialLine, StateChangesReachTheDeviceAsTheyHappen) {
  TempRoot root;
  ScriptedPeer peer(root, 3);
  Port port(3);
  ASSERT_TRUE(Eventually([&] { return peer.Events().size() >= 4; }));
  peer.ClearEvents();
  DCB dcb = {};
  ASSERT_TRUE(GetCommState(port.handle, &dcb));
  dcb.BaudRate = 115200;
  ASSERT_TRUE(SetCommState(port.handle, &dcb));
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  ASSERT_TRUE(SetCommState(port.handle, &dcb));
  ASSERT_TRUE(SetCommState(port.handle, &dcb));  // no change: nothing sent
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  ASSERT_TRUE(SetCommState(port.handle, &dcb));
  dcb.BaudRate = 0;
  EXPECT_FALSE(SetCommState(port.handle, &dcb));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  const double breakBegan = peer.Now();
  ASSERT_TRUE(SetCommBreak(port.handle));
  ASSERT_TRUE(SetCommBreak(port.handle));  // already on
  Sleep(60);
  ASSERT_TRUE(ClearCommBreak(port.handle));
  peer.Settle();  // every change the calls sent, and nothing else

  using Kind = ScriptedPeer::Event::Kind;
  std::vector<std::pair<Kind, long>> seen;
  for (const ScriptedPeer::Event& event : peer.Events()) {
    seen.emplace_back(event.kind, event.kind == Kind::Line ? static_cast<long>(event.baud) : event.value);
  }
  const std::vector<std::pair<Kind, long>> expected = {
      {Kind::Line, 115200}, {Kind::Dtr, 0}, {Kind::Rts, 0}, {Kind::Rts, 1}, {Kind::Break, 1}, {Kind::Break, 0}};
  EXPECT_EQ(seen, expected);
  const std::vector<ScriptedPeer::Event> breaks = EventsOf(peer, Kind::Break);
  ASSERT_EQ(breaks.size(), 2u);
  EXPECT_GE(breaks[0].ms, breakBegan);
  EXPECT_GE(breaks[1].ms - breakBegan, 60);
  EXPECT_LE(breaks[1].ms - breaks[0].ms, 60 + kLateMs);

  ASSERT_TRUE(GetCommState(port.handle, &dcb));
  EXPECT_EQ(dcb.BaudRate, 115200u);
}

// The test knob makes a transfer overrun its own time-out: the caller's wait ends first and an
// abort still ends the transfer at once.
TEST(HostSerialRead, CompletionDelayMakesATransferOverrunItsTimeout) {
  TempRoot root;
  ScriptedPeer peer(root, 3);
  Port port(3);
  SetTimeouts(port.handle, 0, 1, 10, 1, 10);
  ::setenv("VESTRAL_HOST_SERIAL_COMPLETION_DELAY_MS", "400", 1);
  BYTE buffer[1] = {0xEE};
  // The variable is set only around the start of the read, so the delay belongs to this transfer
  // and the write further down gets its own.
  port.StartRead(buffer, 1);
  ::unsetenv("VESTRAL_HOST_SERIAL_COMPLETION_DELAY_MS");
  // The read's own limit is 1 x 1 + 10 = 11 ms. Waiting 16 ms goes past it, and the transfer must
  // still be unfinished.
  EXPECT_EQ(WaitForSingleObject(port.read.hEvent, 16), static_cast<DWORD>(WAIT_TIMEOUT));
  DWORD got = 99;
  EXPECT_FALSE(GetOverlappedResult(port.handle, &port.read, &got, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
  const auto start = Clock::now();
  ASSERT_TRUE(PurgeComm(port.handle, PURGE_RXABORT));
  // Well below the 400 ms delay, so a purge that waited for the delay to run out would fail here.
  EXPECT_LT(MsSince(start), 300);
  EXPECT_FALSE(GetOverlappedResult(port.handle, &port.read, &got, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));

  // Without an abort it completes, late.
  ::setenv("VESTRAL_HOST_SERIAL_COMPLETION_DELAY_MS", "100", 1);
  const auto late = Clock::now();
  port.StartWrite({1});
  ::unsetenv("VESTRAL_HOST_SERIAL_COMPLETION_DELAY_MS");
  DWORD written = 0;
  ASSERT_TRUE(port.Finish(port.write, written));
  EXPECT_EQ(written, 1u);
  // The write's limit is also 11 ms, but with the delay it completes after about 100 ms and still
  // reports its byte as written.
  EXPECT_GE(MsSince(late), 99);
}

TEST(HostSerialClose, ClosingAHandleEndsItsTransfersFirst) {
  TempRoot root;
  ScriptedPeer peer(root, 3);
  Port port(3);
  SetTimeouts(port.handle, 0, 0, 0, 0, 0);
  BYTE buffer[4];
  std::memset(buffer, 0xEE, sizeof buffer);
  port.StartRead(buffer, 4);
  ASSERT_TRUE(CloseHandle(port.handle));
  port.handle = INVALID_HANDLE_VALUE;
  EXPECT_EQ(WaitForSingleObject(port.read.hEvent, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  // What comes afterwards is the next open's: a read there gets all of it.
  const HANDLE again = testing_support::OpenComPort(3);
  ASSERT_NE(again, INVALID_HANDLE_VALUE);
  SetTimeouts(again, 0, 0, 0, 0, 0);
  ASSERT_TRUE(Eventually([&] { return peer.Connections() == 2; }));
  peer.Send({1, 2, 3, 4});
  EXPECT_EQ(ReadOnARecordOfItsOwn(again, 4), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(Bytes(buffer, buffer + 4), Bytes(4, 0xEE));
  CloseHandle(again);
}

TEST(HostSerialArguments, BadHandlesAndPointersAreRefused) {
  TempRoot root;
  ScriptedPeer peer(root, 3);
  Port port(3);
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DCB dcb = {};
  COMMTIMEOUTS timeouts = {};
  BYTE buffer[4] = {};
  DWORD count = 0;
  OVERLAPPED record = {};
  // The event is a valid handle of the wrong kind, and it is refused with the same error as a null
  // or invalid one.
  EXPECT_FALSE(GetCommState(event, &dcb));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(SetCommTimeouts(nullptr, &timeouts));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(ReadFile(INVALID_HANDLE_VALUE, buffer, 4, &count, &record));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // From here the handle is good and the pointer is null, which gives a different error from a bad
  // handle.
  EXPECT_FALSE(GetCommState(port.handle, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(ReadFile(port.handle, nullptr, 4, &count, &port.read));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(WriteFile(port.handle, nullptr, 4, &count, &port.write));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A record that never had a transfer: nothing to wait for.
  record.Internal = 0x103;
  // Waiting is requested, but the call must return FALSE rather than block, since no transfer will
  // ever complete this record.
  EXPECT_FALSE(GetOverlappedResult(port.handle, &record, &count, TRUE));
  CloseHandle(event);
}

// A device that goes away: reads end at their time-out with nothing, writes fail, and the
// port cannot be opened again.
TEST(HostSerialClose, ADeviceThatGoesAwayFailsWritesAndTimesOutReads) {
  TempRoot root;
  // Held by pointer so that the device can be destroyed in the middle of the test while the port
  // stays open.
  auto peer = std::make_unique<ScriptedPeer>(root, 3);
  Port port(3);
  // The connection must be made before the peer goes, so that the test covers losing a device and
  // not failing to reach one.
  ASSERT_TRUE(Eventually([&] { return peer->Connections() == 1; }));
  peer.reset();
  SetTimeouts(port.handle, 0, 0, 50, 0, 100);
  BYTE buffer[2] = {};
  const auto start = Clock::now();
  port.StartRead(buffer, 2);
  DWORD got = 99;
  // A lost device looks to a reader like a silent one: the read succeeds with 0 bytes after 0 x 2
  // + 50 = 50 ms. Only the write below reports the loss.
  ASSERT_TRUE(port.Finish(port.read, got));
  EXPECT_EQ(got, 0u);
  EXPECT_GE(MsSince(start), 49);
  port.StartWrite({1, 2});
  DWORD written = 99;
  EXPECT_FALSE(port.Finish(port.write, written));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  // The old handle is still open at this point, but the name no longer leads to a device, so the
  // error is the one for a missing port.
  EXPECT_EQ(OpenComPort(3), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Past its total time-out a transfer is over, as a device's timer ends it, even when the thread
// that carries it out is late (here: kept off the device record by another thread).
TEST(HostSerialRead, PastItsDeadlineATransferIsOverEvenWhenItsThreadIsLate) {
  TempRoot root;
  ScriptedPeer peer(root, 3);
  Port port(3);
  SetTimeouts(port.handle, 0, 0, 40, 0, 0);
  // Looks up the object behind the handle, because the test needs the lock of its record, which
  // the Windows calls do not expose.
  auto device = host::FindHandleOf<host::SerialObject>(port.handle, host::ObjectKind::Serial);
  ASSERT_TRUE(device);
  BYTE buffer[2] = {};
  const auto start = Clock::now();
  port.StartRead(buffer, 2);
  std::atomic<bool> holding{false};
  std::thread busy([&] {
    // The lock is held for 200 ms, far past the read's limit of 0 x 2 + 40 = 40 ms, so the
    // transfer's thread cannot finish the read on time.
    host::SerialRecordLock lock(device->record());
    holding = true;
    ::usleep(200000);
  });
  // Without this wait the result could be asked for before the lock was taken, and the case would
  // not be tested.
  ASSERT_TRUE(Eventually([&] { return holding.load(); }));
  // The caller's wait ends at the time-out plus its margin; the thread is still kept away.
  const double waited = MsSince(start);
  // Tops the elapsed time up to 45 ms, just past the 40 ms limit. The outcome is ignored because
  // the event may or may not be set by then.
  if (waited < 45) WaitForSingleObject(port.read.hEvent, static_cast<DWORD>(45 - waited));
  DWORD got = 99;
  // Asked without waiting, the call must report a finished read of 0 bytes and not an incomplete
  // one, judging by the deadline although the transfer's thread is blocked.
  EXPECT_TRUE(GetOverlappedResult(port.handle, &port.read, &got, FALSE));
  EXPECT_EQ(got, 0u);
  // Joined before the locals it uses go out of scope; destroying a thread that is still joinable
  // would end the program.
  busy.join();
}

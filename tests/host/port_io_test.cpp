// Writes and reads with their time-outs, against a scripted device. Durations are checked
// from below (the device's own time-out must have run) and generously from above.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "port_fixture.h"

namespace port_testing {
namespace {

constexpr double kGenerous = 3000;  // ms: an upper bound that a loaded machine still meets

class IoTest : public PortTest {
 protected:
  explicit IoTest(int logLevelToUse = 0) : PortTest(logLevelToUse) {}
  void SetUp() override {
    PortTest::SetUp();
    Open();
  }

  // Waits until the port's input queue holds count bytes from the device.
  void QueuedAtLeast(DWORD count) {
    ASSERT_TRUE(testing_support::Eventually([&] {
      DWORD errors = 0;
      COMSTAT status = {};
      ClearCommError(CallerHandle(), &errors, &status);
      return status.cbInQue >= count;
    }));
  }
};

TEST_F(IoTest, WritesReachTheDeviceWhole) {
  const std::vector<Bytes> strings = {{}, {0xC1}, {0xE3, 0x00, 0xFF, 0x0D}, Bytes(300, 0x5A)};
  Bytes expected;
  for (Bytes data : strings) {
    EXPECT_EQ(WriteCOM(kPort, -1, static_cast<int32_t>(data.size()), data.data()), 1)
        << data.size() << " bytes";
    expected.insert(expected.end(), data.begin(), data.end());
  }
  EXPECT_EQ(ReceivedAtLeast(expected.size()), expected);
  // A zero-length write with no data at all is fine too.
  EXPECT_EQ(WriteCOM(kPort, -1, 0, nullptr), 1);
  EXPECT_EQ(WriteCOM(kPort, 0, 0, nullptr), 1);
}

// What a read returns and how long it takes when the device sends fewer, exactly as many or
// more bytes than asked for.
TEST_F(IoTest, ReadsEndWithWhatArrivedWithinTheDeviceTimeout) {
  struct Case {
    Bytes sent;
    int asked;
    int timeout;
    int result;
    std::uint32_t waiting;
    double atLeastMs;  // the device's total time-out has run out first
  };
  const std::vector<Case> cases = {
      {{0x01, 0x02, 0x03}, 3, -1, 3, 0, 0},
      {{0x01, 0x02}, 3, -1, 2, 0, 3 * 40 + 40 - 15},
      {{0x01, 0x02, 0x03}, 1, -1, 1, 2, 0},
      {{}, 1, -1, 0, 0, 40 + 40 - 15},
      {{}, 2, 300, 0, 0, 2 + 300 - 15},
      {{0x7E}, 4, 0, 1, 0, 4 * 40 + 40 - 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sent.size() << " sent, " << c.asked << " asked, timeout "
                                      << c.timeout);
    ASSERT_NE(FlushCOM(kPort), 0);
    if (!c.sent.empty()) {
      peer->Send(c.sent);
      QueuedAtLeast(static_cast<DWORD>(c.sent.size()));
    }
    Bytes buffer(static_cast<std::size_t>(c.asked), 0xEE);
    std::uint32_t waiting = 99;
    int16_t got = -1;
    const double ms = TimeOf([&] { got = ReadCOM(kPort, c.timeout, c.asked, buffer.data(), &waiting); });
    EXPECT_EQ(got, c.result);
    EXPECT_EQ(waiting, c.waiting);
    for (int i = 0; i < c.result; ++i) EXPECT_EQ(buffer[i], c.sent[i]) << "byte " << i;
    for (int i = c.result; i < c.asked; ++i) EXPECT_EQ(buffer[i], 0xEE) << "byte " << i;
    EXPECT_GE(ms, c.atLeastMs);
    EXPECT_LT(ms, kGenerous);
    EXPECT_EQ(Describe(DeviceTimeouts()), "0,40,40,40,40");
  }
}

// A read that waits for its bytes gets those that arrive while it waits, in two parts.
TEST_F(IoTest, ReadCollectsBytesThatArriveDuringTheCall) {
  std::thread sender([&, reader = testing_support::ThreadId()] {
    const long sleeps = testing_support::WaitUntilBlocked(reader);
    EXPECT_GE(sleeps, 0);
    peer->Send({0x10, 0x20});
    EXPECT_GE(testing_support::WaitUntilBlocked(reader, sleeps), 0);
    peer->Send({0x30});
  });
  Bytes buffer(3, 0);
  std::uint32_t waiting = 99;
  // The default regime allows 3 x 40 + 40 ms; a positive time-out gives room on a busy machine.
  EXPECT_EQ(ReadCOM(kPort, 2000, 3, buffer.data(), &waiting), 3);
  sender.join();
  EXPECT_EQ(buffer, (Bytes{0x10, 0x20, 0x30}));
  EXPECT_EQ(waiting, 0u);
}

// The device holds a write back while DSR is low under DSR flow control: the write's own
// time-out ends it, a partial write is a failure, and the defaults come back afterwards.
TEST_F(IoTest, BlockedWriteEndsByItsTimeoutAndFails) {
  DCB dcb = {};
  dcb.DCBlength = sizeof dcb;
  ASSERT_TRUE(GetCommState(CallerHandle(), &dcb));
  dcb.fOutxDsrFlow = 1;
  ASSERT_TRUE(SetCommState(CallerHandle(), &dcb));
  peer->SetModem(sim_device::kModemCts);
  ASSERT_TRUE(testing_support::Eventually([] {
    DWORD status = 0;
    GetCommModemStatus(CallerHandle(), &status);
    return (status & MS_DSR_ON) == 0;
  }));

  struct Case {
    int timeout;
    int length;
    double atLeastMs;
  };
  for (const Case& c : std::vector<Case>{{300, 2, 2 + 300 - 15}, {-1, 2, 2 * 40 + 40 - 15}}) {
    SCOPED_TRACE(c.timeout);
    Bytes data(static_cast<std::size_t>(c.length), 0x42);
    int16_t result = -1;
    const double ms = TimeOf([&] { result = WriteCOM(kPort, c.timeout, c.length, data.data()); });
    EXPECT_EQ(result, 0);
    EXPECT_GE(ms, c.atLeastMs);
    EXPECT_LT(ms, kGenerous);
    EXPECT_EQ(Describe(DeviceTimeouts()), "0,40,40,40,40");
  }
  FlushCOM(kPort);
  EXPECT_TRUE(peer->Received().empty());
}

TEST_F(IoTest, FlushDropsWhatTheDeviceSent) {
  peer->Send({0x01, 0x02, 0x03});
  QueuedAtLeast(3);
  FlushCOM(kPort);
  unsigned char byte = 0;
  std::uint32_t waiting = 99;
  EXPECT_EQ(ReadCOM(kPort, 10, 1, &byte, &waiting), 0);
  EXPECT_EQ(waiting, 0u);
}

// A read on a port this process has not opened fails at once and leaves waiting alone.
TEST_F(IoTest, ReadAndWriteOnAPortNotOpenedFail) {
  unsigned char byte = 0x33;
  std::uint32_t waiting = 99;
  EXPECT_EQ(ReadCOM(4, -1, 1, &byte, &waiting), 0);
  EXPECT_EQ(waiting, 99u);
  EXPECT_EQ(WriteCOM(4, -1, 1, &byte), 0);
}

// A device that overruns its own time-out: the call gives up at its wait limit, and before it
// returns the transfer is over, so nothing writes into the caller's buffer or the overlapped
// record afterwards. Under AddressSanitizer a late write into the freed buffer is reported.
TEST_F(IoTest, TransferStillPendingAtTheWaitLimitIsEndedBeforeReturning) {
  constexpr int kDelayMs = 1500;
  struct Case {
    bool read;
    int timeout;
    int length;
    double limitMs;  // the wait limit on the event
  };
  const std::vector<Case> cases = {
      {true, -1, 2, 2 * 40 + 45}, {true, 200, 1, 1 + 200 + 5}, {false, -1, 1, 40 + 45},
      {false, 150, 3, 3 + 150 + 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.read ? "read" : "write") << " timeout " << c.timeout
                                      << " length " << c.length);
    FlushCOM(kPort);
    if (c.read) {
      peer->Send(Bytes(static_cast<std::size_t>(c.length), 0x99));
      QueuedAtLeast(static_cast<DWORD>(c.length));
    }
    ::setenv("VESTRAL_HOST_SERIAL_COMPLETION_DELAY_MS", std::to_string(kDelayMs).c_str(), 1);
    auto buffer = std::make_unique<unsigned char[]>(static_cast<std::size_t>(c.length));
    std::fill_n(buffer.get(), c.length, 0x42);
    std::uint32_t waiting = 7;
    int16_t result = -1;
    const double ms = TimeOf([&] {
      result = c.read ? ReadCOM(kPort, c.timeout, c.length, buffer.get(), &waiting)
                      : WriteCOM(kPort, c.timeout, c.length, buffer.get());
    });
    ::unsetenv("VESTRAL_HOST_SERIAL_COMPLETION_DELAY_MS");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(waiting, 7u);
    EXPECT_GE(ms, c.limitMs - 10);
    EXPECT_LT(ms, kDelayMs - 500) << "waited for the late completion instead of ending it";
    buffer.reset();
    OVERLAPPED& used = c.read ? PortEvents[kPort].readOverlapped : PortEvents[kPort].writeOverlapped;
    const OVERLAPPED record = used;
    // Past the moment a transfer left running would complete: a wait for the record's
    // transfer returns at once when it is over, and only once it has completed otherwise.
    DWORD ignored = 0;
    GetOverlappedResult(CallerHandle(), &used, &ignored, TRUE);
    const OVERLAPPED later = used;
    EXPECT_EQ(later.Internal, record.Internal) << "the record changed after the call returned";
    EXPECT_EQ(later.InternalHigh, record.InternalHigh);
    EXPECT_EQ(Describe(DeviceTimeouts()), "0,40,40,40,40");
  }
  // The port works on as before.
  FlushCOM(kPort);
  peer->ClearEvents();
  unsigned char byte = 0x24;
  EXPECT_EQ(WriteCOM(kPort, -1, 1, &byte), 1);
  EXPECT_EQ(ReceivedAtLeast(1).back(), 0x24);
  peer->Send({0x35});
  QueuedAtLeast(1);
  std::uint32_t waiting = 9;
  EXPECT_EQ(ReadCOM(kPort, -1, 1, &byte, &waiting), 1);
  EXPECT_EQ(byte, 0x35);
}

// The same exchange over a tty: the port is a pseudo-terminal, the test holds its other side.
TEST(TtyIo, ExchangeAndRateOverAPseudoTerminal) {
  testing_support::TempRoot root;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  root.WriteFile("devices/.keep", "");
  ASSERT_EQ(::symlink(terminal.c_str(), root.File("devices/com3").c_str()), 0);
  testing_support::AttachedLibrary library;

  ASSERT_EQ(OpenCOM(kPort, 9600), 1);
  Bytes data = {0xC1, 0x00, 0x7F};
  EXPECT_EQ(WriteCOM(kPort, -1, 3, data.data()), 1);
  Bytes got;
  testing_support::Eventually([&] {
    pollfd readable = {master, POLLIN, 0};
    if (::poll(&readable, 1, 20) > 0) {
      std::uint8_t chunk[16];
      const ssize_t n = ::read(master, chunk, sizeof chunk);
      if (n > 0) got.insert(got.end(), chunk, chunk + n);
    }
    return got.size() >= 3;
  });
  EXPECT_EQ(got, data);

  const Bytes answer = {0x0A, 0x0B, 0x0C};
  ASSERT_EQ(::write(master, answer.data(), answer.size()), 3);
  Bytes buffer(4, 0);
  std::uint32_t waiting = 99;
  EXPECT_EQ(ReadCOM(kPort, -1, 2, buffer.data(), &waiting), 2);
  EXPECT_EQ(waiting, 1u);
  int16_t shortRead = -1;
  const double ms = TimeOf([&] { shortRead = ReadCOM(kPort, -1, 2, buffer.data(), &waiting); });
  EXPECT_EQ(shortRead, 1) << "one byte was left, two asked for";
  EXPECT_EQ(buffer[0], 0x0C);
  EXPECT_GE(ms, 2 * 40 + 40 - 15);
  EXPECT_LT(ms, kGenerous);

  EXPECT_EQ(SetupCOM(kPort, 19200), 1);
  const int slave = ::open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  termios line = {};
  ASSERT_EQ(::tcgetattr(slave, &line), 0);
  EXPECT_EQ(::cfgetospeed(&line), static_cast<speed_t>(B19200));
  EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(line.c_cflag & PARENB, 0u);
  ::close(slave);
  EXPECT_EQ(CloseCOM(kPort), 1);
  ::close(master);
}

class IoLogTest : public IoTest {
 protected:
  IoLogTest() : IoTest(4) {}
};

TEST_F(IoLogTest, TrafficAndExtraBytesAreLogged) {
  Bytes data = {0xC1, 0x0F};
  EXPECT_EQ(WriteCOM(kPort, -1, 2, data.data()), 1);
  peer->Send({0xAB, 0xCD, 0xEF});
  QueuedAtLeast(3);
  unsigned char byte = 0;
  std::uint32_t waiting = 0;
  EXPECT_EQ(ReadCOM(kPort, 10, 1, &byte, &waiting), 1);
  EXPECT_EQ(waiting, 2u);
  FlushCOM(kPort);
  const std::string log = LogText(root);
  for (const char* text : {
           "__VESCOMX_3_WriteCOM>> length 2, timeout -1\n  send:    C1 0F \n",
           "__VESCOMX_3_WriteCOM>> stat 1, written 2\n",
           "__VESCOMX_3_ReadCOM>> length 1, timeout 10\n",
           "__VESCOMX_3_ReadCOM>> read length 1\n  data:    AB \n",
           "__VESCOMX_3_ReadCOM>> found 2 bytes extra\n",
           "__VESCOMX_3_FlushCOM>> result 1, lasterror ",
       }) {
    EXPECT_NE(log.find(text), std::string::npos) << text << "\n---\n" << log;
  }
}

}  // namespace
}  // namespace port_testing

// The tty driver on a pseudo-terminal: the port is the terminal side (devices/comN links to
// it), the test holds the other side as the device would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/win32_host.h"
#include "test_support.h"

using testing_support::Eventually;
using testing_support::TempRoot;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the host's Win32 serial calls against a pseudo-terminal pair, so bytes, line settings and
// time-outs pass through a real tty. The helper class owns the master side and links the terminal
// side into the temporary root, so it has to exist before the port is opened by number. Each test
// then starts overlapped transfers on the port, waits on the record's event and fetches the byte
// count, while the master descriptor supplies, collects or inspects the other end.
class PseudoTerminal {
 public:
  explicit PseudoTerminal(const TempRoot& root, int port) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The terminal side can be opened only after both grantpt and unlockpt succeed. A constructor
    // cannot use ASSERT macros, so a failed setup aborts.
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) std::abort();
    // symlink() needs the devices directory to be there already.
    root.WriteFile("devices/.keep", "");
    const std::string link = root.File("devices/com" + std::to_string(port));
    if (::symlink(::ptsname(master_), link.c_str()) != 0) std::abort();
  }
  ~PseudoTerminal() { Hangup(); }
  void Hangup() {
    if (master_ >= 0) ::close(master_);
    // Marks the descriptor as closed, so the destructor after an explicit Hangup does not close a
    // number that may since belong to another file.
    master_ = -1;
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  int master() const { return master_; }
  void Send(const Bytes& bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Returns early with fewer bytes if ten seconds pass, and may return more than count when one
  // read brings extra, so a comparison by the caller catches both loss and surplus.
  Bytes Receive(std::size_t count) {
    Bytes got;
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (got.size() < count && Clock::now() < end) {
      pollfd readable = {master_, POLLIN, 0};
      // The short poll keeps the loop coming back to its deadline even when nothing arrives.
      if (::poll(&readable, 1, 100) <= 0) continue;
      std::uint8_t chunk[256];
      const ssize_t n = ::read(master_, chunk, sizeof chunk);
      if (n > 0) got.insert(got.end(), chunk, chunk + n);
    }
    return got;
  }

 private:
  int master_ = -1;
};

HANDLE OpenPort(int port) {
  const std::string name = "COM" + std::to_string(port);
  return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED, nullptr);
}

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

TEST(HostSerialTty, BytesPassBothWaysAndTheRateReachesTheLine) {
  TempRoot root;
  PseudoTerminal terminal(root, 4);
  HANDLE port = OpenPort(4);
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  OVERLAPPED record = {};
  // Manual reset: the event stays signalled after a wait. It is reused without ResetEvent, so each
  // new transfer has to clear it on starting, or the next wait would return at once.
  record.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);

  // Every byte value passes unchanged: the line is raw.
  Bytes all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  DWORD count = 0;
  ASSERT_FALSE(WriteFile(port, all.data(), 256, &count, &record));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  ASSERT_EQ(WaitForSingleObject(record.hEvent, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  ASSERT_TRUE(GetOverlappedResult(port, &record, &count, FALSE));
  EXPECT_EQ(count, 256u);
  EXPECT_EQ(terminal.Receive(256), all);

  // All zeros means no time-out at all: the read below ends only once its six bytes are there.
  COMMTIMEOUTS timeouts = {0, 0, 0, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(port, &timeouts));
  // Includes CR, LF, XON and XOFF, which a tty outside raw mode could translate or swallow.
  terminal.Send({0x00, 0x0D, 0x0A, 0x11, 0x13, 0xFF});
  ASSERT_TRUE(Eventually([&] {
    DWORD errors = 0;
    COMSTAT status = {};
    ClearCommError(port, &errors, &status);
    return status.cbInQue == 6;
  }));
  BYTE buffer[6] = {};
  ASSERT_FALSE(ReadFile(port, buffer, 6, &count, &record));
  ASSERT_EQ(WaitForSingleObject(record.hEvent, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  ASSERT_TRUE(GetOverlappedResult(port, &record, &count, FALSE));
  EXPECT_EQ(Bytes(buffer, buffer + count), (Bytes{0x00, 0x0D, 0x0A, 0x11, 0x13, 0xFF}));

  struct Rate {
    DWORD baud;
    speed_t speed;
  };
  for (const Rate rate : {Rate{115200, B115200}, Rate{9600, B9600}, Rate{57600, B57600}}) {
    DCB dcb = {};
    // Starts from the current state so that only the fields set below change.
    ASSERT_TRUE(GetCommState(port, &dcb));
    dcb.BaudRate = rate.baud;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;  // no modem lines here: tolerated
    ASSERT_TRUE(SetCommState(port, &dcb));
    termios line = {};
    // Both sides of a pseudo-terminal share one termios, so the master shows what the port has
    // set.
    ASSERT_EQ(::tcgetattr(terminal.master(), &line), 0);
    EXPECT_EQ(::cfgetospeed(&line), rate.speed) << rate.baud;
    EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  }
  DCB dcb = {};
  ASSERT_TRUE(GetCommState(port, &dcb));
  dcb.BaudRate = 12345;  // no such rate on a tty
  EXPECT_FALSE(SetCommState(port, &dcb));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // No modem lines: DSR and CTS read as asserted, so DSR flow control lets bytes go.
  DWORD modem = 0;
  ASSERT_TRUE(GetCommModemStatus(port, &modem));
  EXPECT_NE(modem & MS_DSR_ON, 0u);
  EXPECT_NE(modem & MS_CTS_ON, 0u);
  EXPECT_TRUE(SetCommBreak(port));
  EXPECT_TRUE(ClearCommBreak(port));
  CloseHandle(record.hEvent);
  CloseHandle(port);
}

TEST(HostSerialTty, AReadEndsAtItsTimeoutWithWhatHasArrived) {
  TempRoot root;
  PseudoTerminal terminal(root, 4);
  HANDLE port = OpenPort(4);
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  COMMTIMEOUTS timeouts = {0, 10, 80, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(port, &timeouts));
  OVERLAPPED record = {};
  record.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  terminal.Send({0x42});
  BYTE buffer[4] = {};
  DWORD count = 99;
  const auto start = Clock::now();
  ASSERT_FALSE(ReadFile(port, buffer, 4, &count, &record));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  // Not over half-way through, however late this thread gets to look.
  if (WaitForSingleObject(record.hEvent, 60) != WAIT_TIMEOUT) {
    EXPECT_GE(MsSince(start), 119);
  }
  ASSERT_EQ(WaitForSingleObject(record.hEvent, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_GE(MsSince(start), 119);
  EXPECT_LE(MsSince(start), 120 + 2000);
  ASSERT_TRUE(GetOverlappedResult(port, &record, &count, FALSE));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(buffer[0], 0x42);

  // Once the other side has gone, a read still ends at its time-out.
  terminal.Hangup();
  timeouts = {0, 0, 50, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(port, &timeouts));
  const auto late = Clock::now();
  ASSERT_FALSE(ReadFile(port, buffer, 4, &count, &record));
  ASSERT_EQ(WaitForSingleObject(record.hEvent, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_GE(MsSince(late), 49);
  EXPECT_TRUE(GetOverlappedResult(port, &record, &count, FALSE));
  EXPECT_EQ(count, 0u);
  CloseHandle(record.hEvent);
  CloseHandle(port);
}

// A write that has completed has handed its bytes on: the purge before the next exchange must
// not take them back before the device has read them (the kernel drops what it has not yet
// passed on, which on a pseudo-terminal is a matter of when its worker runs: hence many
// rounds). The purge of the input still empties what has come in.
TEST(HostSerialTty, APurgeKeepsWhatACompletedWriteSentAndEmptiesTheInput) {
  TempRoot root;
  PseudoTerminal terminal(root, 4);
  HANDLE port = OpenPort(4);
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  OVERLAPPED record = {};
  record.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  terminal.Send({0x11, 0x22, 0x33});
  ASSERT_TRUE(Eventually([&] {
    DWORD errors = 0;
    COMSTAT status = {};
    ClearCommError(port, &errors, &status);
    return status.cbInQue == 3;
  }));

  constexpr int kRounds = 300;
  Bytes sent;
  for (int round = 0; round < kRounds; ++round) {
    const Bytes bytes = {0xE3, static_cast<std::uint8_t>(round)};
    DWORD count = 0;
    if (!WriteFile(port, bytes.data(), 2, &count, &record)) {
      ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
      ASSERT_EQ(WaitForSingleObject(record.hEvent, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    }
    ASSERT_TRUE(GetOverlappedResult(port, &record, &count, FALSE));
    ASSERT_EQ(count, 2u);
    sent.insert(sent.end(), bytes.begin(), bytes.end());
    ASSERT_TRUE(PurgeComm(port, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR));
    if (round == 0) {
      DWORD errors = 0;
      COMSTAT status = {};
      ASSERT_TRUE(ClearCommError(port, &errors, &status));
      EXPECT_EQ(status.cbInQue, 0u);
    }
  }
  EXPECT_EQ(terminal.Receive(sent.size()), sent);
  CloseHandle(record.hEvent);
  CloseHandle(port);
}

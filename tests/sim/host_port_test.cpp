// The socket transport end to end against the host layer: COM1 opened with CreateFileA
// through the root's device map, driven with the Win32 serial calls the port layer uses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "host/win32_host.h"
#include "sim/socket_transport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

struct Root {
  Root() {
    char pattern[] = "/tmp/vestral-sim-root-XXXXXX";
    path = mkdtemp(pattern);
    setenv("VESTRAL_ROOT", path.c_str(), 1);
  }
  ~Root() {
    unsetenv("VESTRAL_ROOT");
    std::system(("rm -rf '" + path + "'").c_str());
  }
  std::string path;
};

class Port {
 public:
  Port() {
    handle_ =
        CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    COMMTIMEOUTS timeouts = {0, 0, 1000, 0, 1000};
    if (handle_ != INVALID_HANDLE_VALUE) SetCommTimeouts(handle_, &timeouts);
  }
  ~Port() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  bool open() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE handle() const { return handle_; }

  void Rate(DWORD baud) {
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(handle_, &dcb));
    dcb.BaudRate = baud;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    ASSERT_TRUE(SetCommState(handle_, &dcb));
  }
  // One string out, then exactly `answers` bytes back (or what came within the time-out).
  Bytes Exchange(const Bytes& bytes, DWORD answers) {
    PurgeComm(handle_, PURGE_RXCLEAR | PURGE_TXCLEAR);
    DWORD sent = 0;
    EXPECT_TRUE(WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &sent, nullptr));
    Bytes got(answers);
    DWORD read = 0;
    if (answers > 0) {
      EXPECT_TRUE(ReadFile(handle_, got.data(), answers, &read, nullptr));
    }
    got.resize(read);
    return got;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST(HostPort, LibraryStyleExchangesThroughCreateFileAReachTheChip) {
  Root root;
  sim::SocketAdapter adapter(root.path + "/adapter.sock");
  ASSERT_TRUE(sim::LinkComPort(root.path, 1, adapter.path()));
  Port port;
  ASSERT_TRUE(port.open());
  port.Rate(9600);

  EXPECT_EQ(port.Exchange({0xC5}, 0), Bytes{});  // timing byte after power-on
  ASSERT_TRUE(adapter->WaitForReceived(1, 5s));
  EXPECT_EQ(port.Exchange({0xE3, 0x0F, 0x95}, 2), (Bytes{0x00, 0x97}));
  DWORD modem = 0;
  ASSERT_TRUE(GetCommModemStatus(port.handle(), &modem));
  EXPECT_TRUE(modem & MS_DSR_ON);

  // Baud change: the write at 9600, the port follows, the read-back at the new rate.
  port.Exchange({0x77}, 1);
  port.Rate(115200);
  EXPECT_EQ(port.Exchange({0x0F}, 1), Bytes{0x06});
  // The port back at 9600 without telling the chip: the chip does not understand it.
  port.Rate(9600);
  EXPECT_EQ(port.Exchange({0x0F}, 1), Bytes{});

  // Power-on reset by a 60 ms break brings both back together. The emulator times it from
  // when it sees it begin.
  ASSERT_TRUE(SetCommBreak(port.handle()));
  ASSERT_TRUE(adapter->WaitForTrace(
      [](const sim::Trace& trace) {
        return std::any_of(trace.entries().begin(), trace.entries().end(), [](const auto& e) {
          return e.kind == sim::TraceKind::kBreak && e.value == 1;
        });
      },
      5s));
  std::this_thread::sleep_for(60ms);
  ASSERT_TRUE(ClearCommBreak(port.handle()));
  port.Exchange({0xC5}, 0);
  EXPECT_EQ(port.Exchange({0xE3, 0x0F, 0x95}, 2), (Bytes{0x00, 0x97}));

  const sim::Trace trace = adapter->trace();
  EXPECT_EQ(trace.Received(),
            (Bytes{0xC5, 0xE3, 0x0F, 0x95, 0x77, 0x0F, 0x0F, 0xC5, 0xE3, 0x0F, 0x95}));
  EXPECT_EQ(trace.Received(sim::Reception::kGarbage), Bytes{0x0F});
  std::vector<std::uint32_t> rates;
  sim::Micros breakLength = 0;
  for (const auto& e : trace.entries()) {
    if (e.kind == sim::TraceKind::kRate && (rates.empty() || rates.back() != e.value))
      rates.push_back(e.value);
    if (e.kind == sim::TraceKind::kBreak && e.value == 0) breakLength = e.length;
  }
  EXPECT_EQ(rates, (std::vector<std::uint32_t>{9600, 115200, 9600}));
  EXPECT_GE(breakLength, 55'000);
}

// As on Windows, a serial port has one opener: another open fails while the port is open in
// any handle, duplicates included, and succeeds once the last of them is closed.
TEST(HostPort, AnOpenPortRefusesAnotherOpenUntilItsLastHandleCloses) {
  Root root;
  sim::SocketAdapter adapter(root.path + "/adapter.sock");
  ASSERT_TRUE(sim::LinkComPort(1, adapter.path()));
  auto first = std::make_unique<Port>();
  ASSERT_TRUE(first->open());
  first->Rate(9600);
  first->Exchange({0xC5}, 0);
  HANDLE duplicate = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), first->handle(), GetCurrentProcess(), &duplicate,
                              0, FALSE, DUPLICATE_SAME_ACCESS));

  Port refused;
  EXPECT_FALSE(refused.open());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(first->Exchange({0xE3, 0x0F, 0x95}, 2), (Bytes{0x00, 0x97})) << "the first is served";

  first.reset();
  EXPECT_FALSE(Port().open()) << "the duplicate still holds the port";
  ASSERT_TRUE(CloseHandle(duplicate));
  Port again;
  EXPECT_TRUE(again.open());
  EXPECT_EQ(adapter.connections(), 2);
}

TEST(HostPort, SilentAdapterGivesTheReadItsTimeOut) {
  Root root;
  sim::SocketAdapter adapter(root.path + "/adapter.sock");
  ASSERT_TRUE(sim::LinkComPort(1, adapter.path()));  // the root of $VESTRAL_ROOT
  Port port;
  ASSERT_TRUE(port.open());
  port.Rate(9600);
  port.Exchange({0xC5}, 0);
  ASSERT_TRUE(adapter->WaitForReceived(1, 5s));
  adapter->SetSilent(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(port.Exchange({0xE3, 0x0F, 0x95}, 2), Bytes{});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(adapter->trace().Received(sim::Reception::kAbsent), (Bytes{0xE3, 0x0F, 0x95}));
}

}  // namespace

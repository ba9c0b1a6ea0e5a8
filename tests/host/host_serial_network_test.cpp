// The host layer's network serial ports against a scripted server: what the port says in
// Telnet's COM port option for each change of the line, the escaping of 0xFF, the modem-state
// notices, purges, flow control, servers that refuse or stay mute, and a connection that drops.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/serial/network/telnet_com_port.h"
#include "host/serial/serial_device.h"
#include "host/win32_host.h"
#include "overlapped_port.h"
#include "telnet_peer.h"
#include "test_support.h"

using testing_support::Eventually;
using testing_support::TelnetPeer;
using testing_support::TempRoot;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using Command = TelnetPeer::Command;
using namespace telnet;

namespace {

constexpr double kLateMs = 2000;  // a loaded machine may be that late

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

DWORD InQueue(HANDLE port) {
  DWORD errors = 0;
  COMSTAT status = {};
  EXPECT_TRUE(ClearCommError(port, &errors, &status));
  return status.cbInQue;
}

void SetTimeouts(HANDLE port, DWORD readConstant, DWORD writeConstant) {
  COMMTIMEOUTS timeouts = {0, 0, readConstant, 0, writeConstant};
  ASSERT_TRUE(SetCommTimeouts(port, &timeouts));
}

DWORD ModemStatus(HANDLE port) {
  DWORD status = 0;
  EXPECT_TRUE(GetCommModemStatus(port, &status));
  return status;
}

using Port = testing_support::OverlappedPort;
using testing_support::OpenComPort;

// The commands the peer has received once `count` of them have come.
std::vector<Command> CommandsAtLeast(const TelnetPeer& peer, std::size_t count) {
  Eventually([&] { return peer.Commands().size() >= count; }, std::chrono::seconds(5));
  return peer.Commands();
}

// The commands of an open: masks, line, flow control, break, DTR and RTS.
constexpr std::size_t kOpeningCommands = 11;

// A port open on a scripted server, the open's own commands already come and forgotten.
struct OpenedOnPeer {
  TempRoot root;
  TelnetPeer peer;
  Port port;
  explicit OpenedOnPeer(TelnetPeer::Behaviour behaviour = {}) : peer(root, 3, behaviour), port(3) {
    EXPECT_NE(port.handle, INVALID_HANDLE_VALUE);
    CommandsAtLeast(peer, kOpeningCommands);
    peer.ClearRecords();
  }
};

}  // namespace

TEST(HostSerialNetwork, DeviceMapEntryForms) {
  struct Case {
    const char* text;
    bool valid;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"rfc2217://127.0.0.1:2000", true, "127.0.0.1", "2000"},
      {"  rfc2217://adapter-7.example:4001\n", true, "adapter-7.example", "4001"},
      {"rfc2217://[::1]:65535\r\n", true, "::1", "65535"},
      {"rfc2217://[fe80::1%eth0]:1", true, "fe80::1%eth0", "1"},
      {"", false, "", ""},
      {"rfc2217://", false, "", ""},
      {"rfc2217://host", false, "", ""},
      {"rfc2217://host:", false, "", ""},
      {"rfc2217://:2000", false, "", ""},
      {"rfc2217://host:0", false, "", ""},
      {"rfc2217://host:65536", false, "", ""},
      {"rfc2217://host:20x0", false, "", ""},
      {"rfc2217://host:2000/path", false, "", ""},
      {"rfc2217://host:2000 more", false, "", ""},
      {"rfc2217://ho st:2000", false, "", ""},
      {"rfc2217://::1:2000", false, "", ""},
      {"rfc2217://[127.0.0.1]:2000", false, "", ""},
      {"rfc2217://[::1]2000", false, "", ""},
      {"rfc2217://host:2000\nrfc2217://other:2001", false, "", ""},
      {"telnet://host:2000", false, "", ""},
      {"/dev/ttyS0", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    host::NetworkPortAddress address;
    ASSERT_EQ(host::ParseNetworkPortEntry(c.text, address), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
  }
}

TEST(HostSerialNetwork, OpeningAgreesOnTheComPortOptionAndSetsTheLine) {
  TempRoot root;
  TelnetPeer peer(root, 3);
  Port port(3);
  ASSERT_NE(port.handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(peer.Connections(), 1);

  // The server offers its options first, so the open can be agreed before the port's own
  // requests have reached the server: wait for them.
  const std::vector<std::pair<std::uint8_t, std::uint8_t>> wanted = {
      {kWill, kBinary}, {kDo, kBinary}, {kWill, kSuppressGoAhead}, {kWill, kComPort}};
  const auto allAsked = [&] {
    const auto asked = peer.Negotiations();
    return std::all_of(wanted.begin(), wanted.end(), [&](const auto& request) {
      return std::find(asked.begin(), asked.end(), request) != asked.end();
    });
  };
  EXPECT_TRUE(Eventually(allAsked, std::chrono::seconds(5)));
  const std::vector<Command> expected = {
      {kSetModemStateMask, {0xFF}},
      {kSetLineStateMask, {0x00}},
      {kSetBaudRate, {0x00, 0x00, 0x25, 0x80}},  // 9600
      {kSetDataSize, {8}},
      {kSetParity, {kParityNone}},
      {kSetStopSize, {kStopOne}},
      {kSetControl, {kControlNoFlow}},
      {kSetControl, {kControlInboundNoFlow}},
      {kSetControl, {kControlBreakOff}},
      {kSetControl, {kControlDtrOn}},
      {kSetControl, {kControlRtsOn}},
  };
  ASSERT_EQ(expected.size(), kOpeningCommands);
  EXPECT_EQ(CommandsAtLeast(peer, expected.size()), expected);

  // The server's first notice is known from the open on; the small strings of an exchange are
  // not held back for more.
  EXPECT_EQ(ModemStatus(port.handle), static_cast<DWORD>(MS_DSR_ON | MS_CTS_ON));
  auto device = host::FindHandleOf<host::SerialObject>(port.handle, host::ObjectKind::Serial);
  ASSERT_TRUE(device);
  int noDelay = 0;
  socklen_t size = sizeof noDelay;
  ASSERT_EQ(::getsockopt(device->fd(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
  EXPECT_NE(noDelay, 0);
}

// A server that refuses the COM port option, says nothing at all, or is not there: the open
// fails, and never waits long.
TEST(HostSerialNetwork, AServerThatIsNoComPortServerIsNotOpened) {
  struct Case {
    const char* what;
    TelnetPeer::Behaviour behaviour;
    bool listening;
    DWORD error;
    double mostMs;
  };
  const Case cases[] = {
      // Well before the 3 s that a mute server is given.
      {"refuses the option", {.comPort = false}, true, ERROR_GEN_FAILURE, kLateMs},
      {"mute", {.negotiates = false}, true, ERROR_GEN_FAILURE, 3000 + kLateMs},
      {"nobody listening", {}, false, ERROR_FILE_NOT_FOUND, kLateMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempRoot root;
    std::optional<TelnetPeer> peer(std::in_place, root, 3, c.behaviour);
    if (!c.listening) {
      const std::string entry = root.ReadFile("devices/com3");
      peer.reset();
      root.WriteFile("devices/com3", entry);
    }
    const auto start = Clock::now();
    SetLastError(0);
    EXPECT_EQ(OpenComPort(3), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_LT(MsSince(start), c.mostMs);
  }
}

// Whoever can rewrite the entry decides where the port's traffic goes: one that anybody may
// write is refused before anything is sent.
TEST(HostSerialNetwork, AnEntryThatAnybodyMayRewriteIsRefused) {
  TempRoot root;
  TelnetPeer peer(root, 3);
  ASSERT_EQ(::chmod(root.File("devices/com3").c_str(), 0666), 0);
  EXPECT_EQ(OpenComPort(3), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // An open that is allowed connects, and the server has taken in every connection made
  // before it once it negotiates with this one: that is the only one.
  ASSERT_EQ(::chmod(root.File("devices/com3").c_str(), 0600), 0);
  const HANDLE allowed = OpenComPort(3);
  ASSERT_NE(allowed, INVALID_HANDLE_VALUE);
  EXPECT_EQ(peer.Connections(), 1) << "the refused open connected";
  CloseHandle(allowed);
}

TEST(HostSerialNetwork, LineChangesGoAsComPortCommands) {
  OpenedOnPeer opened;
  TelnetPeer& peer = opened.peer;
  Port& port = opened.port;
  const auto withDcb = [&](std::function<void(DCB&)> change) {
    return [&, change] {
      DCB dcb = {};
      ASSERT_TRUE(GetCommState(port.handle, &dcb));
      change(dcb);
      ASSERT_TRUE(SetCommState(port.handle, &dcb));
    };
  };
  struct Case {
    const char* what;
    std::function<void()> action;
    std::vector<Command> expected;
  };
  const std::vector<Case> cases = {
      {"rate",
       withDcb([](DCB& d) { d.BaudRate = 115200; }),
       {{kSetBaudRate, {0x00, 0x01, 0xC2, 0x00}}}},
      // 0xFF in a command's value travels doubled, as in data.
      {"rate with 0xFF",
       withDcb([](DCB& d) { d.BaudRate = 0xFFFF; }),
       {{kSetBaudRate, {0x00, 0x00, 0xFF, 0xFF}}}},
      {"no change", withDcb([](DCB&) {}), {}},
      {"DTR and RTS low",
       withDcb([](DCB& d) {
         d.fDtrControl = DTR_CONTROL_DISABLE;
         d.fRtsControl = RTS_CONTROL_DISABLE;
       }),
       {{kSetControl, {kControlDtrOff}}, {kSetControl, {kControlRtsOff}}}},
      {"RTS high",
       withDcb([](DCB& d) { d.fRtsControl = RTS_CONTROL_ENABLE; }),
       {{kSetControl, {kControlRtsOn}}}},
      {"DTR high",
       withDcb([](DCB& d) { d.fDtrControl = DTR_CONTROL_ENABLE; }),
       {{kSetControl, {kControlDtrOn}}}},
      {"format",
       withDcb([](DCB& d) {
         d.ByteSize = 7;
         d.Parity = EVENPARITY;
         d.StopBits = TWOSTOPBITS;
       }),
       {{kSetDataSize, {7}}, {kSetParity, {kParityEven}}, {kSetStopSize, {kStopTwo}}}},
      {"flow control", withDcb([](DCB& d) { d.fOutX = 1; }), {{kSetControl, {kControlXonXoff}}}},
      {"break on",
       [&] { ASSERT_TRUE(SetCommBreak(port.handle)); },
       {{kSetControl, {kControlBreakOn}}}},
      {"break on again", [&] { ASSERT_TRUE(SetCommBreak(port.handle)); }, {}},
      {"break off",
       [&] { ASSERT_TRUE(ClearCommBreak(port.handle)); },
       {{kSetControl, {kControlBreakOff}}}},
      {"purge input",
       [&] { ASSERT_TRUE(PurgeComm(port.handle, PURGE_RXCLEAR)); },
       {{kPurgeData, {kPurgeReceive}}}},
      // What the server holds came from completed writes: an output purge leaves it be.
      {"purge output", [&] { ASSERT_TRUE(PurgeComm(port.handle, PURGE_TXCLEAR)); }, {}},
      {"purge all",
       [&] { ASSERT_TRUE(PurgeComm(port.handle, 0x0F)); },
       {{kPurgeData, {kPurgeReceive}}}},
      {"aborts alone",
       [&] { ASSERT_TRUE(PurgeComm(port.handle, PURGE_RXABORT | PURGE_TXABORT)); },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    peer.ClearRecords();
    c.action();
    // A marker after it: everything before has arrived once the marker has.
    ASSERT_TRUE(PurgeComm(port.handle, PURGE_RXCLEAR));
    std::vector<Command> got = CommandsAtLeast(peer, c.expected.size() + 1);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), (Command{kPurgeData, {kPurgeReceive}}));
    got.pop_back();
    EXPECT_EQ(got, c.expected);
  }
}

// Data bytes 0xFF travel doubled both ways; the server's stream may be cut anywhere, through a
// doubled 0xFF or a notice, and notices may come between data bytes.
TEST(HostSerialNetwork, DataPassesWithIacDoubledWhereverTheStreamIsCut) {
  OpenedOnPeer opened;
  TelnetPeer& peer = opened.peer;
  Port& port = opened.port;

  Bytes all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  all.insert(all.end(), {0xFF, 0xFF, 0x0D, 0x00, 0x0D, 0x0A});
  DWORD written = 0;
  ASSERT_TRUE(port.Write(all, written));
  EXPECT_EQ(written, all.size());
  ASSERT_TRUE(Eventually([&] { return peer.Received().size() >= all.size(); }));
  EXPECT_EQ(peer.Received(), all);
  EXPECT_EQ(peer.Wire(), TelnetPeer::Escaped(all));

  Bytes stream;
  for (std::uint8_t byte : all) {
    stream.push_back(byte);
    if (byte == kIac) stream.push_back(kIac);
    if (byte == 0x80) {
      const Bytes notice =
          TelnetPeer::Subnegotiation(kServerOffset + kNotifyModemState, {kModemCts});
      stream.insert(stream.end(), notice.begin(), notice.end());
    }
  }
  for (std::size_t at = 0, piece = 1; at < stream.size(); at += piece, piece = piece % 5 + 1) {
    peer.SendRaw(Bytes(stream.begin() + static_cast<long>(at),
                       stream.begin() + static_cast<long>(std::min(stream.size(), at + piece))));
    if (at % 7 == 0) ::usleep(500);
  }
  EXPECT_EQ(port.Read(static_cast<DWORD>(all.size())), all);
  EXPECT_EQ(InQueue(port.handle), 0u);
  EXPECT_EQ(ModemStatus(port.handle), static_cast<DWORD>(MS_CTS_ON));
}

// Outside binary mode a CR travels as CR NUL, both ways.
TEST(HostSerialNetwork, WithoutBinaryModeACrTravelsAsCrNul) {
  OpenedOnPeer opened({.binary = false});
  TelnetPeer& peer = opened.peer;
  Port& port = opened.port;
  DWORD written = 0;
  ASSERT_TRUE(port.Write({0x41, 0x0D, 0x0D, 0xFF}, written));
  ASSERT_TRUE(Eventually([&] { return peer.Wire().size() >= 7; }));
  EXPECT_EQ(peer.Wire(), (Bytes{0x41, 0x0D, 0x00, 0x0D, 0x00, 0xFF, 0xFF}));
  peer.SendRaw({0x0D, 0x00, 0x0D, 0x0A, 0x00});
  EXPECT_EQ(port.Read(4), (Bytes{0x0D, 0x0D, 0x0A, 0x00}));
}

TEST(HostSerialNetwork, ModemStateNoticesAreTheModemLinesAndDsrHoldsWrites) {
  OpenedOnPeer opened;
  TelnetPeer& peer = opened.peer;
  Port& port = opened.port;
  struct Case {
    std::uint8_t state;
    DWORD status;
  };
  const Case cases[] = {
      {0x00, 0},
      {kModemDsr | 0x02, MS_DSR_ON},  // a delta bit beside it changes nothing
      {kModemCd | kModemRing | kModemDsr | kModemCts,
       MS_RLSD_ON | MS_RING_ON | MS_DSR_ON | MS_CTS_ON},
      {kModemCts, MS_CTS_ON},
  };
  for (const Case& c : cases) {
    peer.SendModemState(c.state);
    EXPECT_TRUE(Eventually([&] { return ModemStatus(port.handle) == c.status; })) << int{c.state};
  }

  // DSR is low: under DSR flow control a write waits, and goes once the notice says DSR is up.
  DCB dcb = {};
  ASSERT_TRUE(GetCommState(port.handle, &dcb));
  dcb.fOutxDsrFlow = 1;
  ASSERT_TRUE(SetCommState(port.handle, &dcb));
  SetTimeouts(port.handle, 0, 0);
  peer.ClearRecords();
  port.StartWrite({0x5A});
  EXPECT_EQ(WaitForSingleObject(port.write.hEvent, 100), static_cast<DWORD>(WAIT_TIMEOUT));
  peer.Settle();  // what the port has sent by now has reached the server
  EXPECT_TRUE(peer.Received().empty());
  peer.SendModemState(kModemDsr);
  DWORD written = 0;
  ASSERT_TRUE(port.Finish(port.write, written));
  EXPECT_EQ(written, 1u);
  EXPECT_TRUE(Eventually([&] { return peer.Received() == Bytes{0x5A}; }));
}

// A purge empties what the server had sent before it answered, as a local purge empties what
// had reached the port: data that was on its way is gone, data after the answer stays.
TEST(HostSerialNetwork, APurgeDropsWhatTheServerSentBeforeItsAnswer) {
  OpenedOnPeer opened;
  TelnetPeer& peer = opened.peer;
  Port& port = opened.port;
  peer.Send({1, 2});
  ASSERT_TRUE(Eventually([&] { return InQueue(port.handle) == 2; }));
  peer.SendBeforePurgeAnswer({3, 4, 0xFF});
  ASSERT_TRUE(PurgeComm(port.handle, 0x0F));
  EXPECT_EQ(InQueue(port.handle), 0u);
  peer.Send({7, 8});
  EXPECT_EQ(port.Read(2), (Bytes{7, 8}));
  EXPECT_EQ(InQueue(port.handle), 0u);
}

// A server that never answers purges is waited for once, then not again on that connection.
TEST(HostSerialNetwork, AServerThatDoesNotAnswerPurgesIsWaitedForOnce) {
  OpenedOnPeer opened({.answersPurges = false});
  TelnetPeer& peer = opened.peer;
  Port& port = opened.port;
  peer.Send({1});
  ASSERT_TRUE(Eventually([&] { return InQueue(port.handle) == 1; }));
  auto start = Clock::now();
  ASSERT_TRUE(PurgeComm(port.handle, PURGE_RXCLEAR));
  EXPECT_GE(MsSince(start), 999);
  EXPECT_LT(MsSince(start), 1000 + kLateMs);
  EXPECT_EQ(InQueue(port.handle), 0u);
  // The second asks the server nothing: after a line change that it does send, that change
  // is all that came. Nor does it wait for an answer (which takes the first 999 ms and more).
  peer.ClearRecords();
  start = Clock::now();
  ASSERT_TRUE(PurgeComm(port.handle, PURGE_RXCLEAR));
  EXPECT_LT(MsSince(start), 999);
  DCB dcb = {};
  ASSERT_TRUE(GetCommState(port.handle, &dcb));
  dcb.BaudRate = 19200;
  ASSERT_TRUE(SetCommState(port.handle, &dcb));
  EXPECT_EQ(CommandsAtLeast(peer, 1),
            (std::vector<Command>{{kSetBaudRate, {0x00, 0x00, 0x4B, 0x00}}}));
  peer.Send({9});
  EXPECT_EQ(port.Read(1), (Bytes{9}));
}

// The server's flow control: while it has asked for a pause, nothing is sent.
TEST(HostSerialNetwork, TheServerCanSuspendTransmission) {
  OpenedOnPeer opened;
  TelnetPeer& peer = opened.peer;
  Port& port = opened.port;
  // A data byte after the suspension tells when the port has read it.
  Bytes suspend = TelnetPeer::Subnegotiation(kServerOffset + kFlowControlSuspend, {});
  suspend.push_back(0x01);
  peer.SendRaw(suspend);
  ASSERT_TRUE(Eventually([&] { return InQueue(port.handle) == 1; }));
  SetTimeouts(port.handle, 0, 0);
  port.StartWrite({0x11, 0x22});
  EXPECT_EQ(WaitForSingleObject(port.write.hEvent, 100), static_cast<DWORD>(WAIT_TIMEOUT));
  peer.Settle();
  EXPECT_TRUE(peer.Received().empty());
  peer.SendRaw(TelnetPeer::Subnegotiation(kServerOffset + kFlowControlResume, {}));
  DWORD written = 0;
  ASSERT_TRUE(port.Finish(port.write, written));
  EXPECT_EQ(written, 2u);
  EXPECT_TRUE(Eventually([&] { return peer.Received() == (Bytes{0x11, 0x22}); }));
}

// A lost connection fails the pending transfer and every later one at once, whatever their
// time-outs; the next open connects again.
TEST(HostSerialNetwork, ALostConnectionFailsTransfersAtOnceAndTheNextOpenConnectsAgain) {
  TempRoot root;
  TelnetPeer peer(root, 3);
  auto port = std::make_unique<Port>(3);
  ASSERT_NE(port->handle, INVALID_HANDLE_VALUE);
  SetTimeouts(port->handle, 0, 0);  // no time-out: only the loss can end the read
  BYTE buffer[4] = {};
  port->StartRead(buffer, 4);
  peer.Send({0x42});
  ASSERT_TRUE(Eventually([&] { return InQueue(port->handle) == 0; }));
  const auto lost = Clock::now();
  peer.DropConnections();
  DWORD got = 99;
  EXPECT_FALSE(port->Finish(port->read, got));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_EQ(got, 1u);
  EXPECT_LT(MsSince(lost), kLateMs);

  SetTimeouts(port->handle, 5000, 5000);
  const auto later = Clock::now();
  port->StartRead(buffer, 4);
  EXPECT_FALSE(port->Finish(port->read, got));
  EXPECT_EQ(got, 0u);
  DWORD written = 99;
  EXPECT_FALSE(port->Write({1, 2}, written));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_LT(MsSince(later), kLateMs);
  DCB dcb = {};
  ASSERT_TRUE(GetCommState(port->handle, &dcb));
  dcb.BaudRate = 19200;
  EXPECT_FALSE(SetCommState(port->handle, &dcb));
  EXPECT_FALSE(SetCommBreak(port->handle));
  EXPECT_EQ(ModemStatus(port->handle), 0u);
  EXPECT_TRUE(PurgeComm(port->handle, 0x0F));

  port.reset();
  Port again(3);
  ASSERT_NE(again.handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(peer.Connections(), 2);
  ASSERT_TRUE(again.Write({0x33}, written));
  EXPECT_TRUE(
      Eventually([&] { return !peer.Received().empty() && peer.Received().back() == 0x33; }));
}

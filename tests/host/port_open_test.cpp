// Opening, setting up and closing a port in one process, against a scripted device; and the
// refusal of arguments that would reach outside the per-port tables or the caller's buffers.
#include <cstring>
#include <functional>

#include "port_fixture.h"

namespace port_testing {
namespace {

using OpenTest = PortTest;

// These tests drive OpenCOM, SetupCOM, CloseCOM, FreeCOM and the transfer calls from one process
// and check each result from several sides: the return value, the caller's handle, the overlapped
// events in PortEvents, and what the scripted peer saw. The peer reports asynchronously, so a
// check for an expected event polls with Eventually. ClearEvents empties the event list but leaves
// the connection count running, which lets a test tell a reopened device from one that stayed
// open. The log test reads the library's log text instead, and the refusal test compares the
// shared records byte for byte.
TEST_F(OpenTest, FreshOpenSetsTheLineAndASecondOpenChangesNothing) {
  Open(9600);
  ASSERT_TRUE(testing_support::Eventually([&] { return !EventsOf(peer->Events(), Event::Line).empty(); }));
  const Event line = EventsOf(peer->Events(), Event::Line).back();
  EXPECT_EQ(line.baud, 9600u);
  EXPECT_EQ(line.dataBits, 8);
  // The last two fields carry DCB codes, not counts: parity 0 is NOPARITY and stopBits 0 is
  // ONESTOPBIT.
  EXPECT_EQ(line.parity, 0);
  EXPECT_EQ(line.stopBits, 0);
  EXPECT_NE(CallerHandle(), nullptr);
  EXPECT_NE(PortEvents[kPort].readOverlapped.hEvent, nullptr);
  EXPECT_NE(PortEvents[kPort].writeOverlapped.hEvent, nullptr);

  const HANDLE handle = CallerHandle();
  // Clearing here makes the later count meaningful. The wait ends on the event from SetupCOM, and
  // a change made by the second OpenCOM would have come before it, giving two entries or a first
  // baud of 115200.
  peer->ClearEvents();
  EXPECT_EQ(OpenCOM(kPort, 115200), 1);
  EXPECT_EQ(CallerHandle(), handle);
  EXPECT_EQ(SetupCOM(kPort, 57600), 1);
  ASSERT_TRUE(testing_support::Eventually([&] { return !EventsOf(peer->Events(), Event::Line).empty(); }));
  const std::vector<Event> lines = EventsOf(peer->Events(), Event::Line);
  ASSERT_EQ(lines.size(), 1u) << "the second OpenCOM must not have touched the line";
  EXPECT_EQ(lines[0].baud, 57600u);
  EXPECT_EQ(peer->Connections(), 1);
}

// SetupCOM sets 8 data bits, no parity, one stop bit and no flow control, and leaves the DTR
// and RTS control as they were.
TEST_F(OpenTest, SetupWritesTheLineFormatAndKeepsTheModemControl) {
  Open();
  DCB dcb = {};
  dcb.DCBlength = sizeof dcb;
  ASSERT_TRUE(GetCommState(CallerHandle(), &dcb));
  // The format and flow fields get the opposite of what SetupCOM should write, so a value that
  // passes below can't be left over from the open. DTR and RTS control are disabled for the
  // reverse reason: they must come through SetupCOM unchanged.
  dcb.fParity = 1;
  dcb.fOutxCtsFlow = 1;
  dcb.fOutX = 1;
  dcb.fInX = 1;
  dcb.fNull = 1;
  dcb.fAbortOnError = 1;
  dcb.fTXContinueOnXoff = 0;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.Parity = EVENPARITY;
  dcb.StopBits = TWOSTOPBITS;
  dcb.ByteSize = 7;
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  ASSERT_TRUE(SetCommState(CallerHandle(), &dcb));

  EXPECT_EQ(SetupCOM(kPort, 115200), 1);
  DCB after = {};
  after.DCBlength = sizeof after;
  ASSERT_TRUE(GetCommState(CallerHandle(), &after));
  EXPECT_EQ(after.BaudRate, 115200u);
  EXPECT_EQ(after.fBinary, 1u);
  EXPECT_EQ(after.fParity, 0u);
  EXPECT_EQ(after.fOutxCtsFlow, 0u);
  EXPECT_EQ(after.fOutX, 0u);
  EXPECT_EQ(after.fInX, 0u);
  EXPECT_EQ(after.fNull, 0u);
  EXPECT_EQ(after.fAbortOnError, 0u);
  EXPECT_EQ(after.fTXContinueOnXoff, 1u);
  EXPECT_EQ(after.fDtrControl, static_cast<DWORD>(DTR_CONTROL_DISABLE));
  EXPECT_EQ(after.fRtsControl, static_cast<DWORD>(RTS_CONTROL_DISABLE));
  EXPECT_EQ(after.ByteSize, 8);
  EXPECT_EQ(after.Parity, NOPARITY);
  EXPECT_EQ(after.StopBits, ONESTOPBIT);
  // Both characters are overwritten although XON/XOFF flow control is off. They must still differ,
  // because SetCommState rejects a DCB whose XonChar equals its XoffChar.
  EXPECT_EQ(after.XonChar, 0);
  EXPECT_EQ(after.XoffChar, 1);
  // The list still holds the line events of Open and SetCommState, so waiting for a non-empty list
  // would not do; the newest entry must show 115200.
  ASSERT_TRUE(testing_support::Eventually([&] {
    const std::vector<Event> lines = EventsOf(peer->Events(), Event::Line);
    return !lines.empty() && lines.back().baud == 115200u;
  }));
  const Event line = EventsOf(peer->Events(), Event::Line).back();
  EXPECT_EQ(line.dataBits, 8);
  EXPECT_EQ(line.parity, 0);
  EXPECT_EQ(line.stopBits, 0);
}

// The events are named for the port and the process; another creation of that name within
// the process finds the library's.
TEST_F(OpenTest, EventsCarryPortAndProcessInTheirNames) {
  Open();
  const std::string pid = std::to_string(GetCurrentProcessId());
  for (const std::string direction : {"READ", "WRITE"}) {
    // COM3 is written out, so this name fits only while kPort is 3. The spelling is part of the
    // name and has to match letter for letter.
    const std::string name =
        "ZARN_COMM_" + direction + "_OVERLAPPED_EVENT_FOR_COM3_Proccess" + pid;
    const HANDLE again = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    // Creating an event that exists still returns a valid handle; only the last error tells the
    // two cases apart, so it is read before another call can replace it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << name;
    CloseHandle(again);
  }
}

// A fresh open that fails, at the device or at its line, leaves no handle and no events, and
// the next open starts afresh.
TEST_F(OpenTest, FailedFreshOpenLeavesNothingBehind) {
  struct Case {
    const char* what;
    int port;
    int baud;
  };
  // The two cases stop at different stages. COM0 has no device, so nothing is opened; baud 0 on
  // kPort gets as far as a connection and then fails in the line setup, which has to undo the
  // open.
  for (const Case& c : std::vector<Case>{{"no device COM0", 0, 9600}, {"line refused", kPort, 0}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(OpenCOM(c.port, c.baud), 0);
    EXPECT_EQ(CallerHandle(c.port), nullptr);
    EXPECT_EQ(PortEvents[c.port].readOverlapped.hEvent, nullptr);
    EXPECT_EQ(PortEvents[c.port].writeOverlapped.hEvent, nullptr);
  }
  EXPECT_TRUE(testing_support::Eventually(
      [&] { return !EventsOf(peer->Events(), Event::Disconnect).empty(); }))
      << "the device whose line was refused is closed again";
  Open(9600);
  // One connection comes from the refused line and one from this open; the COM0 attempt never
  // reached this peer.
  EXPECT_EQ(peer->Connections(), 2);
}

TEST_F(OpenTest, CloseAndFreeReleaseTheDeviceAndEvents) {
  for (const auto& release : std::vector<std::function<int16_t()>>{
           [] { return CloseCOM(kPort); }, [] { return FreeCOM(kPort); }}) {
    Open();
    // The count runs on across passes: the first pass reads 1 and expects 2 after reopening, the
    // second reads 3 and expects 4.
    const int connections = peer->Connections();
    EXPECT_EQ(release(), 1);
    EXPECT_EQ(CallerHandle(), nullptr);
    EXPECT_EQ(PortEvents[kPort].readOverlapped.hEvent, nullptr);
    EXPECT_EQ(PortEvents[kPort].writeOverlapped.hEvent, nullptr);
    EXPECT_TRUE(testing_support::Eventually(
        [&] { return !EventsOf(peer->Events(), Event::Disconnect).empty(); }));
    peer->ClearEvents();
    // Opened again afresh: a new connection.
    Open();
    EXPECT_EQ(peer->Connections(), connections + 1);
    EXPECT_EQ(CloseCOM(kPort), 1);
    peer->ClearEvents();
  }
  EXPECT_EQ(FreeCOM(kPort), 1) << "a port nobody holds is released all the same";
}

// Passes log level 5 to the fixture, so that LogText has the library's lines to return.
class OpenLogTest : public PortTest {
 protected:
  OpenLogTest() : PortTest(5) {}
};

TEST_F(OpenLogTest, FreshOpenWritesItsSteps) {
  Open(9600);
  EXPECT_EQ(CloseCOM(kPort), 1);
  // This must follow CloseCOM: on a port already open, OpenCOM returns 1 and ignores the baud, so
  // the failing setup would never be logged.
  EXPECT_EQ(OpenCOM(kPort, 0), 0);
  const std::string log = LogText(root);
  // One joined string proves that these lines follow each other directly. The texts in the loop
  // below are only looked for somewhere in the log, except the last, whose two literals have no
  // comma between them and form one string.
  const std::string expected =
      "__VESCOMX_3_OpenCOM>> baud 9600\n"
      "__VESTRAL_GetCOMDuplicate>> of port 3 for process " +
      [] {
        char pid[16];
        // The process id is logged as eight upper-case hex digits: 4660 becomes 00001234.
        std::snprintf(pid, sizeof pid, "%08X", static_cast<unsigned>(GetCurrentProcessId()));
        return std::string(pid);
      }() + "\n";
  EXPECT_NE(log.find(expected), std::string::npos) << log;
  for (const char* line : {"__VESCOMX_3_OpenCOM>> port has not yet been opened COM3\n",
                           "__VESCOMX_3_OpenCOM>> open COM port\n",
                           "__VESCOMX_3_SetupCOM>> baud 9600, result 1\n",
                           "__VESCOMX_3_CloseCOM>>\n",
                           "__VESCOMX_3_SetupCOM>> baud 0, result 0\n"
                           "__VESCOMX_3_OpenCOM>> could not setup COM port\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n---\n" << log;
  }
}

// Arguments outside what the tables and the caller's buffers allow are refused with 0 and
// touch nothing: not the shared records, not the device, not the caller's variable.
TEST_F(OpenTest, RefusesPortsOutsideTheTablesAndBadBuffers) {
  // With the port open, the kPort cases below can only fail because of their arguments, not for
  // lack of a handle.
  Open();
  unsigned char bytes[4] = {0xA5, 0xA5, 0xA5, 0xA5};
  std::uint32_t waiting = 77;
  struct Case {
    const char* what;
    std::function<int16_t()> call;
  };
  // Two values catch a check made after narrowing to 16 bits: 0x10010 keeps 0x0010, which is 16,
  // and 0x18000 keeps 0x8000, which is -32768 as a signed number.
  const std::vector<Case> cases = {
      {"OpenCOM 16", [] { return OpenCOM(16, 9600); }},
      {"OpenCOM -1", [] { return OpenCOM(-1, 9600); }},
      {"OpenCOM 0x10010 (16 in the low half)", [] { return OpenCOM(0x10010, 9600); }},
      {"SetupCOM 16", [] { return SetupCOM(16, 9600); }},
      {"CloseCOM 16", [] { return CloseCOM(16); }},
      {"CloseCOM -2", [] { return CloseCOM(-2); }},
      {"FreeCOM 0x7FFF", [] { return FreeCOM(0x7FFF); }},
      {"FlushCOM 16", [] { return FlushCOM(16); }},
      {"WriteCOM 16", [&] { return WriteCOM(16, -1, 1, bytes); }},
      {"ReadCOM -1", [&] { return ReadCOM(-1, -1, 1, bytes, &waiting); }},
      {"BreakCOM 16", [] { return BreakCOM(16, -1); }},
      {"PowerCOM -1", [] { return PowerCOM(-1, -1); }},
      {"RTSCOM 16", [] { return RTSCOM(16, -1); }},
      {"DSRHigh 16", [] { return DSRHigh(16); }},
      {"WriteCOM null data", [] { return WriteCOM(kPort, -1, 2, nullptr); }},
      {"WriteCOM negative length", [&] { return WriteCOM(kPort, -1, -1, bytes); }},
      {"WriteCOM length 0x18000 (negative in the low half)",
       [&] { return WriteCOM(kPort, -1, 0x18000, bytes); }},
      {"ReadCOM null buffer", [&] { return ReadCOM(kPort, -1, 2, nullptr, &waiting); }},
      {"ReadCOM negative length", [&] { return ReadCOM(kPort, -1, -3, bytes, &waiting); }},
  };
  // Bytes the device has sent: a refused read must leave them queued.
  peer->Send({0x11, 0x22});
  // Both bytes must be in the input queue before the calls start, otherwise a refused read that
  // consumed data could go unnoticed.
  testing_support::Eventually([] {
    DWORD errors = 0;
    COMSTAT status = {};
    ClearCommError(CallerHandle(), &errors, &status);
    return status.cbInQue == 2;
  });
  peer->ClearEvents();
  // The snapshot is taken after Open, since opening changes the shared records. Comparing after
  // each case names the call that altered them.
  std::vector<unsigned char> before(sizeof shared);
  std::memcpy(before.data(), &shared, sizeof shared);
  const PortEventsEntry eventsBefore = PortEvents[kPort];

  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), 0) << c.what;
    EXPECT_EQ(std::memcmp(before.data(), &shared, sizeof shared), 0) << c.what;
    EXPECT_EQ(waiting, 77u) << c.what;
    EXPECT_EQ(bytes[0], 0xA5) << c.what;
  }
  // PortEvents lies outside the shared records, so the memcmp above does not cover it.
  EXPECT_EQ(PortEvents[kPort].readOverlapped.hEvent, eventsBefore.readOverlapped.hEvent);
  EXPECT_EQ(PortEvents[kPort].writeOverlapped.hEvent, eventsBefore.writeOverlapped.hEvent);
  EXPECT_TRUE(peer->Events().empty()) << "the device saw " << peer->Events().size() << " events";

  // The port is still whole: the queued bytes are there to read.
  EXPECT_EQ(ReadCOM(kPort, -1, 2, bytes, &waiting), 2);
  EXPECT_EQ(bytes[0], 0x11);
  EXPECT_EQ(bytes[1], 0x22);
}

// The last argument may be null, unlike the data buffer. Two bytes are sent and one is read, so
// there can be a remaining count with nowhere to store it.
TEST_F(OpenTest, ReadWithoutWaitingVariableStillReads) {
  Open();
  peer->Send({0x5A, 0x5B});
  unsigned char byte = 0;
  EXPECT_EQ(ReadCOM(kPort, -1, 1, &byte, nullptr), 1);
  EXPECT_EQ(byte, 0x5A);
}

}  // namespace
}  // namespace port_testing

// One port shared by several caller processes: duplicates of the first holder's handle, the
// release rules of FreeCOM and unload, the clean-up of a holder that died, and a process that
// found the process table full.
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "port_fixture.h"

namespace port_testing {
namespace {

using testing_support::Agent;
using testing_support::SharedView;

int RowOf(const SharedView& view, pid_t pid) {
  for (int i = 1; i < kProcessRows; ++i) {
    if (view->ProcessTable[i].inUse == 1 &&
        view->ProcessTable[i].processId == static_cast<DWORD>(pid)) {
      return i;
    }
  }
  return 0;
}

std::string Hex(pid_t pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(pid));
  return text;
}

class SharingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnableLog(root, 5);
    peer.emplace(root, kPort);
  }

  testing_support::TempRoot root;
  std::optional<testing_support::ScriptedPeer> peer;
};

TEST_F(SharingTest, SecondProcessSharesTheFirstsDeviceAndLine) {
  Agent a;
  ASSERT_EQ(a.Call("OpenCOM 3 9600"), 1);
  Agent b;
  ASSERT_EQ(b.Call("OpenCOM 3 19200"), 1);
  EXPECT_EQ(peer->Connections(), 1) << "B must not have opened the device again";
  // The line events travel through a socket: wait for A's.
  std::vector<Event> lines;
  testing_support::Eventually([&] {
    lines = EventsOf(peer->Events(), Event::Line);
    return !lines.empty();
  });
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().baud, 9600u) << "B's baud is not applied to a shared port";

  SharedView view(root);
  const int rowB = RowOf(view, b.pid());
  ASSERT_NE(rowB, 0);
  EXPECT_NE(view->ProcessTable[rowB].portHandle[kPort], nullptr);

  EXPECT_EQ(b.Send("call WriteCOM 3 -1 b0b1"), "ok 1");
  EXPECT_EQ(a.Send("call WriteCOM 3 -1 a0"), "ok 1");
  testing_support::Eventually([&] { return peer->Received().size() >= 3; });
  EXPECT_EQ(peer->Received(), (Bytes{0xB0, 0xB1, 0xA0}));
  peer->Send({0x42, 0x43});
  EXPECT_EQ(b.Send("call ReadCOM 3 500 1"), "ok 1 42 1");
  EXPECT_EQ(a.Send("call ReadCOM 3 500 1"), "ok 1 43 0");

  const pid_t pidA = a.pid();
  const pid_t pidB = b.pid();
  a.Quit();
  b.Quit();
  const std::string log = LogText(root);
  for (const std::string& text : {
           "__VESTRAL_GetCOMDuplicate>> of port 3 for process " + Hex(pidB) + "\n",
           "entry 1, processID " + Hex(pidA) + ", handle for port ",
           "@@VESCOMX_3_OpenCOM>> creating event handles for process " + Hex(pidB) +
               ", owRead.hEvent 0\n",
           std::string("__VESTRAL_Duplicate>> making duplicate handle of "),
       }) {
    EXPECT_NE(log.find(text), std::string::npos) << text << "\n---\n" << log;
  }
  EXPECT_EQ(log.find("could not make duplicate"), std::string::npos);
}

// FreeCOM refuses while another registered process holds the port; an earlier holder's
// unload leaves the device open for the others; the last holder's release closes it.
TEST_F(SharingTest, PortIsReleasedByItsLastHolderOnly) {
  Agent a;
  Agent b;
  ASSERT_EQ(a.Call("OpenCOM 3 9600"), 1);
  ASSERT_EQ(b.Call("OpenCOM 3 9600"), 1);
  SharedView view(root);
  const int rowB = RowOf(view, b.pid());

  EXPECT_EQ(b.Call("FreeCOM 3"), 0);
  EXPECT_NE(view->ProcessTable[rowB].portHandle[kPort], nullptr) << "B keeps its handle";
  EXPECT_EQ(a.Call("FreeCOM 3"), 0);

  a.Quit();
  EXPECT_EQ(b.Send("call WriteCOM 3 -1 5a"), "ok 1") << "A's unload must not close B's port";
  testing_support::Eventually([&] { return peer->Received().size() >= 1; });
  EXPECT_EQ(peer->Received(), Bytes{0x5A});
  EXPECT_TRUE(EventsOf(peer->Events(), Event::Disconnect).empty());

  EXPECT_EQ(b.Call("FreeCOM 3"), 1);
  EXPECT_EQ(view->ProcessTable[rowB].portHandle[kPort], nullptr);
  EXPECT_TRUE(testing_support::Eventually(
      [&] { return !EventsOf(peer->Events(), Event::Disconnect).empty(); }));

  // The last holder's unload closes the port as well, while its process goes on (its end
  // would close the device anyway): the adapter sees the port closed, and the next program
  // opens it afresh.
  peer->ClearEvents();
  Agent c;
  ASSERT_EQ(c.Call("OpenCOM 3 9600"), 1);
  ASSERT_EQ(c.Send("unload"), "ok");
  EXPECT_TRUE(testing_support::Eventually(
      [&] { return !EventsOf(peer->Events(), Event::Disconnect).empty(); }))
      << "the port stayed open after its last holder unloaded the library";
  const int connections = peer->Connections();
  Agent d;
  EXPECT_EQ(d.Call("OpenCOM 3 9600"), 1);
  EXPECT_EQ(peer->Connections(), connections + 1);
  // Ended without an exit of its own: what the host layer allocated at the library's load and
  // keeps past the unload would be reported by the sanitized build's leak check at exit.
  c.Kill();
}

// A holder that died without unloading: the next OpenCOM fails to duplicate from it, frees
// its row and its slot, and opens the device afresh.
TEST_F(SharingTest, DeadHolderIsCleanedUpAndTheDeviceOpenedAfresh) {
  Agent a;
  ASSERT_EQ(a.Call("OpenCOM 3 9600"), 1);
  Agent b;
  SharedView view(root);
  const int rowA = RowOf(view, a.pid());
  const pid_t deadPid = a.pid();
  a.Kill();
  ASSERT_EQ(view->ProcessTable[rowA].inUse, 1) << "a killed process leaves its row";
  const int connections = peer->Connections();

  ASSERT_EQ(b.Call("OpenCOM 3 9600"), 1);
  EXPECT_EQ(view->ProcessTable[rowA].inUse, 0);
  EXPECT_EQ(view->ProcessTable[rowA].portHandle[kPort], nullptr);
  EXPECT_EQ(peer->Connections(), connections + 1);
  EXPECT_EQ(b.Send("call WriteCOM 3 -1 77"), "ok 1");
  testing_support::Eventually([&] { return !peer->Received().empty(); });
  EXPECT_EQ(peer->Received(), Bytes{0x77});

  const pid_t pidB = b.pid();
  b.Quit();
  const std::string log = LogText(root);
  const std::string failure =
      "**VESTRAL_Duplicate>> could not make duplicate handle from process ID " + Hex(deadPid) +
      "\n  for this process " + Hex(pidB) + ", error ";
  const std::size_t at = log.find(failure);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find(", attempting cleanup\n", at), std::string::npos);
  EXPECT_NE(log.find("__VESTRAL_Duplicate>> making duplicate handle of 0000, it is 0000\n", at),
            std::string::npos)
      << log;
}

// A dead holder in a lower row than a live one: its row is given back and the caller shares
// the live holder's device, where a fresh open of a device that is open already would fail.
TEST_F(SharingTest, DeadHolderBeforeALiveOneGivesWayToIt) {
  Agent dead;
  ASSERT_EQ(dead.Call("OpenCOM 3 9600"), 1);
  Agent live;
  ASSERT_EQ(live.Call("OpenCOM 3 9600"), 1);
  Agent late;  // attached while the dead holder still lived
  SharedView view(root);
  const int deadRow = RowOf(view, dead.pid());
  ASSERT_LT(deadRow, RowOf(view, live.pid()));
  dead.Kill();

  ASSERT_EQ(late.Call("OpenCOM 3 9600"), 1);
  EXPECT_EQ(view->ProcessTable[deadRow].inUse, 0);
  EXPECT_EQ(peer->Connections(), 1) << "the device was opened afresh while a live holder had it";
  EXPECT_EQ(late.Send("call WriteCOM 3 -1 5a"), "ok 1");
  testing_support::Eventually([&] { return !peer->Received().empty(); });
  EXPECT_EQ(peer->Received(), Bytes{0x5A});
}

// Holders killed one after another, more of them than the table has rows, while another
// process keeps the port open (so that nobody ever fails to duplicate from them): each new
// process gives the rows of the ended ones back as it attaches, and the last one gets a row of
// its own and uses the port.
TEST_F(SharingTest, KilledHoldersNeverFillTheTable) {
  Agent keeper;
  ASSERT_EQ(keeper.Call("OpenCOM 3 9600"), 1);
  for (int i = 0; i < kProcessRows + 10; ++i) {
    Agent holder;
    ASSERT_EQ(holder.Call("OpenCOM 3 9600"), 1) << "holder " << i;
    holder.Kill();
  }
  Agent late;
  SharedView view(root);
  const int row = RowOf(view, late.pid());
  EXPECT_NE(row, 0) << "the table filled with the rows of killed holders";
  int inUse = 0;
  for (int i = 1; i < kProcessRows; ++i) inUse += view->ProcessTable[i].inUse;
  EXPECT_EQ(inUse, 2) << "the keeper's row and the late process's";
  ASSERT_EQ(late.Call("OpenCOM 3 9600"), 1);
  EXPECT_NE(view->ProcessTable[row].portHandle[kPort], nullptr);
  EXPECT_EQ(peer->Connections(), 1);
  EXPECT_EQ(late.Send("call WriteCOM 3 -1 a6"), "ok 1");
  testing_support::Eventually([&] { return !peer->Received().empty(); });
  EXPECT_EQ(peer->Received(), Bytes{0xA6});
}

// A holder that is alive but may not be opened by the caller (another account) keeps its row
// and its handle: only a holder that has gone is cleaned up.
TEST_F(SharingTest, HolderThatOnlyRefusesAccessKeepsItsRow) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to start a caller under another account";
  Agent a;
  ASSERT_EQ(a.Call("OpenCOM 3 9600"), 1);
  SharedView view(root);
  const int rowA = RowOf(view, a.pid());
  const HANDLE handleA = view->ProcessTable[rowA].portHandle[kPort];
  // Everything under the root open to the other account, as for a machine-wide install.
  std::filesystem::permissions(root.path(), std::filesystem::perms::all);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path())) {
    std::filesystem::permissions(entry.path(), std::filesystem::perms::all);
  }

  // The library from where the other account can read it: the build tree may be private.
  const std::string library = root.File("libvestral.so");
  std::filesystem::copy_file(testing_support::BuildPath("libvestral.so"), library);
  std::filesystem::permissions(library, std::filesystem::perms::all);

  Agent b(false);
  ASSERT_EQ(b.Send("become 65534"), "ok");
  ASSERT_EQ(b.Send("load " + library), "ok");
  b.Call("OpenCOM 3 9600");  // opened afresh or not: the device's own business
  EXPECT_EQ(view->ProcessTable[rowA].inUse, 1);
  EXPECT_EQ(view->ProcessTable[rowA].processId, static_cast<DWORD>(a.pid()));
  EXPECT_EQ(view->ProcessTable[rowA].portHandle[kPort], handleA);
  EXPECT_EQ(a.Send("call WriteCOM 3 -1 a5"), "ok 1");
  testing_support::Eventually([&] { return !peer->Received().empty(); });
  EXPECT_EQ(peer->Received(), Bytes{0xA5});

  const pid_t pidA = a.pid();
  const pid_t pidB = b.pid();
  b.Quit();
  a.Quit();
  const std::string log = LogText(root);
  const std::string refused =
      "**VESTRAL_Duplicate>> could not make duplicate handle from process ID " + Hex(pidA) +
      "\n  for this process " + Hex(pidB) + ", error 0005\n";
  EXPECT_NE(log.find(refused), std::string::npos) << log;
  EXPECT_EQ(log.find("attempting cleanup"), std::string::npos) << log;
}

// With the process table full a process gets no row; it is served through storage of its own
// and never leaves its handle where another process would take it for its own (row 0).
TEST_F(SharingTest, ProcessWithoutARowIsServedWithoutStoringItsHandleInTheTable) {
  Agent holder;
  ASSERT_EQ(holder.Call("OpenCOM 3 9600"), 1);
  SharedView view(root);
  // Rows 2 to 99 taken by processes that hold nothing.
  for (int i = 2; i < kProcessRows; ++i) {
    view->ProcessTable[i].inUse = 1;
    view->ProcessTable[i].processId = static_cast<DWORD>(::getpid());  // a live process
  }
  view->processCount = kProcessRows - 1;

  Agent rowless;
  ASSERT_EQ(RowOf(view, rowless.pid()), 0);
  ASSERT_EQ(rowless.Call("OpenCOM 3 9600"), 1) << "duplicated from the holder";
  EXPECT_EQ(peer->Connections(), 1);
  EXPECT_EQ(rowless.Send("call WriteCOM 3 -1 c3"), "ok 1");
  testing_support::Eventually([&] { return !peer->Received().empty(); });
  EXPECT_EQ(peer->Received(), Bytes{0xC3});
  for (int i = 0; i < kProcessRows; ++i) {
    for (int port = 0; port < kPortCount; ++port) {
      if (i == 1 && port == kPort) continue;
      EXPECT_EQ(view->ProcessTable[i].portHandle[port], nullptr) << "row " << i << " port " << port;
    }
  }
  // FreeCOM without a row does nothing and reports success; the port still works.
  EXPECT_EQ(rowless.Call("FreeCOM 3"), 1);
  EXPECT_EQ(rowless.Send("call WriteCOM 3 -1 c4"), "ok 1");

  // A rowless process opens a port nobody holds by itself.
  EXPECT_EQ(rowless.Call("CloseCOM 3"), 1);
  holder.Quit();
  EXPECT_TRUE(testing_support::Eventually(
      [&] { return !EventsOf(peer->Events(), Event::Disconnect).empty(); }));
  peer->ClearEvents();
  ASSERT_EQ(rowless.Call("OpenCOM 3 19200"), 1);
  EXPECT_EQ(peer->Connections(), 2);
  EXPECT_EQ(rowless.Send("call WriteCOM 3 -1 c5"), "ok 1");
  for (int i = 0; i < kProcessRows; ++i) {
    EXPECT_EQ(view->ProcessTable[i].portHandle[kPort], nullptr) << "row " << i;
  }
}

}  // namespace
}  // namespace port_testing

// The shared process table and the shared section, with real processes that load the library.
#include "shared/process_registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "shared/library_entry.h"
#include "test_support.h"

using testing_support::Agent;
using testing_support::AttachedLibrary;
using testing_support::SharedView;
using testing_support::TempRoot;

namespace {

int RowOf(const SharedView& view, pid_t pid) {
  for (int i = 1; i < kProcessRows; ++i) {
    if (view->ProcessTable[i].inUse == 1 &&
        view->ProcessTable[i].processId == static_cast<DWORD>(pid)) {
      return i;
    }
  }
  return 0;
}

}  // namespace

// Rows are taken from the lowest free one up; processCount follows the row at its own index
// only, so it can stay above the highest row in use.
TEST(ProcessRegistry, RowsAndProcessCountFollowAttachAndDetach) {
  TempRoot root;
  Agent first;
  Agent second;
  Agent third;
  SharedView view(root);
  EXPECT_EQ(RowOf(view, first.pid()), 1);
  EXPECT_EQ(RowOf(view, second.pid()), 2);
  EXPECT_EQ(RowOf(view, third.pid()), 3);
  EXPECT_EQ(view->processCount, 3);

  second.Quit();
  EXPECT_EQ(view->ProcessTable[2].inUse, 0);
  EXPECT_EQ(view->ProcessTable[2].processId, 0u);
  EXPECT_EQ(view->processCount, 3);

  third.Quit();
  EXPECT_EQ(view->processCount, 2) << "lowered once, although row 2 is free too";

  Agent fourth;
  EXPECT_EQ(RowOf(view, fourth.pid()), 2);
  EXPECT_EQ(view->processCount, 2);
}

// The test process itself is one of the attached processes here: each side sees the other's
// changes to the shared records at once.
TEST(ProcessRegistry, AttachedProcessesShareOneCopy) {
  TempRoot root;
  AttachedLibrary self;
  EXPECT_EQ(FindProcessID(), 1);
  shared.LineParameters.blockChunk = 77;

  Agent other;
  SharedView view(root);
  EXPECT_EQ(view->LineParameters.blockChunk, 77);
  EXPECT_EQ(shared.ProcessTable[2].processId, static_cast<DWORD>(other.pid()));
  EXPECT_EQ(shared.processCount, 2);

  other.Quit();
  EXPECT_EQ(shared.ProcessTable[2].inUse, 0);
  EXPECT_EQ(shared.processCount, 1);
}

// After the last process has gone, whether it unloaded or was killed, the next load starts from
// the compiled initial values.
TEST(ProcessRegistry, NextLoadAfterTheLastProcessStartsAfresh) {
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "killed" : "unloaded");
    TempRoot root;
    {
      Agent only;
      SharedView view(root);
      view->SessionTable.sessionHandle[3] = 0x123;
      view->AdapterState[5].mode = 0;
      view->LineParameters.maxBaud = 2;
      view->adapterFound[1] = 1;
      if (kill) {
        only.Kill();
      } else {
        only.Quit();
      }
    }
    Agent next;
    SharedView view(root);
    SharedRecords expected = {};
    std::memcpy(&expected, &shared, sizeof expected);  // this unattached process's initial copy
    expected.processCount = 1;
    expected.ProcessTable[1].inUse = 1;
    expected.ProcessTable[1].processId = static_cast<DWORD>(next.pid());
    // Its id beside its creation time, which the row keeps to tell it from a later process of
    // the same id.
    EXPECT_EQ(view->ProcessTable[1].owner >> 32, static_cast<std::uint64_t>(next.pid()));
    EXPECT_NE(view->ProcessTable[1].owner & 0xFFFFFFFFu, 0u);
    expected.ProcessTable[1].owner = view->ProcessTable[1].owner;
    EXPECT_EQ(std::memcmp(&*view.operator->(), &expected, sizeof expected), 0);
    EXPECT_EQ(view->SessionTable.sessionHandle[3], -1);
    EXPECT_EQ(view->AdapterState[5].mode, 2);
    EXPECT_EQ(view->LineParameters.maxBaud, 6);
  }
}

TEST(ProcessRegistry, InitialValuesOfTheSharedRecords) {
  for (int port = 0; port < kPortCount; ++port) {
    EXPECT_EQ(shared.SessionTable.sessionHandle[port], -1);
    EXPECT_EQ(shared.AdapterState[port].mode, 2);
    EXPECT_EQ(shared.AdapterState[port].speedBits, 0);
    EXPECT_EQ(PortRecord[port].lastDiscrepancy, 0xFF);
  }
  const LineParameterRow rows[3] = {
      {0x06, 0x04, 0x0A, 0, 0, 0}, {0, 0, 0, 0x04, 0x06, 0x06}, {0x0A, 0x08, 0x0E, 0, 0, 0}};
  EXPECT_EQ(std::memcmp(shared.LineParameters.row, rows, sizeof rows), 0);
  EXPECT_EQ(shared.LineParameters.blockChunk, 16);
  EXPECT_EQ(shared.LineParameters.reservedParameter, 2);
  EXPECT_EQ(shared.LineParameters.maxBaud, 6);
  EXPECT_EQ(shared.SessionTable.maxSessionType, 15);
  EXPECT_EQ(shared.SessionTable.sessionCounter, 1);
  EXPECT_EQ(shared.processCount, 0);
}

// Processes that attach at the same moment never share a row.
TEST(ProcessRegistry, ConcurrentAttachesTakeDistinctRows) {
  TempRoot root;
  constexpr int kProcesses = 40;
  std::vector<std::unique_ptr<Agent>> agents;
  // Started without loading, then all told to load at once.
  for (int i = 0; i < kProcesses; ++i) agents.push_back(std::make_unique<Agent>(false));
  for (auto& agent : agents) agent->SendNoWait("load");
  for (auto& agent : agents) EXPECT_EQ(agent->Send(""), "ok");

  SharedView view(root);
  std::set<int> rows;
  for (auto& agent : agents) rows.insert(RowOf(view, agent->pid()));
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(kProcesses));
  EXPECT_EQ(*rows.begin(), 1);
  EXPECT_EQ(*rows.rbegin(), kProcesses);
  EXPECT_EQ(view->processCount, kProcesses);

  for (auto& agent : agents) agent->SendNoWait("quit");
  for (auto& agent : agents) agent->WaitForExit();
  // processCount only bounds the rows in use: it falls only when the row at its index goes.
  EXPECT_LE(view->processCount, kProcesses);
  for (int i = 1; i <= kProcesses; ++i) EXPECT_EQ(view->ProcessTable[i].inUse, 0);
}

// A process that finds every row taken gets none; it keeps working and takes nobody's row.
TEST(ProcessRegistry, ProcessWithoutARowWhenTheTableIsFull) {
  TempRoot root;
  root.SetLogValues({{"DebugLevel", "4"}, {"DebugFile", root.File("log.txt")}});
  AttachedLibrary self;  // row 1
  // The other rows belong to a live process (this one): a row of an ended process would be
  // given back to the next process that attaches.
  for (int i = 2; i < kProcessRows; ++i) {
    shared.ProcessTable[i].inUse = 1;
    shared.ProcessTable[i].processId = static_cast<DWORD>(::getpid());
  }
  shared.processCount = kProcessRows - 1;
  const SharedRecords before = shared;

  Agent late;
  char pidText[16];
  std::snprintf(pidText, sizeof pidText, "%08X", static_cast<unsigned>(late.pid()));
  EXPECT_EQ(std::memcmp(&before, &shared, sizeof before), 0);
  late.Quit();
  EXPECT_EQ(std::memcmp(&before, &shared, sizeof before), 0);
  const std::string log = root.ReadFile("log.txt");
  EXPECT_NE(
      log.find(std::string("__VESCOMX_SetNewProcessID>> new process ") + pidText + ", index 100\n"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find(std::string("__VESCOMX_RemoveProcessID>> process ID is ") + pidText +
                     ", entry number 0\n"),
            std::string::npos)
      << log;
  // Only this process's own detach (at the end of the test) would write the clean-up line.
  EXPECT_EQ(log.find("cleanup of process"), std::string::npos) << log;
}

// A process that ends without unloading (killed) keeps its row only until the next process
// attaches, whatever it held; and a row left with the id that the new process has been given
// is never taken for the new process's own, with its handles.
TEST(ProcessRegistry, RowsOfEndedProcessesGoBackAtTheNextAttach) {
  TempRoot root;
  Agent keeper;  // keeps the shared section alive
  Agent holder;
  Agent idle;
  ASSERT_EQ(holder.Call("OpenCOM 0 9600"), 0);  // no COM0: the row holds nothing either way
  const pid_t holderPid = holder.pid();
  const pid_t idlePid = idle.pid();
  holder.Kill();
  idle.Kill();
  {
    SharedView view(root);
    EXPECT_NE(RowOf(view, holderPid), 0) << "a killed process does not give its row back";
  }

  Agent late(false);
  int stale = 0;
  {
    SharedView view(root);
    // The idle process's row as if its id had been given to the late one since: its handle of
    // COM3 is a number that means nothing in the late process.
    stale = RowOf(view, idlePid);
    ASSERT_NE(stale, 0);
    view->ProcessTable[stale].processId = static_cast<DWORD>(late.pid());
    view->ProcessTable[stale].portHandle[3] =
        reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(1000));
  }
  ASSERT_EQ(late.Send("load"), "ok");
  SharedView view(root);
  EXPECT_EQ(RowOf(view, holderPid), 0);
  EXPECT_EQ(view->ProcessTable[stale].portHandle[3], nullptr);
  const int row = RowOf(view, late.pid());
  EXPECT_NE(row, 0);
  EXPECT_EQ(view->ProcessTable[row].portHandle[3], nullptr);
  EXPECT_NE(RowOf(view, keeper.pid()), 0) << "a live process keeps its row";
  EXPECT_EQ(late.Call("OpenCOM 3 9600"), 0) << "no COM3: nothing is taken for an open port";
}

// The id of an ended process may have been given to another process since, here a live one:
// the row keeps its holder's creation time beside the id, and goes back all the same.
TEST(ProcessRegistry, RowWhoseIdNowNamesAnotherProcessGoesBack) {
  TempRoot root;
  Agent live;
  Agent ended;
  const pid_t endedPid = ended.pid();
  ended.Kill();
  int row = 0;
  {
    SharedView view(root);
    row = RowOf(view, endedPid);
    ASSERT_NE(row, 0);
    // The ended process's row as if the system had given its id to the live process since,
    // which was created a second after it.
    const std::uint64_t liveKey = view->ProcessTable[RowOf(view, live.pid())].owner;
    view->ProcessTable[row].processId = static_cast<DWORD>(live.pid());
    view->ProcessTable[row].owner = liveKey - 1000;
  }
  Agent late;
  SharedView view(root);
  EXPECT_EQ(RowOf(view, late.pid()), row) << "a row named by a live id was kept";
  EXPECT_EQ(RowOf(view, live.pid()), 1) << "the live process keeps its own row";
}

TEST(ProcessRegistry, ThreadNotificationsChangeNothing) {
  TempRoot root;
  AttachedLibrary self;
  const SharedRecords before = shared;
  EXPECT_EQ(DllMain(nullptr, DLL_THREAD_ATTACH, nullptr), TRUE);
  EXPECT_EQ(DllMain(nullptr, DLL_THREAD_DETACH, nullptr), TRUE);
  EXPECT_EQ(std::memcmp(&before, &shared, sizeof before), 0);
  EXPECT_EQ(FindProcessID(), 1);
}

// A root whose files cannot be used leaves each process a private copy, and says so; the
// process goes on working.
TEST(ProcessRegistry, UnusableRootLeavesAPrivateCopy) {
  TempRoot root;
  std::filesystem::create_directories(root.File("shared.bin"));
  root.SetLogValues({{"DebugLevel", "4"}, {"DebugFile", root.File("log.txt")}});
  Agent first;
  Agent second;
  first.Quit();
  second.Quit();
  EXPECT_NE(first.StandardError().find("cannot share the library's state"), std::string::npos);
  const std::string log = root.ReadFile("log.txt");
  // Each took row 1 of its own table.
  std::size_t rowOne = 0;
  for (std::size_t at = log.find(", index 1\n"); at != std::string::npos;
       at = log.find(", index 1\n", at + 1)) {
    ++rowOne;
  }
  EXPECT_EQ(rowOne, 2u) << log;
}

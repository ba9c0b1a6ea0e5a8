// A caller process that set a port up and has since given up its serial handle gets the port
// back when it starts a new session: the start sets the adapter up again. Real processes, the
// adapter emulated in this one.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "sim/socket_transport.h"
#include "test_support.h"

using testing_support::Agent;
using testing_support::SharedView;
using testing_support::TempRoot;

namespace {

constexpr int kPort = 1;
constexpr int kPermanent = 1;
constexpr int kClosesPort = 2;

bool HoldsPort(const SharedView& view, pid_t pid) {
  for (int i = 1; i < kProcessRows; ++i) {
    const ProcessEntry& row = view->ProcessTable[i];
    if (row.inUse == 1 && row.processId == static_cast<DWORD>(pid)) {
      return row.portHandle[kPort] != nullptr;
    }
  }
  return false;
}

std::string Hex(long handle) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(handle));
  return text;
}

class Reacquire : public ::testing::Test {
 protected:
  void SetUp() override {
    root.SetLogValues({{"DebugLevel", "3"}, {"DebugFile", root.File("vestral.log")}});
    ASSERT_TRUE(sim::LinkComPort(root.path(), kPort, adapter.path()));
  }
  long Start(Agent& agent, int flags) {
    return agent.Call("ZNExtendedStartSession " + std::to_string(kPort) + " 0 " +
                      std::to_string(flags));
  }
  // Sets the port up in `agent` and ends the session with the given flags.
  void SetUpAndEnd(Agent& agent, int flags) {
    const long handle = Start(agent, flags);
    ASSERT_NE(handle, 0);
    ASSERT_EQ(agent.Call("ZNSetup " + std::to_string(handle)), 1);
    ASSERT_EQ(agent.Call("ZNEndSession " + std::to_string(handle)), 1);
  }
  std::string Log() { return root.ReadFile("vestral.log"); }

  TempRoot root;
  sim::SocketAdapter adapter{root.File("adapter.sock")};
};

TEST_F(Reacquire, SetsThePortUpAgain) {
  Agent caller;
  SharedView view(root);
  SetUpAndEnd(caller, kPermanent | kClosesPort);
  ASSERT_FALSE(HoldsPort(view, caller.pid()));
  ASSERT_EQ(view->adapterFound[kPort], 1);
  ASSERT_TRUE(adapter.Settle());  // what the set-up sent is in before the trace is cleared
  adapter->ClearTrace();

  const long handle = Start(caller, kPermanent);
  ASSERT_NE(handle, 0);
  EXPECT_TRUE(HoldsPort(view, caller.pid()));
  // The set-up of a running adapter, ending with a reset that needs no resynchronisation.
  EXPECT_EQ(adapter->Received(),
            (std::vector<std::uint8_t>{0xC5, 0xF1, 0xE3, 0x0F, 0x95, 0x17, 0x45, 0x5B, 0xA5, 0x17,
                                       0x45, 0x5B, 0xA5, 0xC5}));
  EXPECT_NE(Log().find("\n__VESCOMX_" + Hex(handle) +
                       "_ZNExStartSession>> trying to get resources back 1\n"),
            std::string::npos);
  EXPECT_EQ(caller.Call("ZNTouchReset " + std::to_string(handle)), 1);
}

// The port comes back as a duplicate of the handle of another process that holds it.
TEST_F(Reacquire, FromAnotherHolder) {
  Agent caller;
  Agent holder;
  SharedView view(root);
  SetUpAndEnd(caller, kPermanent | kClosesPort);
  ASSERT_EQ(holder.Call("OpenCOM " + std::to_string(kPort) + " 9600"), 1);
  const long handle = Start(caller, kPermanent);
  ASSERT_NE(handle, 0);
  EXPECT_TRUE(HoldsPort(view, caller.pid()));
  EXPECT_EQ(caller.Call("ZNTouchReset " + std::to_string(handle)), 1);
}

// A set-up that finds no adapter does not fail the start.
TEST_F(Reacquire, NoAdapterKeepsTheSession) {
  Agent caller;
  SharedView view(root);
  SetUpAndEnd(caller, kPermanent | kClosesPort);
  adapter->SetSilent(true);
  const long handle = Start(caller, kPermanent);
  EXPECT_NE(handle, 0);
  EXPECT_EQ(view->SessionTable.sessionHandle[kPort], handle);
  EXPECT_EQ(view->adapterFound[kPort], 0);
  EXPECT_FALSE(HoldsPort(view, caller.pid()));
  EXPECT_NE(Log().find("\n__VESCOMX_" + Hex(handle) +
                       "_ZNExStartSession>> failed to re-aquire resource 3\n"),
            std::string::npos);
}

// Nothing to get back: the process still holds its handle, or never set the port up.
TEST_F(Reacquire, OnlyWhenThePortWasGivenUp) {
  Agent kept;
  Agent fresh;
  SetUpAndEnd(kept, kPermanent);
  ASSERT_TRUE(adapter.Settle());
  adapter->ClearTrace();
  const long again = Start(kept, kPermanent);
  ASSERT_NE(again, 0);
  ASSERT_EQ(kept.Call("ZNEndSession " + std::to_string(again)), 1);
  ASSERT_NE(Start(fresh, kPermanent), 0);
  ASSERT_TRUE(adapter.Settle());  // whatever the starts sent has been taken in
  EXPECT_TRUE(adapter->Received().empty());
  EXPECT_EQ(Log().find("resource"), std::string::npos);
}

}  // namespace

// What ending a session does to the calling process's serial port: closed when the session asked
// for it (flags bit 1), released through FreeCOM when no adapter was found on the port.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_support.h"

using testing_support::Agent;
using testing_support::SharedView;
using testing_support::TempRoot;

namespace {

constexpr int kPort = 3;

// A pseudo-terminal as a port's serial device.
class Terminal {
 public:
  Terminal(const TempRoot& root, int port) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) std::abort();
    std::filesystem::create_directories(root.File("devices"));
    std::filesystem::create_symlink(::ptsname(master_), root.File("devices/com" + std::to_string(port)));
  }
  ~Terminal() { ::close(master_); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

 private:
  int master_ = -1;
};

bool HoldsPort(const SharedView& view, pid_t pid, int port = kPort) {
  for (int i = 1; i < kProcessRows; ++i) {
    const ProcessEntry& row = view->ProcessTable[i];
    if (row.inUse == 1 && row.processId == static_cast<DWORD>(pid)) return row.portHandle[port] != nullptr;
  }
  return false;
}

}  // namespace

TEST(SessionEndPort, ClosesOrReleasesTheSerialPort) {
  struct Case {
    const char* label;
    int flags;
    int adapterFound;
    bool otherHolder;
    bool endWithOtherHandle;
    bool keepsPort;
  };
  const Case cases[] = {
      {"flags bit 1 closes", 2, 1, false, false, false},
      {"flags bit 1 closes though another holds the port", 2, 0, true, false, false},
      {"adapter found: the port stays", 0, 1, false, false, true},
      {"no adapter: FreeCOM releases it", 0, 0, false, false, false},
      {"no adapter, another holder: FreeCOM refuses", 0, 0, true, false, true},
      {"another session's port: nothing is closed", 2, 0, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempRoot root;
    Terminal terminal(root, kPort);
    Agent caller;
    Agent holder;
    SharedView view(root);
    ASSERT_EQ(caller.Call("OpenCOM " + std::to_string(kPort) + " 9600"), 1);
    if (c.otherHolder) {
      ASSERT_EQ(holder.Call("OpenCOM " + std::to_string(kPort) + " 9600"), 1);
    }
    view->adapterFound[kPort] = static_cast<std::int16_t>(c.adapterFound);
    Agent& owner = c.endWithOtherHandle ? holder : caller;
    const long handle =
        owner.Call("ZNExtendedStartSession " + std::to_string(kPort) + " 0 " + std::to_string(c.flags));
    ASSERT_NE(handle, 0);
    const long ending = c.endWithOtherHandle ? handle + 0x100 : handle;
    EXPECT_EQ(caller.Call("ZNEndSession " + std::to_string(ending)), c.endWithOtherHandle ? 0 : 1);
    EXPECT_EQ(HoldsPort(view, caller.pid()), c.keepsPort);
    if (c.otherHolder) {
      EXPECT_TRUE(HoldsPort(view, holder.pid()));
    }
  }
}

// -1 marks a free port and is no session: ending it keeps the caller's port 15, whatever the
// flags of the session that had the port last, and it never validates.
TEST(SessionEndPort, FreeMarkerIsNoSession) {
  TempRoot root;
  Terminal terminal(root, 15);
  Agent caller;
  Agent other;
  SharedView view(root);
  ASSERT_EQ(caller.Call("OpenCOM 15 9600"), 1);
  view->adapterFound[15] = 1;
  const long handle = other.Call("ZNExtendedStartSession 15 0 2");
  ASSERT_NE(handle, 0);
  ASSERT_EQ(other.Call("ZNEndSession " + std::to_string(handle)), 1);
  EXPECT_EQ(caller.Call("ZNValidSession -1"), 0);
  EXPECT_EQ(caller.Call("ZNEndSession -1"), 1) << "a free port";
  EXPECT_TRUE(HoldsPort(view, caller.pid(), 15));
}

// A holder that dies in the middle of an exchange leaves the adapter where the shared record
// does not say. Here a real caller process leaves the adapter in data mode with a byte touch
// and is killed as the string of its next reset (which begins with the switch to command mode)
// reaches an adapter that misses it: the record says command mode, the adapter is in data mode.
// This process, which has set the port up before, takes the port over once the dead holder's
// keep-alive has passed; its first operation must come back true.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "adapter_fixture.h"
#include "host/time/clock.h"

namespace {

using namespace adapter_testing;

void MoveClock(std::int64_t ms) { host::SetClockOffset(host::ClockOffset() + ms); }

class KilledHolder : public AdapterTest {
 protected:
  void SetUp() override {
    AdapterTest::SetUp();
    SetUpPort();
    ASSERT_EQ(ZNEndSession(session), 1);
    session = 0;
    KillHolderInItsReset();
    if (HasFatalFailure()) return;
    ASSERT_EQ(state().mode, kCommandMode);
    ASSERT_EQ(chip().Status().mode, sim::ChipMode::kData) << "the fixture is not what it says";
    MoveClock(1100);
    std::int32_t flags = 0;
    session = ZNExtendedStartSession(kPort, 0, &flags);
    ASSERT_NE(session, 0) << "the dead holder's session was not taken over";
  }

  void KillHolderInItsReset() {
    testing_support::Agent holder;
    const std::string handle = std::to_string(holder.Call("ZNExtendedStartSession 1 0 0"));
    ASSERT_NE(handle, "0");
    ASSERT_EQ(holder.Call("ZNSetup " + handle), 1);
    ASSERT_EQ(holder.Call("ZNTouchByte " + handle + " 255"), 255);
    ASSERT_TRUE(adapter->Settle());
    std::atomic<bool> killed = false;
    const pid_t pid = holder.pid();
    chip().BeforeWrite(chip().Writes(), [&] {
      ::kill(pid, SIGKILL);
      chip().SetSilent(true);
      killed = true;
    });
    holder.SendNoWait("call ZNTouchReset " + handle);
    ASSERT_TRUE(testing_support::Eventually([&] { return killed.load(); }));
    holder.Kill();
    chip().SetSilent(false);
    chip().ClearTrace();
  }
};

// On a bus without devices: the true answer is no presence, where the reset byte taken as data
// comes back as itself, which reads as a presence.
TEST_F(KilledHolder, NextResetTellsTheBusAsItIs) {
  chip().WithBus([](sim::Bus& bus) { bus = sim::Bus(); });
  EXPECT_EQ(ZNTouchReset(session), 0);
  EXPECT_EQ(chip().Status().mode, sim::ChipMode::kCommand);
  chip().AddDevice(sim::Device(sim::MakeIdentity(0x28, 0xC0FFEE)));
  EXPECT_EQ(ZNTouchReset(session), 1);
}

TEST_F(KilledHolder, NextSearchFindsADeviceOfTheBus) {
  ASSERT_EQ(ZNFirst(session, nullptr), 1);
  sim::Identity found;
  std::copy(std::begin(record().romId), std::end(record().romId), found.begin());
  const std::vector<sim::Identity> devices = chip().Devices();
  EXPECT_NE(std::find(devices.begin(), devices.end(), found), devices.end());
}

}  // namespace

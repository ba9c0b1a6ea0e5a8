// The commands vestral-sim takes while it runs, carried out on an emulator.
#include "sim/console.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

// One emulator serves the whole script, so each expectation rests on the commands before it. A
// command goes in through RunConsoleCommand, and its effect is read back from what Exchange then
// answers.
TEST(Console, CommandsChangeTheAdapterAndTheBus) {
  sim::EmulatorConfig config;
  config.bus = sim::Bus{};
  sim::Emulator emulator(config);
  // The first 0xC5 after power-on is taken as the timing byte and gets no answer. Only later ones
  // are resets.
  emulator.Exchange({0xC5});
  const auto run = [&](const std::string& line) { return sim::RunConsoleCommand(emulator, line); };
  const std::string id = sim::FormatIdentity(sim::MakeIdentity(0x28, 5));

  EXPECT_EQ(run("devices"), "no devices\n");
  EXPECT_EQ(run("add 28:5"), "added " + id + "\n");
  EXPECT_EQ(run("devices"), id + "\n");
  // The low two bits of a reset answer give the result: 0xED presence, 0xEE alarm, 0xEC short,
  // 0xEF empty bus.
  EXPECT_EQ(emulator.Exchange({0xC5}), Bytes{0xED});
  EXPECT_EQ(run("alarm " + id + " on"), "ok\n");
  EXPECT_EQ(emulator.Exchange({0xC5}), Bytes{0xEE});
  EXPECT_EQ(run("short on"), "ok\n");
  EXPECT_EQ(emulator.Exchange({0xC5}), Bytes{0xEC});
  EXPECT_EQ(run("short off"), "ok\n");
  EXPECT_EQ(run("remove 28:5"), "removed\n");
  EXPECT_EQ(emulator.Exchange({0xC5}), Bytes{0xEF});
  // Index 0 means the next answer from now on, although several answers have already gone out.
  EXPECT_EQ(run("lose 0"), "ok\n");
  EXPECT_EQ(emulator.Exchange({0x0F}), Bytes{});
  EXPECT_EQ(run("extra 0 AA"), "ok\n");
  EXPECT_EQ(emulator.Exchange({0x0F}), (Bytes{0x00, 0xAA}));
  EXPECT_EQ(run("unsolicited 0d e0"), "ok\n");
  EXPECT_EQ(emulator.TakeDue(sim::kForever), (Bytes{0x0D, 0xE0}));
  EXPECT_EQ(run("silent on"), "ok\n");
  EXPECT_EQ(emulator.Exchange({0x0F}), Bytes{});
  EXPECT_EQ(run("silent off"), "ok\n");
  EXPECT_EQ(run("unplug"), "ok\n");
  EXPECT_NE(run("status").find("unplugged"), std::string::npos);
  EXPECT_EQ(run("replug"), "ok\n");
  // Replugging returns the adapter to its power-on state, so it waits for a timing byte again.
  EXPECT_NE(run("status").find(
                "command mode, 9600 baud, level normal, plugged in, waiting for the timing byte"),
            std::string::npos)
      << run("status");
  EXPECT_NE(run("trace").find("fault: adapter unplugged"), std::string::npos);
}

TEST(Console, BadInputIsAnsweredNotObeyed) {
  sim::Emulator emulator;
  emulator.Exchange({0xC5});
  for (const char* line :
       {"frobnicate", "add", "add 28:", "remove 99:1", "alarm 28:1", "alarm 28:1 maybe", "short",
        "silent yes", "unsolicited", "unsolicited 123", "unsolicited zz", "lose", "lose -1",
        "lose x", "extra 1", "extra 1 100"}) {
    const std::string reply = sim::RunConsoleCommand(emulator, line);
    // Any one of the four phrases will do, so the exact wording stays free.
    EXPECT_TRUE(
        reply.find("usage") != std::string::npos || reply.find("unknown") != std::string::npos ||
        reply.find("cannot") != std::string::npos || reply.find("no such") != std::string::npos)
        << line << " -> " << reply;
  }
  EXPECT_EQ(sim::RunConsoleCommand(emulator, "   "), "");
  // The probe yields answers 0 and 1, so a fault armed by a rejected "extra 1 100" would show
  // here.
  EXPECT_EQ(emulator.Exchange({0xE3, 0x0F, 0x95}), (Bytes{0x00, 0x97})) << "nothing changed";
  EXPECT_EQ(emulator.Devices().size(), sim::DefaultBus().devices().size());
}

}  // namespace

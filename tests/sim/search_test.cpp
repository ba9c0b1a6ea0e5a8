// The search accelerator walked as the library walks it, over random sets of devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "sim/emulator.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// An independent walker: the library's search state and its use of the accelerator's answers.
struct Walker {
  explicit Walker(sim::Emulator& e) : emulator(e) {}

  // One search; returns 1 with `romId` set, or 0.
  int Search(bool first, std::uint8_t command) {
    // The call after the last device clears the flag and returns 0 without any bus traffic, so the
    // one after that starts a new walk. With `first` set, the leftover state is dropped and the
    // search goes on.
    if (first || lastDevice) {
      const bool ended = lastDevice;
      lastDiscrepancy = 0xFF;
      lastDevice = false;
      if (ended && !first) return 0;
    }
    const Bytes reset = emulator.Exchange({0xE3, 0xC5});
    // Only 1 or 2 in the low two bits lets the search continue; 0, 3 or an answer of another
    // length ends it before any search data is sent.
    if (reset.size() != 1 || (reset[0] & 3) == 0 || (reset[0] & 3) == 3) return 0;
    Bytes data(16, 0);
    if (lastDiscrepancy != 0xFF) {
      for (int n = 0; n < 64; ++n) {
        // lastDiscrepancy counts from 1: bits below it repeat the last identity, the bit at it
        // becomes 1, later ones stay 0. With 5, bits 0 to 3 come from romId and bit 4 is 1, sent
        // as bit 9 of the data, so data[1] gains 0x02.
        const int bit =
            n < lastDiscrepancy - 1 ? (romId[n / 8] >> (n % 8)) & 1 : n == lastDiscrepancy - 1;
        if (bit) data[(2 * n + 1) / 8] |= static_cast<std::uint8_t>(1u << ((2 * n + 1) % 8));
      }
    }
    Bytes out = {0xE1, command, 0xE3, 0xB5, 0xE1};
    for (const std::uint8_t byte : data) out.push_back(byte);
    out.push_back(0xE3);
    out.push_back(0xA5);
    const Bytes answer = emulator.Exchange(out);
    EXPECT_EQ(answer.size(), 17u);
    // EXPECT_EQ lets the function run on, so this return keeps bitAt from reading past a short
    // answer; its highest index is 1 + 127 / 8 = 16.
    if (answer.size() != 17) return 0;
    EXPECT_EQ(answer[0], command) << "the command byte is echoed";
    sim::Identity id{};
    int discrepancy = 0xFF;
    for (int n = 0; n < 64; ++n) {
      const auto bitAt = [&](int k) { return (answer[1 + k / 8] >> (k % 8)) & 1; };
      if (bitAt(2 * n + 1)) id[n / 8] |= static_cast<std::uint8_t>(1u << (n % 8));
      // The odd bit of a pair is the direction taken, the even one marks a conflict. A conflict
      // resolved to 0 leaves a branch to visit, and the deepest one is kept because n rises.
      if (bitAt(2 * n) && !bitAt(2 * n + 1)) discrepancy = n + 1;
    }
    if (!sim::IdentityValid(id) || lastDiscrepancy == 63 || id[0] == 0) {
      lastDiscrepancy = 0;
      lastDevice = false;
      return 0;
    }
    // If discrepancy is still 0xFF, no conflict was resolved to 0 and no branch is left.
    if (discrepancy == lastDiscrepancy || discrepancy == 0xFF) lastDevice = true;
    romId = id;
    lastDiscrepancy = discrepancy;
    return 1;
  }

  std::vector<sim::Identity> Walk(std::uint8_t command) {
    std::vector<sim::Identity> found;
    // The cap of 200 ends a walk in which no search reports a last device.
    for (bool first = true; Search(first, command) == 1 && found.size() < 200; first = false) {
      found.push_back(romId);
      if (lastDevice) break;
    }
    return found;
  }

  sim::Emulator& emulator;
  sim::Identity romId{};
  int lastDiscrepancy = 0xFF;
  bool lastDevice = false;
};

// Increasing order of identities compared bit by bit from bit 0 upwards.
bool SearchOrder(const sim::Identity& a, const sim::Identity& b) {
  // The lowest bit weighs most, unlike in a numeric comparison: family 0x10 sorts before 0x01,
  // because bit 0 is clear in the first and set in the second.
  for (int n = 0; n < 64; ++n) {
    const int x = (a[n / 8] >> (n % 8)) & 1;
    const int y = (b[n / 8] >> (n % 8)) & 1;
    if (x != y) return x < y;
  }
  return false;
}

sim::Bus RandomBus(std::mt19937& random, std::size_t count, double alarmShare) {
  sim::Bus bus;
  // Few families and nearby serial numbers, so that discrepancies come at many depths.
  const std::uint8_t families[] = {0x28, 0x10, 0x01, 0x29};
  while (bus.devices().size() < count) {
    const std::uint8_t family = families[random() % 4];
    const std::uint64_t serial =
        random() % 64 + (random() % 2 ? (std::uint64_t{random()} << 16) : 0);
    const sim::Identity id = sim::MakeIdentity(family, serial);
    // A repeated identity is drawn again, so the bus ends up with exactly `count` distinct
    // devices.
    if (bus.Find(id) != nullptr) continue;
    bus.Add(sim::Device(id, std::uniform_real_distribution<double>(0, 1)(random) < alarmShare));
  }
  return bus;
}

TEST(SearchAccelerator, WalkFindsEveryDeviceOnceInBitOrder) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    sim::EmulatorConfig config;
    config.bus = RandomBus(random, 1 + random() % 12, 0.4);
    sim::Emulator emulator(config);
    emulator.Exchange({0xC5});
    std::vector<sim::Identity> all;
    std::vector<sim::Identity> alarming;
    for (const auto& d : config.bus.devices()) {
      all.push_back(d.id());
      if (d.alarm()) alarming.push_back(d.id());
    }
    std::sort(all.begin(), all.end(), SearchOrder);
    std::sort(alarming.begin(), alarming.end(), SearchOrder);
    Walker walker(emulator);
    // Comparing whole vectors checks order, completeness and the absence of repeats at once.
    EXPECT_EQ(walker.Walk(0xF0), all);
    EXPECT_EQ(walker.Search(false, 0xF0), 0) << "after the last device the walk ends";
    if (!alarming.empty()) {
      EXPECT_EQ(walker.Walk(0xEC), alarming);
    }
  }
}

TEST(SearchAccelerator, TwoDevicesDifferingAtBitFour) {
  const sim::Identity a = sim::MakeIdentity(0x08, 0x123456);  // 0000 1000: bit 4 clear
  const sim::Identity b = sim::MakeIdentity(0x18, 0x123456);  // 0001 1000: bit 4 set
  sim::EmulatorConfig config;
  config.bus = sim::Bus{};
  // The device with bit 4 set is added first, so finding the other one first shows that bits, not
  // insertion order, decide.
  config.bus.Add(sim::Device(b));
  config.bus.Add(sim::Device(a));
  sim::Emulator emulator(config);
  emulator.Exchange({0xC5});
  Walker walker(emulator);
  ASSERT_EQ(walker.Search(true, 0xF0), 1);
  EXPECT_EQ(walker.romId, a);
  EXPECT_EQ(walker.lastDiscrepancy, 5);
  EXPECT_FALSE(walker.lastDevice);
  ASSERT_EQ(walker.Search(false, 0xF0), 1);
  EXPECT_EQ(walker.romId, b);
  EXPECT_TRUE(walker.lastDevice);
}

TEST(SearchAccelerator, NoDeviceAnsweringGivesAnIdentityThatFailsItsCheck) {
  sim::EmulatorConfig config;
  config.bus = sim::Bus{};
  config.bus.Add(sim::Device(sim::MakeIdentity(0x28, 7)));  // answers the reset only
  sim::Emulator emulator(config);
  emulator.Exchange({0xC5});
  emulator.Exchange({0xE3, 0xC5});
  // Alarm search: the one device does not take part, every bit reads 1 and 1.
  Bytes out = {0xE1, 0xEC, 0xE3, 0xB5, 0xE1};
  // Appended a byte at a time, as Search does: GCC 12 at -O3 takes insert here for an overrun.
  for (int i = 0; i < 16; ++i) out.push_back(0x00);
  out.push_back(0xE3);
  out.push_back(0xA5);
  const Bytes answer = emulator.Exchange(out);
  ASSERT_EQ(answer.size(), 17u);
  // Index 0 is the echoed command, so the check starts at 1.
  for (std::size_t i = 1; i < 17; ++i) EXPECT_EQ(answer[i], 0xFF);
}

}  // namespace

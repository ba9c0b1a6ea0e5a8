// The emulated switches and counters driven slot by slot on the bus: a write taken only with its
// complement, the 0xAA and state after it, the registers and sample runs with their CRC16s,
// and the counter pages one after another.
#include <gtest/gtest.h>

#include "sim/bus.h"
#include "sim/console.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint16_t Crc16(const Bytes& bytes) {
  std::uint16_t crc = 0;
  for (const std::uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

// The bytes with the complement of their CRC16 after them hold.
bool CrcHolds(Bytes bytes) {
  const std::uint16_t sent = bytes[bytes.size() - 2] | bytes[bytes.size() - 1] << 8;
  bytes.resize(bytes.size() - 2);
  return static_cast<std::uint16_t>(~Crc16(bytes)) == sent;
}

class Switches : public ::testing::Test {
 protected:
  sim::Device& Make(std::uint8_t family) {
    id_ = sim::MakeIdentity(family, 0x77);
    bus_.Add(sim::Device::ForFamily(id_));
    return *bus_.Find(id_);
  }
  // A reset, the device selected, then the bytes; what the bus carried in their place.
  Bytes Selected(const Bytes& bytes) {
    EXPECT_EQ(bus_.Reset(), sim::ResetOutcome::kPresence);
    Bytes all(9 + bytes.size(), 0x55);
    std::copy(id_.begin(), id_.end(), all.begin() + 1);
    std::copy(bytes.begin(), bytes.end(), all.begin() + 9);
    Bytes seen;
    for (std::uint8_t byte : all) seen.push_back(bus_.Byte(byte));
    return Bytes(seen.begin() + 9, seen.end());
  }
  sim::Device& device() { return *bus_.Find(id_); }

  sim::Bus bus_;
  sim::Identity id_{};
};

TEST_F(Switches, AWriteTakesOnlyWithItsComplement) {
  struct Case {
    std::uint8_t family;
    std::uint8_t byte;
    std::uint8_t complement;
    bool takes;
  };
  const Case cases[] = {
      {0x3A, 0xFE, 0x01, true}, {0x3A, 0xFE, 0x00, false}, {0x3A, 0xFE, 0xFF, false},
      {0x29, 0x5F, 0xA0, true}, {0x29, 0x5F, 0xA1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.complement));
    bus_ = sim::Bus();
    Make(c.family);
    const Bytes seen = Selected({0x5A, c.byte, c.complement, 0xFF, 0xFF});
    if (!c.takes) {
      EXPECT_EQ(device().latches(), 0xFF);
      EXPECT_EQ(seen[3], 0xFF);
      EXPECT_EQ(seen[4], 0xFF);
      continue;
    }
    EXPECT_EQ(seen[3], 0xAA);
    if (c.family == 0x3A) {
      EXPECT_EQ(device().latches(), 0xFE);
      EXPECT_EQ(seen[4], 0x3C);  // channel 0 on, its pin low; channel 1 off and high
    } else {
      EXPECT_EQ(device().latches(), 0x5F);
      EXPECT_EQ(seen[4], 0x5F);
      EXPECT_EQ(device().activity(), 0xA0);
    }
  }
}

TEST_F(Switches, ReadsAreSampledAndCheckedAsTheDevicesSendThem) {
  sim::Device& eight = Make(0x29);
  eight.set_latches(0xF0);
  eight.set_held_low(0x80);
  // Registers from 0x88: pins, latches, activity, mask, polarity, status, two reserved, CRC16.
  Bytes seen = Selected(
      {0xF0, 0x88, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(Bytes(seen.begin() + 3, seen.begin() + 6), (Bytes{0x70, 0xF0, 0x8F}));
  EXPECT_TRUE(CrcHolds(Bytes(seen.begin(), seen.end() - 1)));
  EXPECT_EQ(seen.back(), 0xFF);  // then 1s
  // An address below the registers ends the command.
  seen = Selected({0xF0, 0x00, 0x00, 0xFF, 0xFF});
  EXPECT_EQ(seen[3], 0xFF);
  // Channel access: 32 samples and a CRC16 over the command as well, then 32 and one of their
  // own. A pin that changes in between shows in the samples after it.
  Bytes access(1 + 2 * 34, 0xFF);
  access[0] = 0xF5;
  EXPECT_EQ(bus_.Reset(), sim::ResetOutcome::kPresence);
  bus_.Byte(0x55);
  for (std::uint8_t byte : id_) bus_.Byte(byte);
  seen.clear();
  for (std::size_t i = 0; i < access.size(); ++i) {
    if (i == 40) device().set_held_low(0x81);
    seen.push_back(bus_.Byte(access[i]));
  }
  EXPECT_TRUE(CrcHolds(Bytes(seen.begin(), seen.begin() + 35)));
  EXPECT_TRUE(CrcHolds(Bytes(seen.begin() + 35, seen.end())));
  EXPECT_EQ(seen[1], 0x70);
  EXPECT_EQ(seen[40], 0x70);
  EXPECT_EQ(seen[41], 0x70 & 0xFE);
  // 0xC3 resets the activity latches and answers 0xAA.
  EXPECT_NE(device().activity(), 0);
  EXPECT_EQ(Selected({0xC3, 0xFF, 0xFF}), (Bytes{0xC3, 0xAA, 0xAA}));
  EXPECT_EQ(device().activity(), 0);
}

TEST_F(Switches, DamagedChecksAreDamagedAsManyTimesAsAsked) {
  sim::Device& two = Make(0x3A);
  two.set_damaged_checks(1);
  EXPECT_EQ(Selected({0xF5, 0xFF, 0xFF}), (Bytes{0xF5, 0x0F ^ 0x10, 0x0F}));
}

TEST_F(Switches, CounterPagesFollowEachOtherEachWithItsCrc) {
  sim::Device& counter = Make(0x1D);
  counter.set_counter(14, 0x01020304);
  counter.Pulse(1, 5);
  // (Made at full length: GCC 12 at -O3 takes a resize of a short vector for an overrun.)
  Bytes read(3 + 11 + 42 + 1, 0xFF);
  read[0] = 0xA5;
  read[1] = 0xDF;
  read[2] = 0x01;
  const Bytes seen = Selected(read);
  EXPECT_TRUE(CrcHolds(Bytes(seen.begin(), seen.begin() + 14)));
  EXPECT_EQ(Bytes(seen.begin() + 4, seen.begin() + 12),
            (Bytes{0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0}));
  const Bytes second(seen.begin() + 14, seen.begin() + 56);
  EXPECT_TRUE(CrcHolds(second));
  EXPECT_EQ(second[32], 5);
  EXPECT_EQ(seen.back(), 0xFF);  // past the last page
}

TEST(SwitchConsole, ShowsAndMovesPinsAndCounters) {
  sim::EmulatorConfig config;
  config.bus = sim::Bus();
  sim::Emulator emulator(config);
  EXPECT_EQ(sim::RunConsoleCommand(emulator, "add 29:1:latches=FE"), "added 29.000000000001.14\n");
  sim::RunConsoleCommand(emulator, "add 1D:2:counts=7,0");
  const struct {
    const char* line;
    const char* reply;
  } cases[] = {
      {"state 29:1", "latches 11111110, pins 11111110, on 0, activity 00000000\n"},
      {"pin 29:1 3 low",
       "latches 11111110, pins 11110110, on 0, held low 00001000, activity 00001000\n"},
      {"pin 29:1 8 low", "no such channel\n"},
      {"pulse 1D:2 A 3", "A (page 14) 10, B (page 15) 0\n"},
      {"pulse 1D:2 B", "A (page 14) 10, B (page 15) 1\n"},
      {"pulse 1D:2 C", "usage: pulse ID A|B [N]\n"},
      {"pulse 29:1 A", "not a counter\n"},
      {"state 1D:3", "no such device\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sim::RunConsoleCommand(emulator, c.line), c.reply) << c.line;
}

}  // namespace

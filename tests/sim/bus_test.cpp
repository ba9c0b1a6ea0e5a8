// The simulated bus and its devices, reached through the chip's data mode.
#include <gtest/gtest.h>

#include "sim/emulator.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Identity, CrcOverAllEightBytesComesToZero) {
  // 0x80: seven zero bits, then one bit that brings in the reflected polynomial itself;
  // 0x01: the polynomial brought in first, then worked through seven shifts by hand.
  const std::uint8_t high = 0x80;
  const std::uint8_t low = 0x01;
  EXPECT_EQ(sim::Crc8(&high, 1), 0x8C);
  // Traced bit by bit, 0x01 gives 0x8C, 0x46, 0x23, 0x9D, 0xC2, 0x61, 0xBC and at last 0x5E; the
  // polynomial comes in again whenever the bit shifted out is 1.
  EXPECT_EQ(sim::Crc8(&low, 1), 0x5E);
  // The serial is 48 bits wide, so the third value sets all of it and the last has twelve
  // different hex digits.
  for (std::uint64_t serial : {0ull, 1ull, 0xFFFFFFFFFFFFull, 0x123456789ABCull}) {
    EXPECT_TRUE(sim::IdentityValid(sim::MakeIdentity(0x28, serial)));
  }
  sim::Identity broken = sim::MakeIdentity(0x28, 5);
  // One bit changes while the check byte stays as it was, so the CRC over the eight bytes can no
  // longer come to zero.
  broken[3] ^= 0x10;
  EXPECT_FALSE(sim::IdentityValid(broken));
}

TEST(Identity, TextFormsReadBack) {
  const sim::Identity id = sim::MakeIdentity(0x28, 0xA1B2C3D4E5F6);
  EXPECT_EQ(sim::ParseIdentity(sim::FormatIdentity(id)), id);
  // Sixteen characters take in the family, a dot, twelve serial digits and the second dot. What
  // follows is checked only by the round trip above.
  EXPECT_EQ(sim::FormatIdentity(id).substr(0, 16), "28.A1B2C3D4E5F6.");
  struct Case {
    const char* text;
    bool ok;
    bool alarm;
  };
  // The refused texts have a three-digit family, a serial of thirteen digits (more than 48 bits),
  // no serial, no identity, and eight digits where the unpunctuated form accepted above has
  // sixteen.
  for (const Case& c :
       {Case{"28:1", true, false}, Case{"10:a1b2:alarm", true, true},
        Case{"2811223344556677", true, false}, Case{"28.000000000001.AA:alarm", true, true},
        Case{"123:1", false, false}, Case{"28:1000000000000", false, false},
        Case{"28:", false, false}, Case{"xyz", false, false}, Case{"28112233", false, false}}) {
    // A new device for each text, so that an alarm set by one case cannot show up in the next.
    sim::Device device(sim::Identity{});
    EXPECT_EQ(sim::ParseDevice(c.text, device), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(device.alarm(), c.alarm) << c.text;
    }
  }
  sim::Device device(sim::Identity{});
  ASSERT_TRUE(sim::ParseDevice("28:1", device));
  EXPECT_EQ(device.id(), sim::MakeIdentity(0x28, 1));
}

TEST(BusFile, ReadsDevicesShortAndComments) {
  sim::Bus bus;
  std::string error;
  ASSERT_TRUE(sim::ParseBus("# test bus\n28:1 28:2\n10:5:alarm  # warm\n\nshort\n", bus, error))
      << error;
  // Two identities may share a line, and comments and blank lines add nothing. Devices keep the
  // order of the text, which makes index 2 the alarmed 10:5.
  EXPECT_EQ(bus.devices().size(), 3u);
  EXPECT_TRUE(bus.devices()[2].alarm());
  EXPECT_TRUE(bus.shorted());
  sim::Bus bad;
  EXPECT_FALSE(sim::ParseBus("28:1\nnonsense\n", bad, error));
  EXPECT_NE(error.find("line 2"), std::string::npos);
}

TEST(BusFile, AttributesMakeTheModelsAsGiven) {
  struct Case {
    const char* text;
    bool ok;
    sim::Model model;
  };
  // What an attribute may be depends on the model: family 28 takes a resolution and family 10 does
  // not, and 01 has no bus supply to choose. The word plain overrides the family's own model. 126
  // and 13 are out of range, and ABC is not a whole number of bytes. The model of a refused case
  // is never looked at.
  for (const Case& c :
       {Case{"28:1:temperature=-10.5:bus:resolution=10", true, sim::Model::kThermometer},
        Case{"10:1:supply:alarm", true, sim::Model::kThermometer},
        Case{"2D:5:memory=A1b2:bus", true, sim::Model::kMemory},
        Case{"28:1:plain:memory=01", true, sim::Model::kPlain},
        Case{"01:1", true, sim::Model::kPlain}, Case{"10:1:resolution=10", false, {}},
        Case{"28:1:temperature=126", false, {}}, Case{"28:1:resolution=13", false, {}},
        Case{"01:1:bus", false, {}}, Case{"2D:1:memory=ABC", false, {}},
        Case{"28:1:warm", false, {}}}) {
    sim::Device device(sim::Identity{});
    std::string error;
    ASSERT_EQ(sim::ParseDevice(c.text, device, &error), c.ok) << c.text << ": " << error;
    if (c.ok) {
      EXPECT_EQ(device.model(), c.model) << c.text;
    }
  }
  sim::Device device(sim::Identity{});
  ASSERT_TRUE(sim::ParseDevice("28:1:temperature=-10.5:bus:resolution=10", device));
  EXPECT_EQ(device.temperature(), -10.5);
  EXPECT_TRUE(device.bus_powered());
  EXPECT_EQ(device.resolution(), 10);
  // Never converted: the power-on value, the resolution in the configuration byte, a CRC.
  const auto scratchpad = device.Scratchpad();
  // The temperature comes low byte first: 0x0550 is 1360 sixteenths, or 85 degrees, and not the
  // -10.5 set above, which would need a conversion to get here.
  EXPECT_EQ(scratchpad[0], 0x50);
  EXPECT_EQ(scratchpad[1], 0x05);
  // Bits 5 and 6 hold the resolution less nine: 0x3F has 01 there, which is 10 bits.
  EXPECT_EQ(scratchpad[4], 0x3F);
  // The ninth byte is the CRC of the first eight, so the CRC over all nine is zero.
  EXPECT_EQ(sim::Crc8(scratchpad.data(), 9), 0);
  ASSERT_TRUE(sim::ParseDevice("2D:5:memory=A1b2", device));
  EXPECT_EQ(device.contents().size(), 128u);
  EXPECT_EQ(device.contents()[1], 0xB2);
  // Given bytes fill the memory from its start; those after them read as 0xFF.
  EXPECT_EQ(device.contents()[2], 0xFF);
}

struct Fixture {
  Fixture() {
    sim::EmulatorConfig config;
    // Replaces the bus that the configuration starts with, so that only the two devices below
    // answer.
    config.bus = sim::Bus{};
    config.bus.Add(sim::Device(a));
    config.bus.Add(sim::Device(b));
    emulator = std::make_unique<sim::Emulator>(config);
    // The first byte after power-on only sets the timing and brings no answer. Without it the
    // first reset would be used up for that.
    emulator->Exchange({0xC5});
  }
  // A reset, then the bytes in data mode; returns the data answers.
  Bytes Transaction(const Bytes& bytes) {
    // 0xE3 goes to command mode, 0xC5 resets the bus, 0xE1 goes to data mode. Only the reset
    // answers, hence the one answer more than there are bytes.
    Bytes out = {0xE3, 0xC5, 0xE1};
    for (std::uint8_t byte : bytes) {
      out.push_back(byte);
      // In data mode a lone 0xE3 would switch back to command mode. Sent twice it is one data byte
      // with one answer: AA E3 goes out as AA E3 E3 and brings two answers.
      if (byte == 0xE3) out.push_back(byte);
    }
    Bytes answers = emulator->Exchange(out);
    EXPECT_EQ(answers.size(), bytes.size() + 1);
    if (!answers.empty()) answers.erase(answers.begin());
    return answers;
  }
  Bytes Select(const sim::Identity& id, Bytes rest) {
    Bytes bytes = {0x55};
    bytes.insert(bytes.end(), id.begin(), id.end());
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    Bytes answers = Transaction(bytes);
    // Drops the answers to 0x55 and the eight identity bytes, so the result lines up with `rest`.
    // It needs at least those nine answers.
    return Bytes(answers.begin() + 9, answers.end());
  }
  sim::Identity a = sim::MakeIdentity(0x28, 0x111);
  sim::Identity b = sim::MakeIdentity(0x3A, 0x222);
  std::unique_ptr<sim::Emulator> emulator;
};

TEST(Devices, SelectedDeviceKeepsWhatIsWrittenToItsMemory) {
  Fixture f;
  // The 0xE3 among the data also proves the doubling in Transaction.
  f.Select(f.a, {0x0F, 0x04, 0xDE, 0xE3, 0xBE, 0xEF});
  // The same address in the other device: had both listened, the first would read back 0x11.
  f.Select(f.b, {0x0F, 0x04, 0x11});
  EXPECT_EQ(f.Select(f.a, {0xAA, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}),
            (Bytes{0xAA, 0x04, 0xDE, 0xE3, 0xBE, 0xEF}));
  // The second byte was never written and reads as 0x00.
  EXPECT_EQ(f.Select(f.b, {0xAA, 0x04, 0xFF, 0xFF}), (Bytes{0xAA, 0x04, 0x11, 0x00}));
  // Reading wraps around the end of the memory.
  EXPECT_EQ(f.Select(f.a, {0xAA, 0x1F, 0xFF, 0xFF}), (Bytes{0xAA, 0x1F, 0x00, 0x00}));
  // An identity nobody has: nobody answers.
  EXPECT_EQ(f.Select(sim::MakeIdentity(0x28, 0x999), {0xAA, 0x04, 0xFF}),
            (Bytes{0xAA, 0x04, 0xFF}));
}

TEST(Devices, ReadIdentityIsTheWiredAndOfTheAnsweringDevices) {
  Fixture f;
  // Read identity, then eight bytes of read slots (made at full length: GCC 12 at -O3 takes an
  // insert into a one-byte vector for an overrun).
  Bytes command(1 + 8, 0xFF);
  command[0] = 0x33;
  const Bytes both = f.Transaction(command);
  // A read bit is 1 only if no device pulls the line low. The families 0x28 and 0x3A give 0x28,
  // and the serials 0x111 and 0x222 have no bit in common. Index 0 is the echo of the command.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(both[1 + i], f.a[i] & f.b[i]);
  f.emulator->RemoveDevice(f.b);
  const Bytes one = f.Transaction(command);
  EXPECT_EQ(Bytes(one.begin() + 1, one.end()), Bytes(f.a.begin(), f.a.end()));
}

TEST(Devices, AlarmMakesAnAlarmingPresenceUntilCleared) {
  Fixture f;
  EXPECT_EQ(f.emulator->Exchange({0xC5}), Bytes{0xED});
  f.emulator->SetAlarm(f.b, true);
  // The low two bits tell the outcome: 0xED is 01, a presence, and 0xEE is 10, an alarming one.
  EXPECT_EQ(f.emulator->Exchange({0xC5}), Bytes{0xEE});
  f.Select(f.b, {0x44});
  // Select left the chip in data mode, where 0xC5 would be plain data, so 0xE3 has to come first.
  EXPECT_EQ(f.emulator->Exchange({0xE3, 0xC5}), Bytes{0xED});
}

}  // namespace

// The emulated memories as their datasheets have them, driven slot by slot on the bus with a
// clock of the test's own: the scratchpad and its end-and-status byte, the copy's authorization
// and 0x2D's row rule, the 10 ms of programming, the confirmation, and a memory that confirms
// copies it does not take.
#include <gtest/gtest.h>

#include <algorithm>

#include "sim/bus.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kPartial = 0x20;
constexpr std::uint8_t kCopied = 0x80;

class Memory : public ::testing::Test {
 protected:
  void Make(std::uint8_t family, bool busPowered = false) {
    id_ = sim::MakeIdentity(family, 0x51);
    sim::Device device = sim::Device::ForFamily(id_);
    device.set_bus_powered(busPowered);
    bus_.Add(device);
  }
  bool Reset() {
    now_ += 1000;
    return bus_.Reset(now_) != sim::ResetOutcome::kNone;
  }
  Bytes Send(const Bytes& bytes) {
    Bytes seen;
    for (std::uint8_t byte : bytes) {
      now_ += 100;
      seen.push_back(bus_.Byte(byte, now_));
    }
    return seen;
  }
  // A reset, the device selected, then the bytes; what the bus carried in their place.
  // (Made at full length: GCC 12 at -O3 takes an insert into a short vector for an overrun.)
  Bytes Selected(const Bytes& bytes) {
    EXPECT_TRUE(Reset());
    Bytes all(9 + bytes.size(), 0x55);
    std::copy(id_.begin(), id_.end(), all.begin() + 1);
    std::copy(bytes.begin(), bytes.end(), all.begin() + 9);
    const Bytes seen = Send(all);
    return Bytes(seen.begin() + 9, seen.end());
  }
  void WriteScratchpad(std::uint16_t address, const Bytes& data) {
    Bytes bytes(3 + data.size(), 0x0F);
    bytes[1] = static_cast<std::uint8_t>(address);
    bytes[2] = static_cast<std::uint8_t>(address >> 8);
    std::copy(data.begin(), data.end(), bytes.begin() + 3);
    Selected(bytes);
  }
  // TA1 TA2 E/S and the data the scratchpad sends back (read slots: `data` bytes of them).
  Bytes ReadScratchpad(std::size_t data) {
    Bytes bytes(1 + 3 + data, 0xFF);
    bytes[0] = 0xAA;
    const Bytes seen = Selected(bytes);
    return Bytes(seen.begin() + 1, seen.end());
  }
  // The copy with the authorization given; then the programming time, with the strong pull-up
  // held through it (`pullUp`) or not; then what a read slot byte sees.
  std::uint8_t Copy(std::uint16_t address, std::uint8_t endStatus, bool pullUp = true,
                    sim::Micros wait = 11000) {
    Selected({0x55, static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8),
              endStatus});
    if (pullUp) bus_.PullUp(now_, now_ + wait);
    now_ += wait;
    if (pullUp) bus_.PullUpEnded(now_);
    return Send({0xFF})[0];
  }
  Bytes Contents(std::size_t from, std::size_t count) {
    const auto& contents = bus_.devices()[0].contents();
    return Bytes(contents.begin() + static_cast<std::ptrdiff_t>(from),
                 contents.begin() + static_cast<std::ptrdiff_t>(from + count));
  }

  sim::Bus bus_;
  sim::Identity id_{};
  sim::Micros now_ = 0;
};

TEST_F(Memory, A2DCopiesOnlyAWholeRowWrittenFromItsStart) {
  Make(0x2D, true);
  const Bytes row = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    std::uint16_t address;
    Bytes data;
    std::uint8_t endStatus;  // what the scratchpad reports
    bool copied;
  };
  for (const Case& c : {Case{0x12, {9, 9, 9}, 0x04, false},  // within a row, not from its start
                        Case{0x10, {9, 9, 9}, 0x02, false},  // from its start, not to its end
                        Case{0x13, {9, 9, 9, 9, 9}, 0x07, false},  // to its end only
                        Case{0x10, row, 0x07, true}}) {
    SCOPED_TRACE(c.address);
    WriteScratchpad(c.address, c.data);
    const Bytes back = ReadScratchpad(c.data.size());
    ASSERT_EQ(Bytes(back.begin(), back.begin() + 3),
              (Bytes{static_cast<std::uint8_t>(c.address), 0, c.endStatus}));
    EXPECT_EQ(Bytes(back.begin() + 3, back.end()), c.data);
    // Authorized by what the scratchpad said, and still refused unless it is a whole row.
    EXPECT_EQ(Copy(c.address, c.endStatus), c.copied ? 0xAA : 0xFF);
    EXPECT_EQ(Contents(0x10, 8), c.copied ? row : Bytes(8, 0xFF));
  }
  EXPECT_EQ(bus_.devices()[0].copies(), 1);
  EXPECT_EQ(ReadScratchpad(0)[2], 0x07 | kCopied);
}

TEST_F(Memory, A23TakesUpToAPageFromAnyOffsetAndCopiesWhatWasWritten) {
  Make(0x23);
  Bytes data(40);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0x40 + i);
  // From offset 5 of page 3: 27 bytes fit, the rest is dropped.
  WriteScratchpad(0x65, data);
  const Bytes back = ReadScratchpad(27);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 3), (Bytes{0x65, 0x00, 31}));
  EXPECT_EQ(Bytes(back.begin() + 3, back.end()), Bytes(data.begin(), data.begin() + 27));
  EXPECT_EQ(Copy(0x65, 31), 0xAA);
  EXPECT_EQ(Contents(0x60, 5), Bytes(5, 0xFF));
  EXPECT_EQ(Contents(0x65, 27), Bytes(data.begin(), data.begin() + 27));
  EXPECT_EQ(Contents(0x80, 1), Bytes{0xFF});
}

TEST_F(Memory, ACopyNeedsItsAuthorizationWholeBytesAndItsPower) {
  Make(0x23, true);
  const Bytes data = {0xA1, 0xA2, 0xA3};
  struct Case {
    const char* what;
    std::uint16_t address;
    std::uint8_t endStatus;
    bool cutByte;
    bool pullUp;
  };
  for (const Case& c : {Case{"another address", 0x21, 0x02, false, true},
                        Case{"another end", 0x20, 0x01, false, true},
                        Case{"a byte cut short by a reset", 0x20, 0x02 | kPartial, true, true},
                        Case{"no strong pull-up", 0x20, 0x02, false, false}}) {
    SCOPED_TRACE(c.what);
    WriteScratchpad(0x20, data);
    if (c.cutByte) {
      // Three bits of a fourth byte, then a reset: the partial flag.
      Selected({0x0F, 0x20, 0x00, data[0], data[1], data[2]});
      now_ += 100;
      for (int bit = 0; bit < 3; ++bit) bus_.Slot(true, now_);
    }
    EXPECT_EQ(ReadScratchpad(0)[2], c.cutByte ? 0x02 | kPartial : 0x02);
    EXPECT_EQ(Copy(c.address, c.endStatus, c.pullUp), 0xFF);
    EXPECT_EQ(Contents(0x20, 3), Bytes(3, 0xFF));
  }
  EXPECT_EQ(bus_.devices()[0].power_losses(), 1);
  EXPECT_EQ(bus_.devices()[0].copies(), 0);
}

TEST_F(Memory, WhileItProgramsTheMemoryAnswersNoReset) {
  Make(0x2D);
  WriteScratchpad(0x00, Bytes(8, 0x11));
  Selected({0x55, 0x00, 0x00, 0x07});
  now_ += 4000;
  EXPECT_FALSE(Reset());  // 5 ms into the 10
  now_ += 6000;
  EXPECT_TRUE(Reset());
  EXPECT_EQ(Contents(0, 8), Bytes(8, 0x11));
}

TEST_F(Memory, AWriteProtectedMemoryConfirmsCopiesItDoesNotTake) {
  Make(0x2D);
  ASSERT_TRUE(sim::ApplyAttribute("protected", bus_.devices()[0]));
  WriteScratchpad(0x08, Bytes(8, 0x22));
  EXPECT_EQ(Copy(0x08, 0x07), 0xAA);
  EXPECT_EQ(bus_.devices()[0].copies(), 1);
  EXPECT_EQ(Contents(0x08, 8), Bytes(8, 0xFF));
  sim::Device thermometer = sim::Device::ForFamily(sim::MakeIdentity(0x28, 1));
  EXPECT_FALSE(sim::ApplyAttribute("protected", thermometer));
}

TEST(Bus, AShortPlannedAfterResetsComesOnceTheyAreDone) {
  sim::Bus bus;
  bus.Add(sim::Device(sim::MakeIdentity(0x28, 1)));
  bus.ShortAfterResets(2);
  EXPECT_EQ(bus.Reset(), sim::ResetOutcome::kPresence);
  EXPECT_EQ(bus.Reset(), sim::ResetOutcome::kPresence);
  EXPECT_EQ(bus.Reset(), sim::ResetOutcome::kShorted);
  bus.set_shorted(false);
  EXPECT_EQ(bus.Reset(), sim::ResetOutcome::kPresence);
}

}  // namespace

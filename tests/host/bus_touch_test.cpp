// Bit and byte touches: the answers and their tests, the escape rule, priming and its
// consumption, and a device's identity read byte by byte.
#include <functional>

#include "adapter_fixture.h"
#include "log_lines.h"

namespace {

using namespace adapter_testing;

// The resynchronisation after a failed exchange when the adapter is in fact healthy: the probe
// and the speed-0 timing string.
const Bytes kResync = {0xE3, 0x0F, 0x95, 0x17, 0x45, 0x5B, 0xA5};

// Takes head by value, so callers can pass a braced list such as {0xE1, 0x55} and a named vector
// keeps its contents.
Bytes Join(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// On an empty bus every slot reads back what the adapter wrote, so a byte touch answers with
// the byte sent.
sim::EmulatorConfig EmptyBus() {
  sim::EmulatorConfig config;
  config.bus = sim::Bus();
  return config;
}

// Fixture for touches on the empty bus. SetUp must run the base set-up and the port's before it
// creates the log reader, which needs root. Each (*log)() hands back the lines added since the
// previous call, so a test can compare them exactly, or call it once beforehand to drop lines it
// does not care about.
class Touch : public AdapterTest {
 protected:
  Touch() : AdapterTest(EmptyBus(), 2) {}
  void SetUp() override {
    AdapterTest::SetUp();
    SetUpPort();
    log.emplace(root);
  }
  void Faults(const std::function<void(sim::Faults&)>& plan) { chip().WithFaults(plan); }
  std::optional<NewLogLines> log;
};

TEST_F(Touch, BitAnswers) {
  struct Case {
    const char* label;
    std::int32_t send;
    std::function<void(sim::Faults&)> fault;
    std::int16_t result;
    bool resynchronised;
  };
  const auto none = [](sim::Faults&) {};
  const auto answer = [](std::uint8_t value) {
    return [=](sim::Faults& f) { f.ReplaceAnswerTo(0x95, value); };
  };
  const Case cases[] = {
      {"a 1 read back", 1, none, 1, false},
      {"a 0 written", 0, none, 0, false},
      {"any value other than 0 writes a 1", 5, none, 1, false},
      {"low bits 11", 1, answer(0x97), 1, false},
      {"low bits 00", 1, answer(0x94), 0, false},
      {"low bits 01", 1, answer(0x95), 0, false},
      {"low bits 10", 1, answer(0x96), 0, false},
      {"not a bit answer, low bits 01", 1, answer(0xCD), -13, false},
      {"not a bit answer, low bits 00", 1, answer(0xC0), -12, true},
      {"a well-formed answer with a byte waiting behind it", 1,
       [](sim::Faults& f) { f.ExtraAfterAnswerTo(0x95, 0x00); }, -12, true},
      {"low bits 01 with a byte waiting behind it", 1,
       [](sim::Faults& f) {
         f.ReplaceAnswerTo(0x95, 0x95);
         f.ExtraAfterAnswerTo(0x95, 0x00);
       },
       -13, false},
      {"no answer", 1, [](sim::Faults& f) { f.LoseAnswerTo(0x95); }, -12, true},
  };
  const std::string label = Label(session, "ZNTouchBit");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Faults(c.fault);
    ClearTrace();
    EXPECT_EQ(ZNTouchBit(session, c.send), c.result);
    const Bytes bit = {static_cast<std::uint8_t>(c.send != 0 ? 0x95 : 0x85)};
    EXPECT_EQ(Received(), c.resynchronised ? Join(bit, kResync) : bit);
    const std::string problem = "**" + label + "Problem communicating with adapter\n";
    EXPECT_EQ((*log)(), (c.result == -12 ? problem : "") + "__" + label + "send " +
                            std::to_string(c.send) + " result " + std::to_string(c.result) + "\n");
  }
}

// Every answer a bit slot may get, as the touch takes it: only the form 100xxxxx is a bit (low
// bits 11 a 1, the others a 0); any other with low bits 01 is an unsolicited answer, left
// without resynchronisation; the rest is a failure that resynchronises.
TEST_F(Touch, EveryBitAnswerForm) {
  for (int value = 0; value < 256; ++value) {
    const auto answer = static_cast<std::uint8_t>(value);
    SCOPED_TRACE(testing::Message() << "answer 0x" << std::hex << value);
    const bool bit = (answer & 0xE0) == 0x80;
    const std::int16_t expected = bit ? ((answer & 3) == 3 ? 1 : 0) : (answer & 3) == 1 ? -13 : -12;
    Faults([&](sim::Faults& f) { f.ReplaceAnswerTo(0x95, answer); });
    ClearTrace();
    EXPECT_EQ(ZNTouchBit(session, 1), expected);
    EXPECT_EQ(Received(), expected == -12 ? Join({0x95}, kResync) : Bytes{0x95});
  }
}

// A data byte 0xE3 (and 0xF3 for a chip of revision 4) goes out twice and is answered once;
// the test looks at the byte that goes out, the low 8 bits of the argument.
TEST_F(Touch, ByteTouchesWithTheEscapeRule) {
  struct Case {
    std::uint8_t chipRevision;  // reported as revision << 2
    std::int32_t send;
    Bytes sent;
    std::int16_t result;
    const char* line;
  };
  const Case cases[] = {
      {3, 0x55, {0xE1, 0x55}, 0x55, "send 55 result 55"},
      {3, 0xE3, {0xE1, 0xE3, 0xE3}, 0xE3, "send E3 result E3"},
      {3, 0xF3, {0xE1, 0xF3}, 0xF3, "send F3 result F3"},
      {3, 0x1E3, {0xE1, 0xE3, 0xE3}, 0xE3, "send 1E3 result E3"},
      {1, 0xF3, {0xE1, 0xF3, 0xF3}, 0xF3, "send F3 result F3"},
      {1, 0x1F3, {0xE1, 0xF3, 0xF3}, 0xF3, "send 1F3 result F3"},
      {1, 0xE3, {0xE1, 0xE3, 0xE3}, 0xE3, "send E3 result E3"},
      {1, 0x33, {0xE1, 0x33}, 0x33, "send 33 result 33"},
  };
  const std::string label = Label(session, "ZNTouchByte");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    chip().SetRevision(c.chipRevision);
    ASSERT_EQ(ZNTouchReset(session), 0);  // records the revision, back in command mode
    ASSERT_EQ(state().revision, c.chipRevision << 2);
    ClearTrace();
    (*log)();
    EXPECT_EQ(ZNTouchByte(session, c.send), c.result);
    EXPECT_EQ(Received(), c.sent);
    EXPECT_EQ((*log)(), "__" + label + c.line + "\n");
  }
  // In data mode already: no mode byte.
  ClearTrace();
  EXPECT_EQ(ZNTouchByte(session, 0xA5), 0xA5);
  EXPECT_EQ(Received(), Bytes{0xA5});
}

TEST_F(Touch, ByteFailures) {
  struct Case {
    const char* label;
    std::function<void(sim::Faults&)> fault;
  };
  const Case cases[] = {
      {"no answer", [](sim::Faults& f) { f.LoseAnswerTo(0x55); }},
      {"a byte waiting behind the answer",
       [](sim::Faults& f) { f.ExtraAfterAnswerTo(0x55, 0x00); }},
  };
  const std::string label = Label(session, "ZNTouchByte");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(ZNTouchReset(session), 0);
    Faults(c.fault);
    ClearTrace();
    (*log)();
    EXPECT_EQ(ZNTouchByte(session, 0x55), -12);
    EXPECT_EQ(Received(), Join({0xE1, 0x55}, kResync));
    EXPECT_EQ(state().mode, kCommandMode);
    EXPECT_EQ((*log)(), "**" + label + "Problem communicating with adapter\n__" + label +
                            "send 55 result FFFFFFF4\n");
  }
}

// A priming is carried out by the next touch of its kind, which then leaves the bus at the
// primed level; a touch of the other kind leaves it in place.
TEST_F(Touch, PrimedTouches) {
  struct Case {
    const char* label;
    std::int16_t primeType;
    std::int16_t primeLevel;
    bool fromDataMode;
    bool bitTouch;
    std::int32_t send;
    Bytes sent;
    std::int16_t result;
    std::int16_t primeTypeAfter;
    std::int16_t levelAfter;
  };
  const Case cases[] = {
      {"bit, strong pull-up", 1, 1, false, true, 1, {0x3F, 0x97}, 1, 0, 1},
      {"bit, strong pull-up, from data mode", 1, 1, true, true, 0, {0xE3, 0x3F, 0x87}, 0, 0, 1},
      {"bit, programming voltage", 1, 3, false, true, 1, {0x2F, 0x95, 0xFD}, 1, 0, 3},
      {"bit, normal level", 1, 0, false, true, 1, {0x95}, 1, 0, 0},
      {"byte, strong pull-up",
       2,
       1,
       false,
       false,
       0x55,
       {0x3F, 0xE1, 0x55, 0xE3, 0xED},
       0x55,
       0,
       1},
      {"byte, strong pull-up, from data mode",
       2,
       1,
       true,
       false,
       0x55,
       {0xE3, 0x3F, 0xE1, 0x55, 0xE3, 0xED},
       0x55,
       0,
       1},
      {"byte 0xE3, strong pull-up",
       2,
       1,
       false,
       false,
       0xE3,
       {0x3F, 0xE1, 0xE3, 0xE3, 0xE3, 0xED},
       0xE3,
       0,
       1},
      {"byte, programming voltage",
       2,
       3,
       false,
       false,
       0x55,
       {0x2F, 0xE1, 0x55, 0xE3, 0xFD},
       0x55,
       0,
       3},
      {"byte, normal level", 2, 0, false, false, 0x55, {0xE1, 0x55, 0xE3}, 0x55, 0, 0},
      {"byte priming, bit touch", 2, 1, false, true, 1, {0x95}, 1, 2, 0},
      {"bit priming, byte touch", 1, 1, false, false, 0x55, {0xE1, 0x55}, 0x55, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (state().level != 0) {
      ASSERT_EQ(ZNMivelLevel(session, 0, 0, 0), 0);
    }
    record().primeType = 0;
    ASSERT_EQ(ZNTouchReset(session), 0);
    if (c.fromDataMode) {
      ASSERT_EQ(ZNTouchByte(session, 0x00), 0x00);
    }
    ASSERT_EQ(ZNMivelLevel(session, 0, c.primeLevel, c.primeType), 0);
    ClearTrace();
    EXPECT_EQ(c.bitTouch ? ZNTouchBit(session, c.send) : ZNTouchByte(session, c.send), c.result);
    EXPECT_EQ(ReceivedAtLeast(c.sent.size()), c.sent);
    EXPECT_EQ(record().primeType, c.primeTypeAfter);
    EXPECT_EQ(state().level, c.levelAfter);
    if (c.primeTypeAfter == 0 && !c.bitTouch) {
      EXPECT_EQ(state().mode, kCommandMode);
    }
  }
}

// A touch whose exchange fails still carries out its priming in the record; the next operation
// then ends the pulse first.
TEST_F(Touch, FailedTouchConsumesItsPriming) {
  struct Case {
    const char* label;
    std::int16_t primeType;
    std::int16_t primeLevel;
    std::uint8_t answerLost;
  };
  for (const Case c :
       {Case{"bit, strong pull-up", 1, 1, 0x97}, Case{"byte, programming voltage", 2, 3, 0x55}}) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(ZNMivelLevel(session, 0, c.primeLevel, c.primeType), 0);
    Faults([&](sim::Faults& f) { f.LoseAnswerTo(c.answerLost); });
    EXPECT_EQ(c.primeType == 1 ? ZNTouchBit(session, 1) : ZNTouchByte(session, 0x55), -12);
    EXPECT_EQ(record().primeType, 0);
    EXPECT_EQ(state().level, c.primeLevel);
    ClearTrace();
    EXPECT_EQ(ZNTouchReset(session), 0);
    EXPECT_EQ(Received(), (Bytes{0xF1, 0xC5}));
    EXPECT_EQ(state().level, 0);
  }
}

class OneDevice : public AdapterTest {
 protected:
  // Static because the constructor calls it before the base class exists.
  static sim::EmulatorConfig Config() {
    sim::EmulatorConfig config;
    config.bus = sim::Bus();
    config.bus.Add(sim::Device(sim::MakeIdentity(0x28, 0x00001A2B3C4D)));
    return config;
  }
  OneDevice() : AdapterTest(Config()) {}
};

TEST_F(OneDevice, ReadsTheDevicesIdentity) {
  SetUpPort();
  // 1 here against 0 on the empty bus: the device answered the reset.
  EXPECT_EQ(ZNTouchReset(session), 1);
  EXPECT_EQ(ZNTouchByte(session, 0x33), 0x33);
  sim::Identity id{};
  for (std::uint8_t& byte : id) {
    // Sending all ones leaves the bus to the device, so the value read back is the device's own
    // byte.
    const std::int16_t read = ZNTouchByte(session, 0xFF);
    // Stops before the cast, which would turn a failure of -12 into a plausible data byte, 0xF4.
    ASSERT_GE(read, 0);
    byte = static_cast<std::uint8_t>(read);
  }
  EXPECT_EQ(id, sim::MakeIdentity(0x28, 0x00001A2B3C4D));
  // The last of the eight bytes is the checksum of the seven before it.
  EXPECT_EQ(sim::Crc8(id.data(), 7), id[7]);
  // One 0xE1 serves all nine byte touches, because the adapter stays in data mode between them.
  EXPECT_EQ(Received(), Join({0xC5, 0xE1, 0x33}, Bytes(8, 0xFF)));
}

// Against an adapter that answers one byte time apart, as a real line does: a byte that comes
// before a touch's own answer (unsolicited, or an extra one after the answer to a priming's
// set-up byte) takes that answer's place, and the answer itself is still on the wire when the
// read returns. The touch fails instead of reporting the stray byte. On virtual time, so that
// the answer cannot come late on a loaded machine.
class PacedTouch : public AdapterTest {
 protected:
  static sim::EmulatorConfig Config() {
    sim::EmulatorConfig config = EmptyBus();
    config.chip.pacing = true;
    return config;
  }
  PacedTouch() : AdapterTest(Config(), 0, Reach::kInProcessOnVirtualTime) {}
};

TEST_F(PacedTouch, ByteBeforeTheAnswerFailsTheTouch) {
  struct Case {
    const char* label;
    std::int16_t primeType;  // a strong pull-up after the touch, or 0
    std::function<void(sim::Emulator&)> fault;
    std::function<std::int16_t(std::int32_t)> touch;
  };
  const auto unsolicited = [](std::uint8_t byte) {
    return [=](sim::Emulator& e) { e.SendUnsolicited({byte}); };
  };
  const auto byteTouch = [](std::int32_t s) { return ZNTouchByte(s, 0x55); };
  const auto bitTouch = [](std::int32_t s) { return ZNTouchBit(s, 1); };
  const Case cases[] = {
      {"unsolicited byte before a byte touch's answer", 0, unsolicited(0x42), byteTouch},
      {"unsolicited byte before a bit touch's answer", 0, unsolicited(0x80), bitTouch},
      {"extra answer to the set-up byte of a primed byte touch", 2,
       [](sim::Emulator& e) { e.WithFaults([](sim::Faults& f) { f.ExtraAfterAnswer(0, 0x42); }); },
       byteTouch},
      {"extra answer to the set-up byte of a primed bit touch", 1,
       [](sim::Emulator& e) { e.WithFaults([](sim::Faults& f) { f.ExtraAfterAnswer(0, 0x80); }); },
       bitTouch},
  };
  SetUpPort();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(ZNTouchReset(session), 0);
    if (c.primeType != 0) {
      ASSERT_EQ(ZNMivelLevel(session, 0, 1, c.primeType), 0);
    }
    chip().BeforeWrite(chip().Writes(), [&] { c.fault(chip()); });
    EXPECT_EQ(c.touch(session), -12);
    EXPECT_EQ(ZNTouchByte(session, 0x55), 0x55) << "the next touch works";
  }
}

// A port whose answers come late, up to 4 ms, as from a bridge that hands bytes on at a latency
// timer: the touches learn how late, and one whose answer a stray byte displaces waits that long
// for it and fails, where listening one answer time would have taken the stray for the answer.
TEST_F(PacedTouch, ByteBeforeALateAnswerFailsTheTouch) {
  SetUpPort();
  chip().WithFaults([](sim::Faults& f) { f.LateAtRandom(4000, 7); });
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(ZNTouchByte(session, 0x55), 0x55);
  }
  chip().BeforeWrite(chip().Writes(), [&] { chip().SendUnsolicited({0x42}); });
  EXPECT_EQ(ZNTouchByte(session, 0x55), -12);
  EXPECT_EQ(ZNTouchByte(session, 0x55), 0x55) << "the next touch works";
}

}  // namespace

// What callers read and set through the adapter exports: the session and set-up tests they
// share, the bus speed, the line-parameter record, the adapter record and the version text.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "adapter_fixture.h"
#include "log_lines.h"

namespace {

using namespace adapter_testing;

constexpr std::uint8_t kUntouched = 0xAA;

class Configuration : public AdapterTest {
 protected:
  Configuration() : AdapterTest({}, 2) {}
};

// A line-parameter record with the adapter's name and the direction byte, the rest untouched.
std::array<std::uint8_t, 32> LineRecord(std::uint8_t direction) {
  std::array<std::uint8_t, 32> record;
  record.fill(kUntouched);
  std::memcpy(record.data(), "RQ6204", 7);
  record[7] = direction;
  return record;
}

VestralLineRecord* AsLine(std::array<std::uint8_t, 32>& record) {
  return reinterpret_cast<VestralLineRecord*>(record.data());
}

bool SameLineParameters(const LineParametersRecord& a, const LineParametersRecord& b) {
  return std::memcmp(a.row, b.row, sizeof a.row) == 0 && a.blockChunk == b.blockChunk &&
         a.reservedParameter == b.reservedParameter && a.maxBaud == b.maxBaud;
}

// Each operation that acts on a session tests it first (-200), then the set-up (-1), and sends
// nothing when it refuses; ZNGetAdapterSpec tests only the set-up.
TEST_F(Configuration, SessionThenSetUpTests) {
  struct Case {
    const char* name;
    std::function<std::int16_t(std::int32_t)> call;
    std::int16_t invalidSession;
  };
  auto line = LineRecord(1);
  std::array<std::uint8_t, 100> adapterBytes;
  adapterBytes.fill(kUntouched);
  auto* adapterRecord = reinterpret_cast<VestralAdapterRecord*>(adapterBytes.data());
  const Case cases[] = {
      {"ZNTouchReset", [](std::int32_t s) { return ZNTouchReset(s); }, -200},
      {"ZNTouchBit", [](std::int32_t s) { return ZNTouchBit(s, 1); }, -200},
      {"ZNTouchByte", [](std::int32_t s) { return ZNTouchByte(s, 0x33); }, -200},
      {"ZNMivelCom", [](std::int32_t s) { return ZNMivelCom(s, 1, 0); }, -200},
      {"ZNLine", [&](std::int32_t s) { return ZNLine(s, AsLine(line)); }, -200},
      {"ZNGetAdapterSpec", [&](std::int32_t s) { return ZNGetAdapterSpec(s, adapterRecord); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(session + 0x100), c.invalidSession);
    EXPECT_EQ(c.call(session), -1);
  }
  EXPECT_EQ(ZNGetAdapterSpec(session, nullptr), -3) << "before the set-up test";
  EXPECT_EQ(line, LineRecord(1));
  EXPECT_TRUE(std::all_of(adapterBytes.begin(), adapterBytes.end(),
                          [](std::uint8_t b) { return b == kUntouched; }));
  EXPECT_TRUE(Received().empty());

  SetUpPort();
  EXPECT_EQ(ZNGetAdapterSpec(session + 0x100, adapterRecord), 1) << "no session test";
  EXPECT_EQ(ZNPortSetup(session + 0x100), 1);
}

TEST_F(Configuration, BusSpeed) {
  SetUpPort();
  struct Case {
    std::int32_t operation;
    std::int32_t speed;
    std::int16_t result;
    Bytes sent;
    std::int16_t speedAfter;
  };
  const Case cases[] = {
      {1, 9, 0, {}, 0},
      {0, 1, 1, {0xA9}, 1},
      {1, 0, 1, {}, 1},
      {0, 2, 2, {0x1B, 0x49, 0x5F, 0xA5}, 2},
      {0, 0, 0, {0x17, 0x45, 0x5B, 0xA5}, 0},
      {0, 3, -3, {}, 0},
      {0, -1, -3, {}, 0},
      {2, 0, -3, {}, 0},
      {-1, 1, -3, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "operation " << c.operation << ", speed " << c.speed);
    ClearTrace();
    EXPECT_EQ(ZNMivelCom(session, c.operation, c.speed), c.result);
    EXPECT_EQ(ReceivedAtLeast(c.sent.size()), c.sent);
    EXPECT_EQ(state().speed, c.speedAfter);
  }

  // Answers that fall short leave the speed as it was.
  NewLogLines log(root);
  chip().WithFaults([](sim::Faults& f) { f.LoseAnswerTo(0x5F); });
  EXPECT_EQ(ZNMivelCom(session, 0, 2), 0);
  EXPECT_EQ(state().speed, 0);
  EXPECT_EQ(log(), "__" + Label(session, "ZNMivelCom") + "set to speed 2\n");
}

TEST_F(Configuration, LineRecordReadsTheInitialParameters) {
  SetUpPort();
  auto record = LineRecord(1);
  EXPECT_EQ(ZNLine(session, AsLine(record)), 1);
  // clang-format off
  const std::array<std::uint8_t, 32> expected = {
      'R', 'Q', '6', '2', '0', '4', 0, 1,   // name, direction
      0x06, 0x04, 0x0A, 0x00, 0x00, 0x00,   // speed 0
      0x00, 0x00, 0x00, 0x04, 0x06, 0x06,   // speed 1
      0x0A, 0x08, 0x0E, 0x00, 0x00, 0x00,   // speed 2
      0x06, kUntouched,                     // maxBaud, not written
      0x10, 0x00, 0x02, 0x00,               // blockChunk, reservedParameter
  };
  // clang-format on
  EXPECT_EQ(record, expected);
  EXPECT_TRUE(Received().empty());
}

// The line record is no bus operation: an adapter left out of step and gone silent changes
// none of its results. A read sends nothing; a write's resynchronisation fails unreported.
TEST_F(Configuration, LineRecordOnAnAdapterOutOfStep) {
  SetUpPort();
  state().outOfStep = 1;
  chip().SetSilent(true);
  auto read = LineRecord(1);
  EXPECT_EQ(ZNLine(session, AsLine(read)), 1);
  EXPECT_TRUE(Received().empty());
  auto written = read;
  written[7] = 0;
  EXPECT_EQ(ZNLine(session, AsLine(written)), 1);
  EXPECT_EQ(state().outOfStep, 1);
}

// A write takes the record's values as they stand, resets the adapter by a break and
// resynchronises it with the new timing codes; a read gives back exactly what was written.
TEST_F(Configuration, LineRecordWrittenAndReadBack) {
  SetUpPort();
  NewLogLines log(root);
  auto written = LineRecord(0);
  const std::uint8_t values[] = {
      0x08, 0x02, 0x0C, 0x00, 0x00, 0x00,  // speed 0: new timing codes, 9600 baud
      0x02, 0x04, 0x06, 0x02, 0x04, 0x06,  // speed 1
      0x0E, 0x0C, 0x0A, 0x00, 0x02, 0x04,  // speed 2
      0x04,                                // maxBaud
  };
  std::memcpy(written.data() + 8, values, sizeof values);
  EXPECT_EQ(ZNLine(session, AsLine(written)), 1);
  EXPECT_EQ(Received(), (Bytes{0xC5, 0xE3, 0x0F, 0x95, 0x19, 0x43, 0x5D, 0xA5}));
  EXPECT_EQ(EntriesOf(Trace(), sim::TraceKind::kBreak).size(), 2u) << "one break";
  EXPECT_EQ(log(), "__" + Label(session, "ZNLine") + "\n");

  const LineParametersRecord& line = shared.LineParameters;
  EXPECT_EQ(line.row[0].slew, 0x08);
  EXPECT_EQ(line.row[1].maxBaudSearch, 0x02);
  EXPECT_EQ(line.row[2].maxBaudByte, 0x04);
  EXPECT_EQ(line.maxBaud, 0x04);

  // blockChunk and reservedParameter are kept and reported as written, whatever the value.
  for (const std::uint16_t word : {0x7FFF, 0xFFFF, 0x8000, 0x0000, 0x0104}) {
    SCOPED_TRACE(word);
    written[28] = static_cast<std::uint8_t>(word & 0xFF);
    written[29] = static_cast<std::uint8_t>(word >> 8);
    written[30] = static_cast<std::uint8_t>(~word & 0xFF);
    written[31] = static_cast<std::uint8_t>(~word >> 8);
    ASSERT_EQ(ZNLine(session, AsLine(written)), 1);
    EXPECT_EQ(line.blockChunk, static_cast<std::int16_t>(word));
    auto read = LineRecord(1);
    ASSERT_EQ(ZNLine(session, AsLine(read)), 1);
    EXPECT_EQ(std::memcmp(read.data() + 8, written.data() + 8, 19), 0);
    EXPECT_EQ(read[27], kUntouched);
    EXPECT_EQ(std::memcmp(read.data() + 28, written.data() + 28, 4), 0);
  }

  // Reading and writing back the same record changes nothing, but still resets the adapter.
  auto same = LineRecord(1);
  ASSERT_EQ(ZNLine(session, AsLine(same)), 1);
  const LineParametersRecord before = line;
  same[7] = 0;
  ClearTrace();
  EXPECT_EQ(ZNLine(session, AsLine(same)), 1);
  EXPECT_TRUE(SameLineParameters(line, before));
  EXPECT_EQ(EntriesOf(Trace(), sim::TraceKind::kBreak).size(), 2u);
}

// Line parameters with bits outside a configuration value's (3-1) become no other command:
// only the value's bits go out, so no programming pulse, termination or stray parameter write.
TEST_F(Configuration, LineValuesOutsideTheirBitsSendNoOtherCommand) {
  SetUpPort();
  auto written = LineRecord(0);
  const std::uint8_t values[] = {
      0xEC, 0xB0, 0xAE, 0x00, 0x00, 0x8C,  // speed 0: 0x11|0xEC is 0xFD, 0x71|0x8C is 0xFD
      0x00, 0x00, 0x00, 0x04, 0x06, 0x06,  // speed 1
      0x0A, 0x08, 0x0E, 0x00, 0x00, 0x00,  // speed 2
      0xFF,                                // maxBaud: no cap
  };
  std::memcpy(written.data() + 8, values, sizeof values);
  written[28] = 16;
  written[29] = 0;
  ASSERT_EQ(ZNLine(session, AsLine(written)), 1);
  const Bytes sent = Received();
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(Bytes(sent.end() - 4, sent.end()), (Bytes{0x1D, 0x41, 0x5F, 0xA5}));
  const std::int16_t byte = ZNTouchByte(session, 0xFF);
  EXPECT_TRUE(byte >= 0 && byte <= 255) << byte;
  const Bytes all = Received();
  EXPECT_NE(std::find(all.begin(), all.end(), 0x7D), all.end()) << "the baud write, value 6";
  EXPECT_EQ(std::count(all.begin(), all.end(), 0xFD), 0);
  for (const sim::TraceEntry& pulse : EntriesOf(Trace(), sim::TraceKind::kPulse)) {
    EXPECT_NE(pulse.value, 3u) << "programming voltage on the bus";
  }
}

// The name is tested first, even before the session; a null record is refused as well. Nothing
// is read, written or sent.
TEST_F(Configuration, LineRecordRefused) {
  SetUpPort();
  const LineParametersRecord before = shared.LineParameters;
  auto shortName = LineRecord(0);
  shortName[6] = '!';
  auto otherName = LineRecord(0);
  otherName[5] = '5';
  for (const std::int32_t s : {session, session + 0x100}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(ZNLine(s, AsLine(shortName)), -3);
    EXPECT_EQ(ZNLine(s, AsLine(otherName)), -3);
    EXPECT_EQ(ZNLine(s, nullptr), -3);
  }
  auto valid = LineRecord(0);
  EXPECT_EQ(ZNLine(session + 0x100, AsLine(valid)), -200);
  EXPECT_TRUE(SameLineParameters(shared.LineParameters, before));
  EXPECT_TRUE(Received().empty());
}

TEST_F(Configuration, AdapterRecord) {
  struct Case {
    bool programVoltage;
    std::uint8_t word4;
    const char* description;
  };
  SetUpPort();
  for (const Case& c :
       {Case{true, 1, "SK4410R-M31, , com"}, Case{false, 0, "SK4410R-M47, PB2290, com"}}) {
    SCOPED_TRACE(c.description);
    chip().SetProgramVoltage(c.programVoltage);
    ASSERT_EQ(ZNTouchReset(session), 1);
    ClearTrace();
    std::array<std::uint8_t, 120> buffer;
    buffer.fill(kUntouched);
    EXPECT_EQ(ZNGetAdapterSpec(session, reinterpret_cast<VestralAdapterRecord*>(buffer.data())), 1);
    const std::uint8_t words[10] = {1, 0, 1, 0, c.word4, 0, 1, 0, 0, 0};
    EXPECT_EQ(std::memcmp(buffer.data(), words, 10), 0);
    const std::size_t length = std::strlen(c.description) + 1;
    EXPECT_EQ(std::memcmp(buffer.data() + 64, c.description, length), 0);
    for (std::size_t i = 10; i < buffer.size(); ++i) {
      if (i >= 64 && i < 64 + length) continue;
      EXPECT_EQ(buffer[i], kUntouched) << "offset " << i;
    }
    EXPECT_TRUE(Received().empty());
  }
  EXPECT_EQ(ZNGetAdapterSpec(session, nullptr), -3);
}

// The version text, completed from the lowest port whose adapter has reported a revision.
TEST_F(Configuration, VersionText) {
  const std::string base = "SERQ SK4410R V3.20B  05/11/01 (VESTRAL.DLL)";
  struct Case {
    const char* label;
    std::function<void()> prepare;
    std::string text;
  };
  const Case cases[] = {
      {"before any reset answer", [] {}, base},
      {"after a reset answer 0xED", [&] { SetUpPort(); }, base + " Rev3 Prog1"},
      {"a lower port's adapter",
       [] {
         shared.AdapterState[0].revision = 0x1C;
         shared.AdapterState[0].programVoltage = 0;
       },
       base + " Rev7 Prog0"},
      {"a revision 0 reports nothing", [] { shared.AdapterState[0].revision = 0; },
       base + " Rev3 Prog1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.prepare();
    std::array<char, 80> buffer;
    buffer.fill(static_cast<char>(kUntouched));
    EXPECT_EQ(ZNGetVersion(buffer.data()), 1);
    EXPECT_EQ(std::string(buffer.data()), c.text);
    for (std::size_t i = c.text.size() + 1; i < buffer.size(); ++i) {
      ASSERT_EQ(static_cast<std::uint8_t>(buffer[i]), kUntouched) << "offset " << i;
    }
  }
  EXPECT_EQ(ZNGetVersion(nullptr), -3);
  EXPECT_EQ(base.size() + sizeof " Rev3 Prog1", static_cast<std::size_t>(VESTRAL_VERSION_LENGTH));
}

}  // namespace

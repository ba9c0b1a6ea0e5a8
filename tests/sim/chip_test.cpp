// The chip driven with raw bytes, as the library's strings reach it.
#include <gtest/gtest.h>

#include <vector>

#include "sim/emulator.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using sim::Emulator;
using sim::EmulatorConfig;

// The defaults give a healthy adapter: revision 3 with programming voltage, which answers a reset
// with 0xED when a device is present.
EmulatorConfig Config(sim::Bus bus = sim::DefaultBus(), std::uint8_t revision = 3,
                      bool programVoltage = true) {
  EmulatorConfig config;
  config.bus = std::move(bus);
  config.chip.revision = revision;
  config.chip.programVoltage = programVoltage;
  return config;
}

// An adapter past its timing byte, in command mode at 9600 baud.
struct Started {
  // The first 0xC5 after power-on is taken as the timing byte and gets no answer, so it is spent
  // here. Without this step a test's own first reset would go unanswered.
  explicit Started(EmulatorConfig config = Config()) : emulator(config) {
    emulator.Exchange({0xC5});
  }
  Emulator emulator;
};

std::string Hex(const Bytes& bytes) {
  std::string text;
  char part[8];
  for (std::uint8_t b : bytes) {
    std::snprintf(part, sizeof part, "%02X ", b);
    text += part;
  }
  return text;
}

// However the chip came to its power-on state, it must take one timing byte in silence and then
// give two answers to the three-byte probe: 0xE3 is silent, 0x0F reads rate code 0 for 9600, and
// 0x95 reads the bit slot back.
TEST(ChipPowerOn, ProbeAfterEachKindOfPowerOnResetAnswersInSync) {
  struct Case {
    const char* name;
    void (*reset)(Emulator&);
    sim::Bus bus;
    Bytes answers;
  };
  const sim::Micros t = 1'000'000;
  sim::Bus shorted;
  shorted.set_shorted(true);
  const std::vector<Case> cases = {
      {"start", [](Emulator&) {}, sim::DefaultBus(), {0x00, 0x97}},
      {"break of 60 ms",
       [](Emulator& e) {
         e.Exchange({0xC5, 0xE1, 0x12});  // data mode, something on the bus
         e.SetBreak(true, t);
         e.SetBreak(false, t + 60'000);
       },
       sim::DefaultBus(),
       {0x00, 0x97}},
      {"DTR and RTS low 360 ms",
       [](Emulator& e) {
         e.Exchange({0xC5, 0x75});  // chip to 57600: only a reset brings it back
         e.SetDtr(false, t);
         e.SetRts(false, t);
         e.SetDtr(true, t + 360'000);
         e.SetRts(true, t + 360'000);
       },
       sim::DefaultBus(),
       {0x00, 0x97}},
      {"shorted bus reads 0 in the probe's slot", [](Emulator&) {}, shorted, {0x00, 0x94}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Emulator emulator(Config(c.bus));
    c.reset(emulator);
    // Some resets send a 0xC5 of their own first; clearing the trace keeps it out of the
    // timing-byte check at the end.
    emulator.ClearTrace();
    EXPECT_TRUE(emulator.Status().awaitingTimingByte);
    EXPECT_EQ(emulator.Exchange({0xC5}), Bytes{}) << "the timing byte is not answered";
    const Bytes answers = emulator.Exchange({0xE3, 0x0F, 0x95});
    EXPECT_EQ(answers, c.answers);
    ASSERT_EQ(answers.size(), 2u);
    // These masks hold for every row. The slot answer must carry 0x9 on top and speed bits 01,
    // while its lowest two bits are left out because they hold the level read: 0x97 and the
    // shorted bus's 0x94 both pass.
    EXPECT_EQ(answers[0] & 0xF1, 0);
    EXPECT_EQ(answers[1] & 0xF0, 0x90);
    EXPECT_EQ(answers[1] & 0x0C, 0x04);
    EXPECT_EQ(emulator.trace().Received(sim::Reception::kTiming), Bytes{0xC5});
  }
}

// A 1 ms break and a 48 ms power drop are too short to reset the chip. It is moved to 57600 first
// because a reset would show there, by bringing back 9600.
TEST(ChipPowerOn, ShortBreakOrShortPowerDropKeepsTheChipAsItWas) {
  const sim::Micros t = 1'000'000;
  Started s;
  s.emulator.Exchange({0x75});  // 57600
  s.emulator.SetBreak(true, t);
  s.emulator.SetBreak(false, t + 1'000);
  s.emulator.SetDtr(false, t + 2'000);
  s.emulator.SetRts(false, t + 2'000);
  s.emulator.SetRts(true, t + 50'000);
  s.emulator.SetDtr(true, t + 50'000);
  EXPECT_EQ(s.emulator.Status().rate, 57600u);
  EXPECT_FALSE(s.emulator.Status().awaitingTimingByte);
}

TEST(ChipPowerOn, WithoutPowerTheChipIgnoresBytesAndDsrIsLow) {
  Started s;
  const sim::Micros now = s.emulator.Now();
  // Both lines drop 200 ms in the past, so the power is already gone at the present time the next
  // calls use.
  s.emulator.SetDtr(false, now - 200'000);
  s.emulator.SetRts(false, now - 200'000);
  EXPECT_EQ(s.emulator.ModemLines(s.emulator.Now()) & 1, 0);
  EXPECT_EQ(s.emulator.Exchange({0x0F}), Bytes{});
  EXPECT_EQ(s.emulator.trace().Received(sim::Reception::kUnpowered), Bytes{0x0F});
  // DTR alone brings the power back, with RTS still low, and the chip needs a new timing byte.
  s.emulator.SetDtr(true, s.emulator.Now());
  EXPECT_EQ(s.emulator.ModemLines(s.emulator.Now()) & 1, 1);
  EXPECT_TRUE(s.emulator.Status().awaitingTimingByte);
}

// Every byte the library sends in command mode, with the answer a healthy adapter gives.
TEST(ChipCommands, AnswersToEveryCommandByte) {
  struct Case {
    const char* name;
    Bytes sent;
    Bytes answers;
  };
  // Parameter writes answer with bit 0 cleared: 0x17 gives 0x16. Reads return the stored value in
  // bits 1 to 3: 0x1B stores 5 in parameter 1, so 0x03 returns 0x0A. Mode switches are silent, and
  // so is a pulse that runs until terminated; 0x29 selects one that ends by itself, so 0xFD then
  // adds the answer 0xFC.
  const std::vector<Case> cases = {
      {"reset, presence", {0xC5}, {0xED}},
      {"reset at overdrive", {0xC9}, {0xED}},
      {"bit slot writing 1 reads 1", {0x95}, {0x97}},
      {"bit slot writing 0 reads 0", {0x85}, {0x84}},
      {"bit slot at overdrive echoes the speed bits", {0x99}, {0x9B}},
      {"bit slot with speed bits 0", {0x91}, {0x93}},
      {"bit slot with pull-up flag", {0x3F, 0x97}, {0x3E, 0x97}},
      {"baud read at 9600", {0x0F}, {0x00}},
      {"timing string, speed 0", {0x17, 0x45, 0x5B, 0xA5}, {0x16, 0x44, 0x5A}},
      {"timing string, speed 2", {0x1B, 0x49, 0x5F, 0xA5}, {0x1A, 0x48, 0x5E}},
      {"timing string, speed 1", {0xA9}, {}},
      {"accelerator on and off", {0xB5, 0xA5}, {}},
      {"mode switches", {0xE3, 0xE1, 0xE3}, {}},
      {"terminate with no pulse", {0xF1}, {0xF0}},
      {"strong pull-up until terminated", {0x3F, 0xED}, {0x3E}},
      {"programming voltage until terminated", {0x2F, 0xFD}, {0x2E}},
      {"programming pulse that ends by itself", {0x29, 0xFD}, {0x28, 0xFC}},
      {"parameter read back", {0x1B, 0x03}, {0x1A, 0x0A}},
      {"bytes with bit 0 clear are ignored", {0x0E, 0xC4, 0x80}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Started s;
    EXPECT_EQ(Hex(s.emulator.Exchange(c.sent)), Hex(c.answers));
  }
}

// The library's strings as they reach the adapter (mode switches included), each with the
// test the library applies to the answers; a healthy adapter passes every one, with exactly
// the number of answers expected and nothing left over.
TEST(ChipCommands, LibraryStringsPassTheLibrarysAnswerTests) {
  using Check = bool (*)(const Bytes&);
  struct Case {
    const char* name;
    Bytes before;  // puts the chip into the state the string expects
    Bytes sent;
    std::size_t count;
    Check accepted;
  };
  // Silent bytes do not count towards the expected number. In the escaped byte row 0x2F is
  // answered, 0xE1 is not, the pair 0xE3 0xE3 is one data byte, and the closing 0xE3 0xFD adds
  // nothing, so six bytes give two answers.
  const std::vector<Case> cases = {
      {"terminate from data mode",
       {0xE1},
       {0xE3, 0xF1},
       1,
       [](const Bytes& a) { return (a[0] & 0xE0) == 0xE0; }},
      {"strong pull-up now",
       {0xE1},
       {0xE3, 0x3F, 0xED},
       1,
       [](const Bytes& a) { return (a[0] & 0x81) == 0; }},
      {"programming voltage now",
       {},
       {0x2F, 0xFD},
       1,
       [](const Bytes& a) { return (a[0] & 0x81) == 0; }},
      {"end pull-up, then programming voltage",
       {0x3F, 0xED},
       {0xF1, 0x2F, 0xFD},
       2,
       [](const Bytes& a) { return (a[0] & 0xE0) == 0xE0 && (a[1] & 0x81) == 0; }},
      {"programming pulse",
       {},
       {0x29, 0xFD},
       2,
       [](const Bytes& a) { return (a[0] | 1) == 0x29 && (a[1] & 0xFC) == 0xFC; }},
      {"reset from data mode",
       {0xE1},
       {0xE3, 0xC5},
       1,
       [](const Bytes& a) { return (a[0] & 0xC0) == 0xC0; }},
      {"bit",
       {},
       {0x95},
       1,
       [](const Bytes& a) { return (a[0] & 0xE0) == 0x80 && (a[0] & 3) == 3; }},
      {"bit primed for strong pull-up",
       {},
       {0x3F, 0x97},
       2,
       [](const Bytes& a) { return (a[1] & 0xE0) == 0x80; }},
      {"bit primed for programming voltage",
       {},
       {0x2F, 0x85, 0xFD},
       2,
       [](const Bytes& a) { return (a[1] & 0xE0) == 0x80 && (a[1] & 3) == 0; }},
      {"byte", {}, {0xE1, 0x5A}, 1, [](const Bytes& a) { return a[0] == 0x5A; }},
      {"byte primed for strong pull-up",
       {},
       {0x3F, 0xE1, 0x5A, 0xE3, 0xED},
       2,
       [](const Bytes& a) { return a[1] == 0x5A; }},
      {"escaped byte primed for programming voltage",
       {},
       {0x2F, 0xE1, 0xE3, 0xE3, 0xE3, 0xFD},
       2,
       [](const Bytes& a) { return a[1] == 0xE3; }},
      {"byte primed at normal level",
       {},
       {0xE1, 0x12, 0xE3},
       1,
       [](const Bytes& a) { return a[0] == 0x12; }},
      {"timing string from data mode",
       {0xE1},
       {0xE3, 0x17, 0x45, 0x5B, 0xA5},
       3,
       [](const Bytes&) { return true; }},
      {"search string",
       {},
       {0xE1, 0xF0, 0xE3, 0xB5, 0xE1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE3, 0xA5},
       17,
       [](const Bytes& a) { return a[0] == 0xF0; }},
      {"block chunk",
       {},
       {0xE1, 1, 2, 0xE3, 0xE3, 4},
       4,
       [](const Bytes& a) {
         return a == Bytes{1, 2, 0xE3, 4};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With no device to pull a slot low, data bytes come back as sent, and the checks can compare
    // them with fixed values.
    Started s(Config(sim::Bus{}));
    s.emulator.Exchange(c.before);
    const Bytes answers = s.emulator.Exchange(c.sent);
    // The count has to be asserted first: the checks index a[0] and a[1] without looking at the
    // size.
    ASSERT_EQ(answers.size(), c.count) << Hex(answers);
    EXPECT_TRUE(c.accepted(answers)) << Hex(answers);
  }
}

TEST(ChipCommands, ResetAnswerCarriesVoltageRevisionAndBusState) {
  sim::Bus none;
  sim::Bus shorted = sim::DefaultBus();
  shorted.set_shorted(true);
  sim::Bus plain;
  plain.Add(sim::Device(sim::MakeIdentity(0x28, 1)));
  sim::Bus alarming = plain;
  alarming.Add(sim::Device(sim::MakeIdentity(0x10, 2), true));
  struct Case {
    sim::Bus bus;
    std::uint8_t revision;
    bool voltage;
    std::uint8_t answer;
  };
  // The answer is 0xC0 plus the bus state in bits 0 and 1 (0 shorted, 1 presence, 2 alarm, 3 no
  // device), the revision in bits 2 to 4, and 0x20 for the programming voltage. The first row is
  // 0xC0 + 0x0C + 0x20 + 1 = 0xED. A short hides the devices, and one alarming device is enough
  // for state 2.
  const std::vector<Case> cases = {
      {plain, 3, true, 0xED},  {plain, 3, false, 0xCD},  {alarming, 3, true, 0xEE},
      {none, 3, true, 0xEF},   {shorted, 3, true, 0xEC}, {plain, 1, false, 0xC5},
      {plain, 0, false, 0xC1}, {plain, 7, true, 0xFD},
  };
  for (const Case& c : cases) {
    Started s(Config(c.bus, c.revision, c.voltage));
    EXPECT_EQ(Hex(s.emulator.Exchange({0xC5})), Hex({c.answer}))
        << "revision " << int(c.revision) << " voltage " << c.voltage;
  }
}

TEST(ChipPulses, PullUpAndProgrammingLevelsLastUntilTerminated) {
  struct Case {
    Bytes start;
    sim::BusLevel level;
  };
  // The third start sends no pulse command: bit 1 of 0x97 makes the pull-up follow the bit slot.
  for (const Case& c : {Case{{0x3F, 0xED}, sim::BusLevel::kStrongPullUp},
                        Case{{0x2F, 0xFD}, sim::BusLevel::kProgramming},
                        Case{{0x3F, 0x97}, sim::BusLevel::kStrongPullUp}}) {
    Started s;
    s.emulator.Exchange(c.start);
    EXPECT_EQ(s.emulator.Status().level, c.level);
    const Bytes answer = s.emulator.Exchange({0xF1});
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0] & 0xE0, 0xE0);
    EXPECT_EQ(s.emulator.Status().level, sim::BusLevel::kNormal);
  }
}

TEST(ChipPulses, TimedProgrammingPulseIsAnsweredWhenItEnds) {
  Started s;
  // The sums below need wire times. Pacing starts after the timing byte, and the trace is cleared
  // so that its first byte is 0x29.
  s.emulator.SetPacing(true);
  s.emulator.ClearTrace();
  s.emulator.Exchange({0x29, 0xFD});
  const sim::Trace trace = s.emulator.trace();
  std::vector<sim::Micros> received;
  std::vector<sim::Micros> answered;
  for (const auto& e : trace.entries()) {
    if (e.kind == sim::TraceKind::kByte) received.push_back(e.time);
    if (e.kind == sim::TraceKind::kAnswer) answered.push_back(e.time);
  }
  ASSERT_EQ(received.size(), 2u);
  ASSERT_EQ(answered.size(), 2u);
  // Ten bits a byte, in microseconds and rounded down: 1041 at 9600. The second answer is then due
  // 2082 + 512 + 1041 = 3635 us after the first byte.
  const sim::Micros byteTime = 10'000'000 / 9600;
  // 0xFD arrives after two byte times, the pulse lasts 512 us, the answer takes a byte time.
  EXPECT_EQ(answered[1] - received[0], 2 * byteTime + 512 + byteTime);
  EXPECT_EQ(answered[0] - received[0], 2 * byteTime);
}

// The data-mode escape: 0xE3 0xE3 is one data byte; a lone 0xE3 is the switch to command mode.
TEST(ChipEscape, EscapeRuleInDataMode) {
  struct Case {
    const char* name;
    std::uint8_t revision;
    Bytes sent;  // after 0xE1
    Bytes answers;
    sim::ChipMode mode;
  };
  // Pairs are matched from the left: in 0xE3 0xE3 0xE3 0xF1 the first two are one data byte, the
  // third switches mode, and 0xF1 is answered as a command. At revision 1 a 0xF3 follows the same
  // rule.
  const std::vector<Case> cases = {
      {"pair is one data byte", 3, {0xE3, 0xE3}, {0xE3}, sim::ChipMode::kData},
      {"pair between data bytes",
       3,
       {0x12, 0xE3, 0xE3, 0x34},
       {0x12, 0xE3, 0x34},
       sim::ChipMode::kData},
      {"lone escape then a command", 3, {0x55, 0xE3, 0x0F}, {0x55, 0x00}, sim::ChipMode::kCommand},
      {"lone escape at the end of the write", 3, {0x55, 0xE3}, {0x55}, sim::ChipMode::kCommand},
      {"pair then lone escape", 3, {0xE3, 0xE3, 0xE3, 0xF1}, {0xE3, 0xF0}, sim::ChipMode::kCommand},
      {"0xF3 is data at revision 3", 3, {0xF3}, {0xF3}, sim::ChipMode::kData},
      {"0xF3 pair at revision 1", 1, {0xF3, 0xF3}, {0xF3}, sim::ChipMode::kData},
      {"lone 0xF3 at revision 1", 1, {0xF3, 0x0F}, {0x00}, sim::ChipMode::kCommand},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Started s(Config(sim::Bus{}, c.revision));
    s.emulator.Exchange({0xE1});
    EXPECT_EQ(Hex(s.emulator.Exchange(c.sent)), Hex(c.answers));
    // Answers alone do not prove the switch: a trailing 0xE3 gives none whether it took effect or
    // not, so the mode is checked too.
    EXPECT_EQ(s.emulator.Status().mode, c.mode);
  }
}

TEST(ChipEscape, HeldEscapeDoesNotPairAcrossWrites) {
  Started s(Config(sim::Bus{}));
  // A touch that ends with the switch to command mode, then the probe's leading 0xE3.
  EXPECT_EQ(s.emulator.Exchange({0xE1, 0x42, 0xE3}), Bytes{0x42});
  // Had the two 0xE3 paired, the chip would have stayed in data mode and echoed E3 0F 95.
  EXPECT_EQ(Hex(s.emulator.Exchange({0xE3, 0x0F, 0x95})), Hex({0x00, 0x97}));
}

TEST(ChipBaud, BaudWriteAnsweredAtOldRateThenReadBackAtNew) {
  struct Case {
    std::uint8_t command;
    std::uint32_t rate;
    std::uint8_t readBack;
  };
  // The rate code sits in bits 1 to 3 and reads back as written: 0x75 stores 2 and reads 0x04.
  // Codes 4 and 7 in the last two rows run at 9600 yet keep their own read-back, 0x08 and 0x0E.
  for (const Case& c : {Case{0x71, 9600, 0x00}, Case{0x73, 19200, 0x02}, Case{0x75, 57600, 0x04},
                        Case{0x77, 115200, 0x06}, Case{0x79, 9600, 0x08}, Case{0x7F, 9600, 0x0E}}) {
    SCOPED_TRACE(c.command);
    Started s;
    EXPECT_EQ(s.emulator.Exchange({c.command}), Bytes{static_cast<std::uint8_t>(c.command & 0xFE)});
    EXPECT_EQ(s.emulator.Status().rate, c.rate);
    // The port has to follow before the next byte, or the chip would take that byte as garbage.
    s.emulator.LineFormat(c.rate, 8, 0, s.emulator.Now());
    EXPECT_EQ(s.emulator.Exchange({0x0F}), Bytes{c.readBack});
    EXPECT_EQ(Hex(s.emulator.Exchange({0x95})), Hex({0x97}));
  }
}

TEST(ChipBaud, BytesAtAnotherRateOrFormatAreNeverUnderstood) {
  struct Case {
    std::uint32_t rate;
    std::uint8_t dataBits;
    std::uint8_t parity;
  };
  // Each row changes one setting from the 9600, 8, 0 that the chip expects. The last byte sent,
  // 0x75, would move it to 57600 if it were understood.
  for (const Case& c :
       {Case{19200, 8, 0}, Case{115200, 8, 0}, Case{9600, 7, 0}, Case{9600, 8, 2}}) {
    Started s;
    s.emulator.LineFormat(c.rate, c.dataBits, c.parity, s.emulator.Now());
    EXPECT_EQ(s.emulator.Exchange({0xE3, 0x0F, 0x95, 0x75}), Bytes{});
    EXPECT_EQ(s.emulator.trace().Received(sim::Reception::kGarbage),
              (Bytes{0xE3, 0x0F, 0x95, 0x75}));
    EXPECT_EQ(s.emulator.Status().rate, 9600u) << "a garbled baud write changed the rate";
  }
}

TEST(ChipBaud, ChangeToOverdriveRateAsTheLibraryDoesIt) {
  // From data mode: 0xE3 0x77, the port follows to 115200, then 0x0F must read code 6.
  Started s;
  s.emulator.Exchange({0xE1});
  s.emulator.Exchange({0xE3, 0x77});
  s.emulator.LineFormat(115200, 8, 0, s.emulator.Now());
  const Bytes answer = s.emulator.Exchange({0x0F});
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0] & 0x0E, 0x06);
}

TEST(ChipPacing, BytesTakeTheirWireTimeAtTheLineRate) {
  struct Case {
    std::uint8_t baudCommand;
    std::uint32_t rate;
  };
  for (const Case& c : {Case{0x71, 9600}, Case{0x77, 115200}}) {
    Started s;
    // The rate change comes before pacing and the clearing of the trace, so the measured times
    // cover just the three reads.
    s.emulator.Exchange({c.baudCommand});
    s.emulator.LineFormat(c.rate, 8, 0, s.emulator.Now());
    s.emulator.SetPacing(true);
    s.emulator.ClearTrace();
    s.emulator.Exchange({0x0F, 0x0F, 0x0F});
    const sim::Trace trace = s.emulator.trace();
    const sim::Micros byteTime = 10'000'000 / c.rate;
    sim::Micros sent = -1;
    std::vector<sim::Micros> due;
    for (const auto& e : trace.entries()) {
      if (e.kind == sim::TraceKind::kByte && sent < 0) sent = e.time;
      if (e.kind == sim::TraceKind::kAnswer) due.push_back(e.time - sent);
    }
    // The first answer waits one byte time for its command to arrive and one for its own way back;
    // the others follow a byte time apart. That makes 2082, 3123 and 4164 us at 9600, and 172, 258
    // and 344 at 115200, where a byte time rounds down to 86.
    EXPECT_EQ(due, (std::vector<sim::Micros>{2 * byteTime, 3 * byteTime, 4 * byteTime}));
    EXPECT_EQ(s.emulator.TakeDue(sent + byteTime), Bytes{}) << "an answer came before its time";
  }
}

}  // namespace

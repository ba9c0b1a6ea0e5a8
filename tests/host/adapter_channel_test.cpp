// The command channel: mode switches, the escape of data bytes, the end of a pulse, the bus
// speed with its timing parameters, and baud changes of adapter and port together. Each
// exchange is checked as the port layer carried it out (one purge, one write of the whole
// string, one read of the exact answer count at the default time-out) and as the adapter took it.
#include <chrono>
#include <cstdio>

#include "adapter_port_calls.h"

namespace {

using namespace adapter_testing;

class Channel : public LoggedAdapterTest {};

const Calls kResync = {"flush", "write E3 0F 95", "read 2", "flush", "write 17 45 5B A5", "read 3"};

Calls Concat(Calls head, const Calls& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST_F(Channel, SetModePlacesTheSwitchThatTheRecordAsksFor) {
  struct Case {
    std::int16_t mode;
    std::int16_t level;
    std::int16_t wanted;
    Bytes placed;
    Calls calls;  // a pulse in force is ended first, in an exchange of its own
  };
  const Case cases[] = {
      {kCommandMode, 0, kCommandMode, {}, {}},
      {kCommandMode, 0, kDataMode, {0xE1}, {}},
      {kDataMode, 0, kCommandMode, {0xE3}, {}},
      {kDataMode, 0, kDataMode, {}, {}},
      {kCommandMode, 1, kDataMode, {0xE1}, {"flush", "write F1", "read 1"}},
      {kCommandMode, 3, kCommandMode, {}, {"flush", "write F1", "read 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "mode " << c.mode << ", level " << c.level << ", wanted " << c.wanted);
    if (c.level != 0) {
      ASSERT_EQ(ZNMivelLevel(session, 0, c.level, 0), c.level);
    }
    state().mode = c.mode;
    Mark();
    unsigned char out[2] = {0x55, 0x55};
    const std::int16_t placed = SetMode(kPort, out, c.wanted);
    EXPECT_EQ(Bytes(out, out + placed), c.placed);
    EXPECT_EQ(out[placed], 0x55) << "one byte at most";
    EXPECT_EQ(state().mode, c.wanted);
    EXPECT_EQ(state().level, 0);
    EXPECT_EQ(CallsSinceMark(), c.calls) << Joined(CallsSinceMark());
    EXPECT_EQ(chip().Status().level, sim::BusLevel::kNormal);
    state().mode = kCommandMode;  // the adapter still is: the placed byte never went out
  }
}

TEST_F(Channel, TerminatePulseResynchronisesOnlyWhenAPulseWasInForce) {
  struct Case {
    const char* name;
    std::int16_t level;
    bool dataMode;
    FaultSetting fault;
    std::int16_t result;
    Calls calls;
  };
  const Calls end = {"flush", "write F1", "read 1"};
  const Case cases[] = {
      {"normal level", 0, false, nullptr, 1, end},
      {"normal level, from data mode", 0, true, nullptr, 1, {"flush", "write E3 F1", "read 1"}},
      {"normal level, no answer", 0, false, [](sim::Faults& f) { f.LoseAnswerTo(0xF1); }, 1, end},
      {"normal level, answer 0xC0", 0, false, [](sim::Faults& f) { f.ReplaceAnswerTo(0xF1, 0xC0); },
       1, end},
      {"strong pull-up", 1, false, nullptr, 1, end},
      {"strong pull-up, answer 0xC0", 1, false,
       [](sim::Faults& f) { f.ReplaceAnswerTo(0xF1, 0xC0); }, -12, Concat(end, kResync)},
      {"programming voltage, no answer", 3, false, [](sim::Faults& f) { f.LoseAnswerTo(0xF1); },
       -12, Concat(end, kResync)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Prepare(c.level, c.dataMode, c.fault));
    EXPECT_EQ(TerminatePulse(kPort), c.result);
    AwaitWritten();
    EXPECT_EQ(CallsSinceMark(), c.calls) << Joined(CallsSinceMark());
    EXPECT_EQ(state().level, 0);
    EXPECT_EQ(state().mode, kCommandMode);
    EXPECT_EQ(chip().Status().level, sim::BusLevel::kNormal);
    ClearFaults();
    EXPECT_EQ(RQ6204CheckSync(kPort), 1);
  }
}

TEST_F(Channel, SetTimingSendsTheSpeedsParametersAndRecordsTheSpeed) {
  struct Case {
    const char* name;
    std::int16_t from;
    bool dataMode;
    std::int16_t speed;
    FaultSetting fault;
    std::int16_t result;
    const char* written;  // after the switch to command mode; none: nothing sent
    int answers;
    std::int16_t speedAfter;
    std::int16_t speedBitsAfter;
  };
  const auto lost = [](sim::Faults& f) { f.LoseAnswerTo(0x49); };
  const Case cases[] = {
      {"normal", 0, false, 0, nullptr, 0, "17 45 5B A5", 3, 0, 4},
      {"normal from data mode", 0, true, 0, nullptr, 0, "17 45 5B A5", 3, 0, 4},
      {"third row", 0, false, 2, nullptr, 2, "1B 49 5F A5", 3, 2, 4},
      {"overdrive", 0, false, 1, nullptr, 1, "A9", 0, 1, 8},
      {"back from overdrive", 1, false, 0, nullptr, 0, "17 45 5B A5", 3, 0, 4},
      {"speed 3", 0, false, 3, nullptr, -3, nullptr, 0, 0, 4},
      {"speed -1", 1, false, -1, nullptr, -3, nullptr, 0, 1, 8},
      // Too few answers: the speed stays, the speed bits have changed, no resynchronisation.
      {"an answer lost", 1, false, 2, lost, 0, "1B 49 5F A5", 3, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(SetTiming(kPort, c.from), c.from);
    ASSERT_NO_FATAL_FAILURE(Prepare(0, c.dataMode, c.fault));
    EXPECT_EQ(SetTiming(kPort, c.speed), c.result);
    AwaitWritten();
    Calls calls;
    if (c.written != nullptr) {
      calls = {"flush", std::string("write ") + (c.dataMode ? "E3 " : "") + c.written,
               "read " + std::to_string(c.answers)};
    }
    EXPECT_EQ(CallsSinceMark(), calls) << Joined(CallsSinceMark());
    EXPECT_EQ(state().speed, c.speedAfter);
    EXPECT_EQ(state().speedBits, c.speedBitsAfter);
    if (c.result == c.speed) {
      const sim::ChipStatus chipStatus = chip().Status();
      EXPECT_EQ(chipStatus.overdrive, c.speed == 1);
      if (c.speed != 1) {
        const LineParameterRow& row = shared.LineParameters.row[c.speed];
        EXPECT_EQ(chipStatus.parameters[1] << 1, row.slew);
        EXPECT_EQ(chipStatus.parameters[4] << 1, row.write1Low);
        EXPECT_EQ(chipStatus.parameters[5] << 1, row.sampleOffset);
      }
    }
    ClearFaults();
    state().speed = 0;
  }
}

TEST_F(Channel, AdjustBaudChangesToTheSpeedsLimitForTheKind) {
  struct Case {
    const char* name;
    std::int16_t speed;
    std::int16_t kind;
    std::uint8_t maxBaud;
    std::uint8_t baudBefore;
    std::uint8_t baudAfter;
    Bytes sent;
  };
  const Case cases[] = {
      {"normal speed, bit", 0, kBitOperation, 6, 0, 0, {}},
      {"normal speed, byte", 0, kByteOperation, 6, 0, 0, {}},
      {"overdrive, search", 1, kSearchOperation, 6, 0, 4, {0x75, 0x0F}},
      {"overdrive, bit", 1, kBitOperation, 6, 0, 6, {0x77, 0x0F}},
      {"overdrive, byte", 1, kByteOperation, 6, 0, 6, {0x77, 0x0F}},
      {"overdrive, other kind takes the search's", 1, 9, 6, 0, 4, {0x75, 0x0F}},
      {"overdrive, bit, capped at 19200", 1, kBitOperation, 2, 0, 2, {0x73, 0x0F}},
      {"overdrive, byte, already there", 1, kByteOperation, 6, 6, 6, {}},
      {"overdrive, back from 115200 for a search", 1, kSearchOperation, 6, 6, 4, {0x75, 0x0F}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(SetTiming(kPort, c.speed), c.speed);
    ASSERT_EQ(RQ6204ChangeBaud(kPort, c.baudBefore), 1);
    shared.LineParameters.maxBaud = c.maxBaud;
    Mark();
    AdjustBaud(kPort, c.kind);
    EXPECT_EQ(Received(), c.sent);
    EXPECT_EQ(state().baud, c.baudAfter);
    EXPECT_EQ(chip().Status().rate, static_cast<std::uint32_t>(BaudRateOfCode(c.baudAfter)));
    shared.LineParameters.maxBaud = 6;
    ASSERT_EQ(RQ6204ChangeBaud(kPort, 0), 1);
  }
}

// The adapter learns the new rate at the old one; the port follows 5 ms later, and 5 ms after
// that the new rate is read back. The trace's times are taken as the emulator reads its socket,
// so on a loaded machine they may bunch up: the order comes from the trace, the pauses from
// the length of the call.
TEST_F(Channel, BaudChangeAtOverdriveFromDataMode) {
  ASSERT_EQ(SetTiming(kPort, 1), 1);
  EnterDataMode();
  Mark();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RQ6204ChangeBaud(kPort, 6), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10));

  EXPECT_EQ(CallsSinceMark(),
            (Calls{"flush", "write E3 77", "rate 115200", "flush", "write 0F", "read 1"}))
      << Joined(CallsSinceMark());
  // The bytes as the adapter took them, and the port's rate changes, in order.
  const sim::Trace trace = Trace();
  std::vector<std::string> seen;
  for (const sim::TraceEntry& entry : trace.entries()) {
    char text[48];
    if (entry.kind == sim::TraceKind::kByte) {
      std::snprintf(text, sizeof text, "%02X %s", entry.byte, sim::ReceptionName(entry.reception));
      seen.push_back(text);
    }
    if (entry.kind == sim::TraceKind::kRate) seen.push_back("rate " + std::to_string(entry.value));
  }
  const auto taken = [](const char* byte, sim::Reception reception) {
    return std::string(byte) + " " + sim::ReceptionName(reception);
  };
  EXPECT_EQ(seen, (std::vector<std::string>{taken("E3", sim::Reception::kData),
                                            taken("77", sim::Reception::kCommand), "rate 115200",
                                            taken("0F", sim::Reception::kCommand)}));
  EXPECT_EQ(trace.Answers().back(), 0x06);
  EXPECT_EQ(state().baud, 6);
  EXPECT_EQ(state().mode, kCommandMode);
  EXPECT_EQ(chip().Status().rate, 115200u);
  EXPECT_EQ(RQ6204CheckSync(kPort), 1);
}

// The change is verified by reading the baud code back; a code outside the table goes to the
// adapter all the same, with the port at 9600 baud, and the read-back decides.
TEST_F(Channel, BaudChangeIsVerifiedAndResynchronisedOnFailure) {
  struct Case {
    const char* name;
    std::uint8_t code;
    FaultSetting fault;
    std::int16_t result;
    Calls head;           // the calls of the change itself
    bool resynchronised;  // followed by a resynchronisation
    std::uint8_t baudAfter;
  };
  const auto change = [](const char* command, const char* rate) {
    return Calls{
        "flush", std::string("write ") + command, std::string("rate ") + rate, "flush", "write 0F",
        "read 1"};
  };
  const Case cases[] = {
      {"19200", 2, nullptr, 1, change("73", "19200"), false, 2},
      {"already there", 0, nullptr, 1, {}, false, 0},
      {"wrong baud bits", 2, [](sim::Faults& f) { f.ReplaceAnswerTo(0x0F, 0x04); }, 0,
       change("73", "19200"), true, 2},
      {"a byte left waiting", 2, [](sim::Faults& f) { f.ExtraAfterAnswerTo(0x0F, 0x02); }, 0,
       Concat(change("73", "19200"), {"extra 1"}), true, 2},
      {"no answer", 2, [](sim::Faults& f) { f.LoseAnswerTo(0x0F); }, 0, change("73", "19200"), true,
       2},
      // The adapter keeps such a code at 9600 baud and reads it back.
      {"code 8, unknown", 8, nullptr, 1, change("79", "9600"), false, 8},
      // 0x77 is 115200 baud to the adapter, the port stays at 9600: nothing is understood
      // until the power-on reset.
      {"code 7, unknown", 7, nullptr, 0, change("77", "9600"), true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetFaults(c.fault);
    Mark();
    EXPECT_EQ(RQ6204ChangeBaud(kPort, c.code), c.result);
    const Calls calls = CallsSinceMark();
    ASSERT_GE(calls.size(), c.head.size()) << Joined(calls);
    EXPECT_EQ(Calls(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(c.head.size())),
              c.head)
        << Joined(calls);
    const Calls rest(calls.begin() + static_cast<std::ptrdiff_t>(c.head.size()), calls.end());
    if (c.resynchronised) {
      // The probe goes out first at the new code's rate.
      ASSERT_GE(rest.size(), 3u) << Joined(calls);
      EXPECT_EQ(rest[1], "write E3 0F 95");
    } else {
      EXPECT_EQ(rest, Calls{}) << Joined(calls);
    }
    EXPECT_EQ(state().baud, c.baudAfter);
    EXPECT_EQ(chip().Status().rate,
              static_cast<std::uint32_t>(c.baudAfter == 8 ? 9600 : BaudRateOfCode(c.baudAfter)));
    ClearFaults();
    EXPECT_EQ(RQ6204CheckSync(kPort), 1);
    ASSERT_EQ(RQ6204ChangeBaud(kPort, 0), 1);
  }
}

// Data bytes that equal the switch to command mode go out twice and are answered once; chips
// that report revision 4 escape 0xF3 as well.
TEST_F(Channel, EscapeRuleOfDataBytes) {
  struct Case {
    std::uint8_t chipRevision;  // reported as chipRevision << 2
    std::uint8_t byte;
    Bytes dataBytes;
  };
  const Case cases[] = {
      {3, 0xE3, {0xE3, 0xE3}}, {3, 0xF3, {0xF3}},       {3, 0x55, {0x55}},
      {1, 0xE3, {0xE3, 0xE3}}, {1, 0xF3, {0xF3, 0xF3}}, {1, 0x55, {0x55}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "chip revision " << int{c.chipRevision} << ", byte " << int{c.byte});
    chip().SetRevision(c.chipRevision);
    ASSERT_EQ(ZNTouchReset(session), 1);
    ASSERT_EQ(state().revision, c.chipRevision << 2);
    ASSERT_EQ(ZNTouchByte(session, 0), 0);  // into data mode
    Mark();
    EXPECT_EQ(ZNTouchByte(session, c.byte), c.byte);
    const sim::Trace trace = Trace();
    EXPECT_EQ(trace.Received(), c.dataBytes);
    EXPECT_EQ(trace.Received(sim::Reception::kData), c.dataBytes);
    EXPECT_EQ(trace.Answers(), Bytes{c.byte});
    EXPECT_EQ(chip().Status().mode, sim::ChipMode::kData);
  }

  // A block escapes each byte the same way, in one string.
  Mark();
  unsigned char block[] = {0xF3, 0xE3, 0x00};
  EXPECT_EQ(ZNBlockStream(session, block, 3), 3);
  EXPECT_EQ(Received(), (Bytes{0xF3, 0xF3, 0xE3, 0xE3, 0x00}));
  EXPECT_EQ(Trace().Answers().size(), 3u);
  EXPECT_EQ(Bytes(block, block + 3), (Bytes{0xF3, 0xE3, 0x00}));
}

}  // namespace

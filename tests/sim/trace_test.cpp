// The trace as a reader follows it while it grows, and as it reads when printed.
#include <gtest/gtest.h>

#include "sim/emulator.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Trace, FollowingALimitedTraceMissesNothingRecentAndNeverRepeats) {
  sim::Emulator emulator;
  emulator.SetTraceLimit(40);
  std::size_t next = 0;
  std::vector<std::uint8_t> seen;
  emulator.Exchange({0xC5, 0xE1});  // timing byte, data mode: from now on each byte an answer
  for (int i = 0; i < 200; ++i) {
    emulator.Exchange({static_cast<std::uint8_t>(i)});
    // `next` is both the place to read from and the place to resume at, so it has to be carried
    // from one round to the next. Reading after every exchange keeps the follower ahead of the
    // 40-entry limit.
    for (const auto& e : emulator.TraceFrom(next, next)) {
      if (e.kind == sim::TraceKind::kAnswer) seen.push_back(e.byte);
    }
  }
  ASSERT_EQ(seen.size(), 200u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<std::uint8_t>(i));
  // All 200 answers were collected although the trace itself stayed within its limit.
  EXPECT_LE(emulator.trace().entries().size(), 40u);
}

TEST(Trace, PrintedLinesNameWhatHappened) {
  sim::Emulator emulator;
  emulator.LineFormat(9600, 8, 0, 1000);
  emulator.SetBreak(true, 2000);
  // The times are in microseconds: 62000 - 2000 = 60000, printed as 60.000 ms.
  emulator.SetBreak(false, 62000);
  emulator.ReceiveWrite(std::vector<std::uint8_t>{0xC5, 0x3F, 0xED});
  emulator.LineFormat(19200, 7, 2, emulator.Now());
  // The line now runs at 19200 with 7 bits, while the chip is still at 9600, so this byte must be
  // traced as garbage.
  emulator.ReceiveWrite(std::vector<std::uint8_t>{0x0F});
  const std::string text = emulator.FormatTrace();
  for (const char* expected :
       {"rate 9600", "break on", "break off (60.000 ms)", "power-on state  break", "rx 0xC5 timing",
        "rx 0x3F command", "tx 0x3E", "level strong pull-up", "rx 0x0F garbage",
        "not the chip's format"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
}

}  // namespace

// Block transfer: how a buffer is cut into chunks on the wire, answers read back in place, and
// what a failure leaves in the caller's buffer. The bus holds one device whose memory a block
// reads (select all, read memory from address 0, then bytes that carry the memory back), so
// every answer says which position it belongs to.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "adapter_fixture.h"
#include "host/time/clock.h"

namespace {

using namespace adapter_testing;

constexpr std::uint8_t kSelectAll = 0xCC;
constexpr std::uint8_t kReadMemory = 0xAA;

std::uint8_t MemoryByte(std::size_t address) {
  return static_cast<std::uint8_t>(0x40 + 3 * (address % sim::kMemorySize));
}

sim::EmulatorConfig OneDevice(std::uint8_t chipRevision = 3, bool pacing = false) {
  sim::EmulatorConfig config;
  config.chip.revision = chipRevision;
  config.chip.pacing = pacing;
  config.bus = sim::Bus();
  sim::Device device(sim::MakeIdentity(0x28, 0x0B10C));
  for (std::size_t i = 0; i < sim::kMemorySize; ++i) device.memory()[i] = MemoryByte(i);
  config.bus.Add(device);
  return config;
}

// A block that reads memory from address 0: its first three bytes are echoed, each byte after
// them comes back as the memory byte at its turn ANDed with the byte written.
Bytes MemoryRead(std::size_t length,
                 std::initializer_list<std::pair<std::size_t, std::uint8_t>> written = {}) {
  Bytes block(length, 0xFF);
  block[0] = kSelectAll;
  if (length > 1) block[1] = kReadMemory;
  if (length > 2) block[2] = 0x00;
  for (const auto& [at, byte] : written) block[at] = byte;
  return block;
}
Bytes AnswersTo(const Bytes& block) {
  Bytes answers = block;
  if (block.size() < 2 || block[0] != kSelectAll || block[1] != kReadMemory) return answers;
  for (std::size_t k = 3; k < block.size(); ++k) answers[k] &= MemoryByte(k - 3);
  return answers;
}

// What reached the adapter, cut where its answers came back: one chunk per answered write.
struct Chunk {
  Bytes sent;
  int answers = 0;
  bool operator==(const Chunk&) const = default;
};
std::vector<Chunk> Chunks(const sim::Trace& trace) {
  std::vector<Chunk> chunks;
  for (const sim::TraceEntry& entry : trace.entries()) {
    if (entry.kind == sim::TraceKind::kByte) {
      if (chunks.empty() || chunks.back().answers > 0) chunks.emplace_back();
      chunks.back().sent.push_back(entry.byte);
    } else if (entry.kind == sim::TraceKind::kAnswer && !chunks.empty()) {
      ++chunks.back().answers;
    }
  }
  return chunks;
}
std::string Describe(const std::vector<Chunk>& chunks) {
  std::string text;
  for (const Chunk& chunk : chunks) {
    text += std::to_string(chunk.sent.size()) + "/" + std::to_string(chunk.answers) + " ";
  }
  return text;
}

// The data bytes as the adapter must see them: 0xE3, and for revision 4 also 0xF3, doubled.
Bytes Escaped(const Bytes& block, bool revisionFour) {
  Bytes out;
  for (const std::uint8_t byte : block) {
    if (byte == 0xE3 || (revisionFour && byte == 0xF3)) out.push_back(byte);
    out.push_back(byte);
  }
  return out;
}

// The caller's buffer with a guard after it that no call may touch.
struct Buffer {
  explicit Buffer(const Bytes& block) : bytes(block) { bytes.insert(bytes.end(), 8, 0x5C); }
  unsigned char* data() { return bytes.data(); }
  Bytes Contents(std::size_t length) const { return Bytes(bytes.begin(), bytes.begin() + length); }
  bool GuardIntact(std::size_t length) const {
    return std::all_of(bytes.begin() + length, bytes.end(),
                       [](std::uint8_t b) { return b == 0x5C; });
  }
  Bytes bytes;
};

class Block : public AdapterTest {
 protected:
  explicit Block(std::uint8_t chipRevision = 3, int logLevelToUse = 0)
      : AdapterTest(OneDevice(chipRevision), logLevelToUse) {}
};

// Every chunk is one write whose answers are read before the next goes out. `sizes` lists each
// chunk's adapter bytes and answers after the reset; the chip's revision decides 0xF3.
struct ChunkCase {
  const char* name;
  std::uint8_t chipRevision;
  std::int16_t blockChunk;
  Bytes block;
  std::vector<std::pair<std::size_t, int>> sizes;
};

void PrintTo(const ChunkCase& c, std::ostream* out) { *out << c.name; }

class BlockChunking : public AdapterTest, public ::testing::WithParamInterface<ChunkCase> {
 protected:
  BlockChunking() : AdapterTest(OneDevice(GetParam().chipRevision)) {}
};

TEST_P(BlockChunking, ChunksOnTheWireAndAnswersInPlace) {
  const ChunkCase& c = GetParam();
  SetUpPort();
  shared.LineParameters.blockChunk = c.blockChunk;
  Buffer buffer(c.block);
  const auto length = static_cast<std::int32_t>(c.block.size());
  ASSERT_EQ(ZNBlockIO(session, buffer.data(), length), length);

  const std::vector<Chunk> chunks = Chunks(Trace());
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks[0], (Chunk{{0xC5}, 1})) << "the reset, alone";
  std::vector<std::pair<std::size_t, int>> sizes;
  Bytes data;
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    sizes.emplace_back(chunks[i].sent.size(), chunks[i].answers);
    data.insert(data.end(), chunks[i].sent.begin(), chunks[i].sent.end());
  }
  EXPECT_EQ(sizes, c.sizes) << Describe(chunks);
  Bytes expected = {0xE1};
  const Bytes escaped = Escaped(c.block, c.chipRevision == 1);
  expected.insert(expected.end(), escaped.begin(), escaped.end());
  EXPECT_EQ(data, expected) << "one mode byte, then the buffer with its escape copies";
  EXPECT_EQ(buffer.Contents(c.block.size()), AnswersTo(c.block));
  EXPECT_TRUE(buffer.GuardIntact(c.block.size()));
  EXPECT_EQ(state().mode, kDataMode) << "the adapter stays in data mode";
}

Bytes Chunked(std::size_t length) {
  Bytes block = MemoryRead(length);
  for (std::size_t k = 3; k < length; ++k) block[k] = static_cast<std::uint8_t>(0xF8 | (k & 7));
  return block;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockChunking,
    ::testing::Values(
        // The mode byte counts towards the first chunk; later chunks carry none.
        ChunkCase{"FortyBytes", 3, 16, Chunked(40), {{16, 15}, {16, 16}, {9, 9}}},
        // 15 adapter bytes staged, then a doubled byte: the chunk ends one past the limit.
        ChunkCase{
            "EscapeEndsChunkPastLimit", 3, 16, MemoryRead(20, {{14, 0xE3}}), {{17, 15}, {5, 5}}},
        ChunkCase{"EscapeCopyTakesARoom", 3, 16, MemoryRead(20, {{5, 0xE3}}), {{16, 14}, {6, 6}}},
        ChunkCase{"EscapeStartsAChunk", 3, 16, MemoryRead(20, {{15, 0xE3}}), {{16, 15}, {6, 5}}},
        ChunkCase{
            "F3DoubledForRevisionFour", 1, 16, MemoryRead(20, {{14, 0xF3}}), {{17, 15}, {5, 5}}},
        ChunkCase{
            "F3SingleForOtherRevisions", 3, 16, MemoryRead(20, {{14, 0xF3}}), {{16, 15}, {5, 5}}},
        // Limits of 0, 1 or below: one buffer byte per chunk, its copy with it.
        ChunkCase{"LimitZero",
                  3,
                  0,
                  MemoryRead(5, {{3, 0xE3}}),
                  {{2, 1}, {1, 1}, {1, 1}, {2, 1}, {1, 1}}},
        ChunkCase{
            "LimitOne", 3, 1, MemoryRead(5, {{3, 0xE3}}), {{2, 1}, {1, 1}, {1, 1}, {2, 1}, {1, 1}}},
        ChunkCase{"NegativeLimit", 3, -4, MemoryRead(3), {{2, 1}, {1, 1}, {1, 1}}},
        ChunkCase{"LimitOneModeByteAndCopy", 3, 1, Bytes{0xE3, 0x00}, {{3, 1}, {1, 1}}},
        // The largest chunk: the limit of 259, one past it with a doubled last byte, and a
        // mode byte: 260 adapter bytes. Larger limits are held to it.
        ChunkCase{
            "Bound", 3, 259, MemoryRead(600, {{257, 0xE3}}), {{260, 258}, {259, 259}, {83, 83}}},
        ChunkCase{"AboveTheBound",
                  3,
                  1000,
                  MemoryRead(600, {{257, 0xE3}}),
                  {{260, 258}, {259, 259}, {83, 83}}},
        ChunkCase{"LargestLimit",
                  3,
                  32767,
                  MemoryRead(600, {{257, 0xE3}}),
                  {{260, 258}, {259, 259}, {83, 83}}}),
    [](const ::testing::TestParamInfo<ChunkCase>& param) { return std::string(param.param.name); });

// Results that end a call before any byte of the block goes out, in the order the tests come:
// session, length, set-up, buffer.
TEST_F(Block, RefusedCallsSendNothing) {
  struct Case {
    const char* name;
    bool validSession;
    bool nullBuffer;
    std::int32_t length;
    bool reset;
    std::int16_t result;
  };
  Buffer buffer(MemoryRead(1025));
  const Bytes before = buffer.bytes;
  auto run = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    ClearTrace();
    unsigned char* data = c.nullBuffer ? nullptr : buffer.data();
    const std::int32_t handle = c.validSession ? session : session + 0x100;
    const std::int16_t result =
        c.reset ? ZNBlockIO(handle, data, c.length) : ZNBlockStream(handle, data, c.length);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(buffer.bytes, before);
  };
  // The port is not set up yet.
  for (const Case& c : {Case{"invalid session", false, false, 1025, true, -200},
                        Case{"too long, not set up", true, false, 1025, true, -8},
                        Case{"not set up", true, false, 1024, true, -1},
                        Case{"null buffer, not set up", true, true, 4, false, -1}}) {
    run(c);
    EXPECT_TRUE(Received().empty());
  }
  SetUpPort();
  for (const Case& c : {Case{"too long", true, false, 1025, true, -8},
                        Case{"too long, stream", true, false, 1025, false, -8},
                        Case{"null buffer", true, true, 1, true, -3},
                        Case{"null buffer, stream", true, true, 1024, false, -3},
                        Case{"empty stream", true, false, 0, false, 0},
                        Case{"negative stream, null buffer", true, true, -5, false, -5}}) {
    run(c);
    EXPECT_TRUE(Received().empty()) << "not even a mode byte";
  }
  // A length of 0 or less still has its reset, and nothing after it.
  run(Case{"empty block", true, false, 0, true, 0});
  EXPECT_EQ(Received(), Bytes{0xC5});
  run(Case{"negative block", true, true, -1, true, -1});
  EXPECT_EQ(Received(), Bytes{0xC5});
}

TEST_F(Block, LongestBlockIsAccepted) {
  SetUpPort();
  Buffer buffer(MemoryRead(1024, {{100, 0xE3}, {1023, 0xE3}}));
  const Bytes block = buffer.Contents(1024);
  EXPECT_EQ(ZNBlockStream(session, buffer.data(), 1024), 1024);
  EXPECT_TRUE(buffer.GuardIntact(1024));
  const std::vector<Chunk> chunks = Chunks(Trace());
  std::size_t sent = 0;
  for (const Chunk& chunk : chunks) {
    EXPECT_LE(chunk.sent.size(), 17u);
    sent += chunk.sent.size();
  }
  EXPECT_EQ(sent, 1 + 1024 + 2u) << "a mode byte and two escape copies";
  EXPECT_EQ(Trace().Answers().size(), 1024u);
  // The set-up's reset left the device listening for a command.
  EXPECT_EQ(buffer.Contents(1024), AnswersTo(block));
}

// ZNBlockIO goes no further than the reset unless a device answered it; ZNBlockStream never
// resets and exchanges the block whatever is on the bus.
TEST_F(Block, ResetWithoutPresenceEndsTheBlock) {
  SetUpPort();
  struct Case {
    const char* name;
    void (*bus)(sim::Emulator&);
    std::int16_t result;
  };
  for (const Case& c : {
           Case{"empty bus",
                [](sim::Emulator& e) { e.WithBus([](sim::Bus& b) { b.devices().clear(); }); }, -7},
           Case{"shorted bus", [](sim::Emulator& e) { e.SetShorted(true); }, -7},
           Case{"alarming device",
                [](sim::Emulator& e) {
                  e.SetShorted(false);
                  e.AddDevice(sim::Device(sim::MakeIdentity(0x28, 0xA1A2), true));
                },
                6},
       }) {
    SCOPED_TRACE(c.name);
    c.bus(chip());
    ZNTouchReset(session);  // back in command mode after the last row's block
    ClearTrace();
    Buffer buffer(MemoryRead(6));
    EXPECT_EQ(ZNBlockIO(session, buffer.data(), 6), c.result);
    if (c.result < 0) {
      EXPECT_EQ(Received(), Bytes{0xC5}) << "nothing written after the reset";
      EXPECT_EQ(buffer.Contents(6), MemoryRead(6));
    } else {
      EXPECT_EQ(Received().size(), 1 + 1 + 6u);
    }
    ClearTrace();
    EXPECT_EQ(ZNBlockStream(session, buffer.data(), 6), 6);
    const Bytes streamed = Received();
    EXPECT_EQ(std::count(streamed.begin(), streamed.end(), 0xC5), 0) << "no reset";
  }
}

class BlockWithLog : public Block {
 protected:
  BlockWithLog() : Block(3, 2) {}
};

TEST_F(BlockWithLog, LogsWhatWentOutAndWhatCameBack) {
  SetUpPort();
  Buffer buffer(MemoryRead(4));
  ASSERT_EQ(ZNBlockIO(session, buffer.data(), 4), 4);
  char expected[160];
  std::snprintf(expected, sizeof expected,
                "__VESLINK_%08X_Block>> doreset 1, length 4\n  send:    CC AA 00 FF \n"
                "  receive: CC AA 00 %02X \n",
                static_cast<unsigned>(session), MemoryByte(0));
  EXPECT_NE(LogText(root).find(expected), std::string::npos) << LogText(root);
}

// A chunk whose answers go wrong: the chunks before it have their answers in place, nothing
// after it goes out or changes, the adapter is resynchronised and the next block works.
TEST_F(BlockWithLog, FailedChunkLeavesTheRestUntouched) {
  struct Case {
    const char* name;
    void (*fault)(sim::Faults&);
  };
  SetUpPort();
  // Answers from now on: the reset's, then 15 of the first chunk, 16 of the second.
  for (const Case& c :
       {Case{"answer lost", [](sim::Faults& f) { f.LoseAnswer(20); }},
        Case{"extra answer", [](sim::Faults& f) { f.ExtraAfterAnswer(20, 0x00); }}}) {
    SCOPED_TRACE(c.name);
    ZNTouchReset(session);  // back in command mode after the last row's block
    ClearTrace();
    chip().WithFaults(c.fault);
    const std::size_t logBefore = LogText(root).size();
    Buffer buffer(Chunked(40));
    const Bytes block = buffer.Contents(40);
    EXPECT_EQ(ZNBlockIO(session, buffer.data(), 40), -12);

    const Bytes answers = AnswersTo(block);
    const Bytes after = buffer.Contents(40);
    EXPECT_EQ(Bytes(after.begin(), after.begin() + 15),
              Bytes(answers.begin(), answers.begin() + 15));
    EXPECT_EQ(Bytes(after.begin() + 31, after.end()), Bytes(block.begin() + 31, block.end()));
    EXPECT_TRUE(buffer.GuardIntact(40));

    const Bytes received = Received();
    Bytes sent = {0xC5, 0xE1};
    sent.insert(sent.end(), block.begin(), block.begin() + 31);
    ASSERT_GE(received.size(), sent.size() + 2);
    EXPECT_EQ(Bytes(received.begin(), received.begin() + sent.size()), sent);
    const Bytes rest(received.begin() + sent.size(), received.end());
    EXPECT_EQ(Bytes(rest.begin(), rest.begin() + 2), (Bytes{0xE3, 0x0F})) << "resynchronisation";
    EXPECT_EQ(std::search(rest.begin(), rest.end(), block.begin() + 31, block.begin() + 35),
              rest.end())
        << "the third chunk never went out";

    const std::string log = LogText(root).substr(logBefore);
    char line[96];
    std::snprintf(line, sizeof line, "**VESLINK_%08X_Block>> Problem communicating with adapter\n",
                  static_cast<unsigned>(session));
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find("  receive: "), std::string::npos) << log;

    Buffer again(Chunked(40));
    EXPECT_EQ(ZNBlockIO(session, again.data(), 40), 40);
    EXPECT_EQ(again.Contents(40), AnswersTo(block));
  }
}

// An adapter that answers one byte time apart, as a real line does, at 9600 baud; on virtual
// time, so that an answer cannot come late on a loaded machine.
class PacedBlock : public AdapterTest {
 protected:
  PacedBlock() : AdapterTest(OneDevice(3, true), 0, Reach::kInProcessOnVirtualTime) {}
};

// A byte that comes with the reset's answer (here an extra one after it, as an unsolicited
// byte or the byte of an alarming presence would) is no answer of the block.
TEST_F(PacedBlock, ByteAfterTheResetIsNotTheBlocksFirstAnswer) {
  SetUpPort();
  chip().WithFaults([](sim::Faults& f) { f.ExtraAfterAnswerTo(0xC5, 0x77); });
  Buffer buffer(MemoryRead(20));
  const Bytes block = buffer.Contents(20);
  ASSERT_EQ(ZNBlockIO(session, buffer.data(), 20), 20);
  EXPECT_EQ(buffer.Contents(20), AnswersTo(block));
  const Bytes answers = chip().trace().Answers();
  ASSERT_GE(answers.size(), 2u);
  EXPECT_EQ(answers[1], 0x77) << "the byte came right after the reset's answer";
}

// A surplus answer in mid-block shifts every answer after it: the block fails, however
// complete its chunks' reads were, and the adapter is resynchronised. Answers counted from
// the reset's (0): the first chunk's are 1 to 15, the second's 16 to 20.
TEST_F(PacedBlock, SurplusAnswerInMidBlockFailsIt) {
  SetUpPort();
  for (const std::size_t after : {5u, 17u}) {
    SCOPED_TRACE("extra byte after answer " + std::to_string(after));
    ZNTouchReset(session);  // back in command mode after the last round's block
    chip().ClearTrace();
    chip().WithFaults([&](sim::Faults& f) { f.ExtraAfterAnswer(after, 0x00); });
    Buffer buffer(MemoryRead(20));
    const Bytes block = buffer.Contents(20);
    EXPECT_EQ(ZNBlockIO(session, buffer.data(), 20), -12);
    const Bytes received = Received();
    const Bytes probe = {0xE3, 0x0F, 0x95};
    EXPECT_NE(std::search(received.begin(), received.end(), probe.begin(), probe.end()),
              received.end())
        << "resynchronised";
    Buffer again(MemoryRead(20));
    EXPECT_EQ(ZNBlockIO(session, again.data(), 20), 20);
    EXPECT_EQ(again.Contents(20), AnswersTo(block));
  }
}

// The session of a call: a block of 1024 bytes takes more than a second at 9600 baud, longer
// than the keep-alive. A program that asks for the port once the block has run past it is
// refused; once the block is over and its session ended, it gets the port.
// Another program takes part: the adapter is reached over the socket, in real time.
class PacedBlockSession : public AdapterTest {
 protected:
  PacedBlockSession() : AdapterTest(OneDevice(3, true)) {}
  void SetUp() override {
    AdapterTest::SetUp();
    TakeExpiringSession();
    SetUpPort();
  }
  long StartOther() { return other.Call("ZNExtendedStartSession 1 0 0"); }

  testing_support::Agent other;
};

TEST_F(PacedBlockSession, BlockLongerThanTheKeepAliveKeepsItsSession) {
  Buffer buffer(MemoryRead(1024));
  const Bytes block = buffer.Contents(1024);
  // The reset, then 65 chunks; by chunk 45 the block has run 0.7 s at least (the wire's
  // time), and the action waits for the rest of the 1.1 s before the other program asks.
  long asked = -1;
  const auto began = std::chrono::steady_clock::now();
  chip().BeforeWrite(chip().Writes() + 46, [&] {
    std::this_thread::sleep_until(began + std::chrono::milliseconds(1100));
    asked = StartOther();
  });
  ASSERT_EQ(ZNBlockIO(session, buffer.data(), 1024), 1024);
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1100));
  EXPECT_EQ(buffer.Contents(1024), AnswersTo(block));
  EXPECT_EQ(asked, 0) << "the port was granted in the middle of the block";
  EXPECT_EQ(ZNEndSession(session), 1);
  EXPECT_NE(StartOther(), 0);
}

// A session lost all the same (its keep-alive passed inside one chunk, here by the clock moved
// on, and another program took the port): the block stops with -200 at the next chunk and
// sends nothing more.
TEST_F(PacedBlockSession, BlockWhoseSessionIsTakenStops) {
  Buffer buffer(MemoryRead(100));
  long taken = 0;
  chip().BeforeWrite(chip().Writes() + 3, [&] {
    host::SetClockOffset(host::ClockOffset() + 2000);
    taken = StartOther();
  });
  EXPECT_EQ(ZNBlockIO(session, buffer.data(), 100), -200);
  ASSERT_NE(taken, 0);
  EXPECT_EQ(shared.SessionTable.sessionHandle[kPort], taken);
  // The reset, and three chunks of 16 adapter bytes (the first with its mode byte).
  EXPECT_EQ(Received().size(), 1 + 3 * 16u) << "nothing after the chunk during the takeover";
}

// A chunk that meets a silent adapter waits for its answers, and the resynchronisation after
// it probes, breaks and drops the power: well over a second in all. The call keeps its
// session through it.
TEST_F(PacedBlockSession, FailureWithItsResynchronisationKeepsTheSession) {
  Buffer buffer(MemoryRead(20));
  chip().BeforeWrite(chip().Writes() + 1, [&] { chip().SetSilent(true); });
  long asked = -1;
  const auto began = std::chrono::steady_clock::now();
  std::thread asking([&] {
    std::this_thread::sleep_until(began + std::chrono::milliseconds(1100));
    asked = StartOther();
  });
  EXPECT_EQ(ZNBlockIO(session, buffer.data(), 20), -12);
  asking.join();
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1100));
  EXPECT_EQ(asked, 0) << "the port was granted during the resynchronisation";
  chip().SetSilent(false);
  EXPECT_EQ(ZNEndSession(session), 1);
}

}  // namespace

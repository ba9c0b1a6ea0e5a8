// Block transfer: a whole buffer exchanged with the bus in byte time slots, the answers
// replacing the bytes in place. The adapter stays in data mode for the whole block, and the
// bytes go out in chunks whose answers are read before the next chunk is written.
#include <algorithm>

#include "adapter/adapter.h"
#include "exports/exports.h"
#include "log/debug_log.h"
#include "shared/shared_state.h"

namespace {

constexpr std::int16_t kLongestBlock = 1024;
constexpr int kStagingSize = 260;
// A chunk ends once it holds the limit or more; its last byte may be doubled, and the first
// chunk may carry a mode byte before its first data byte. So no chunk is larger than the limit
// plus one, or three: both fit the staging buffer for every limit up to this one, whatever
// the line parameters say.
constexpr std::int16_t kLargestChunkLimit = kStagingSize - 1;

void DumpBytes(const unsigned char* bytes, std::int16_t length) {
  for (std::int16_t i = 0; i < length; ++i) DebugPrint("%02X ", bytes[i]);
  DebugPrint("\n");
}

// The problem line, the resynchronisation and the failure's result.
std::int16_t Failed(std::int32_t session, std::int16_t port) {
  if (logLevel >= 1) {
    DebugPrint("**VESLINK_%08X_Block>> Problem communicating with adapter\n",
               static_cast<unsigned>(session));
  }
  RQ6204Sync(port);
  return FailureResult(port);
}

std::int16_t Block(std::int32_t session, unsigned char* buffer, std::int16_t length,
                   std::int16_t doReset) {
  if (ZNValidSession(session) != VESTRAL_SUCCESS) return VESTRAL_INVALID_SESSION;
  if (length > kLongestBlock) return VESTRAL_BLOCK_TOO_LONG;
  if (ZNPortSetup(session) != VESTRAL_SUCCESS) return VESTRAL_PORT_NOT_SET_UP;
  if (buffer == nullptr && length > 0) return VESTRAL_NOT_SUPPORTED;
  const auto port = static_cast<std::int16_t>(session & 0x0F);
  AdapterStateRecord& adapter = AdapterOf(port);
  if (const std::int16_t failed = BringInStep(port)) return failed;

  if (adapter.level != 0) ZNMivelLevel(session, 0, 0, 0);
  AdjustBaud(port, kByteOperation);
  FlushCOM(port);
  if (doReset != 0) {
    const auto reset = static_cast<std::int16_t>(ZNTouchReset(session));
    if (reset != VESTRAL_PRESENCE && reset != VESTRAL_ALARMING_PRESENCE) {
      return VESTRAL_NO_DEVICE_AT_RESET;
    }
    // What came with or after the reset's answer (an unsolicited byte, the byte of an alarming
    // presence that nobody listened for) would otherwise be taken for the block's first answer.
    FlushCOM(port);
  }
  if (logLevel >= 2) {
    DebugPrint("__VESLINK_%08X_Block>> doreset %d, length %d\n  send:    ",
               static_cast<unsigned>(session), doReset, length);
    DumpBytes(buffer, length);
  }

  if (length > 0) {
    unsigned char staging[kStagingSize];
    std::int16_t modeBytes = SetMode(port, staging, kDataMode);
    std::int16_t staged = modeBytes;
    std::int16_t next = 0;  // the next buffer byte to stage
    // The last chunk's write, and its size: its last byte is always answered (an escape copy
    // comes before its byte).
    std::int64_t writtenAt = 0;
    std::int16_t sent = 0;
    while (next < length) {
      // A long block outlasts the keep-alive (1024 bytes take more than a second at 9600 baud):
      // each chunk renews the session, and one that has lost it all the same leaves the port.
      if (ZNValidSession(session) != VESTRAL_SUCCESS) return VESTRAL_INVALID_SESSION;
      const std::uint8_t revision = adapter.revision;
      const std::int16_t limit = std::min(shared.LineParameters.blockChunk, kLargestChunkLimit);
      std::int16_t copies = 0;  // escape copies, which are not answered
      do {
        const unsigned char byte = buffer[next++];
        if (IsEscaped(byte, revision)) {
          staging[staged++] = byte;
          ++copies;
        }
        staging[staged++] = byte;
      } while (staged < limit && next < length);

      const auto answers = static_cast<std::int16_t>(staged - copies - modeBytes);
      std::uint32_t waiting = 0;
      writtenAt = ExchangeClock();
      sent = staged;
      if (WriteCOM(port, kDefaultTimeout, staged, staging) == 0 ||
          ReadCOM(port, kDefaultTimeout, answers, buffer + next - answers, &waiting) != answers ||
          waiting != 0) {
        return Failed(session, port);
      }
      staged = 0;
      modeBytes = 0;
    }
    // A surplus answer anywhere in the block has shifted every answer after it; the last one
    // is then still to come.
    if (!NoFurtherAnswer(port, writtenAt, sent, kSlotsOfByte)) return Failed(session, port);
  }

  if (logLevel >= 2) {
    DebugPrint("  receive: ");
    DumpBytes(buffer, length);
  }
  return length;
}

}  // namespace

VESTRAL_RESULT VESTRAL_CALL ZNBlockIO(std::int32_t session, unsigned char* buffer,
                                      std::int32_t length) {
  return Block(session, buffer, static_cast<std::int16_t>(length), 1);
}

VESTRAL_RESULT VESTRAL_CALL ZNBlockStream(std::int32_t session, unsigned char* buffer,
                                          std::int32_t length) {
  return Block(session, buffer, static_cast<std::int16_t>(length), 0);
}

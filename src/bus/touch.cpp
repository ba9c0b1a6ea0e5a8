// Bit and byte touches: one write and one read in the same time slots, optionally followed by
// the strong pull-up or programming voltage that a priming asked for. Both run the same steps
// (session, level, baud, priming, exchange, failure and resynchronisation, result line); a
// TouchKind says what differs: the bytes of the string, how the answer reads, the line.
#include <optional>

#include "adapter/adapter.h"
#include "exports/exports.h"
#include "log/debug_log.h"
#include "shared/shared_state.h"

namespace {

constexpr std::int16_t kPrimeAfterBit = 1;
constexpr std::int16_t kPrimeAfterByte = 2;
constexpr DWORD kBadBitPauseMs = 5;

// The adapter string of one touch, the answers that come before the touch's own (the set-up
// byte's of a priming), and its length up to and with the byte that the touch's answer answers
// (a pulse may follow it, unanswered).
struct TouchString {
  unsigned char bytes[8];
  std::int16_t length;
  std::int16_t leading;
  std::int16_t answered;
};

struct TouchKind {
  const char* name;          // the export, for the problem line
  std::int16_t operation;    // for the baud choice
  std::int16_t primeType;    // the priming that this touch consumes
  // Places the touch's bytes; `primed` when a priming of this kind waits.
  void (*compose)(std::int16_t port, std::int16_t send, bool primed, TouchString& string);
  // The result from the touch's own answer, once every answer has come; none when the
  // exchange failed and the adapter must be resynchronised.
  std::optional<std::int16_t> (*decode)(std::int16_t port, const ExchangeResult& exchange,
                                        std::int16_t answeredBytes, unsigned char answer);
  void (*resultLine)(std::int32_t session, std::int16_t send, std::int16_t result);
};

// The configuration byte that makes the primed level last until terminated, or 0 for none.
unsigned char PrimingSetUpByte(std::int16_t primeLevel) {
  return primeLevel == 1 ? 0x3F : primeLevel == 3 ? 0x2F : 0;
}

void PlaceSetUpByte(std::int16_t primeLevel, TouchString& string) {
  if (PrimingSetUpByte(primeLevel) == 0) return;
  string.bytes[string.length++] = PrimingSetUpByte(primeLevel);
  string.leading = 1;
}

// Nothing waits behind the answers read, and nothing comes while the last one is still due.
bool Quiet(std::int16_t port, const ExchangeResult& exchange, std::int16_t answeredBytes,
           std::int16_t slotsPerAnswer) {
  return exchange.waiting == 0 &&
         NoFurtherAnswer(port, exchange.writtenAt, answeredBytes, slotsPerAnswer);
}

// A touch of the primed kind consumes the priming, whether or not its exchange succeeded.
void ConsumePriming(std::int16_t port, std::int16_t kind) {
  PortRecordEntry& record = PortRecord[port];
  if (record.primeType != kind) return;
  record.primeType = 0;
  AdapterOf(port).level = record.primeLevel;
}

void ProblemLine(const char* operation, std::int32_t session) {
  if (logLevel >= 1) {
    DebugPrint("**VESLINK_%08X_%s>> Problem communicating with adapter\n",
               static_cast<unsigned>(session), operation);
  }
}

std::int16_t Touch(std::int32_t session, std::int16_t send, const TouchKind& kind) {
  if (const std::int16_t refused = CheckSessionAndSetup(session)) return refused;
  const auto port = static_cast<std::int16_t>(session & 0x0F);
  if (const std::int16_t failed = BringInStep(port)) return failed;
  if (AdapterOf(port).level != 0) ZNMivelLevel(session, 0, 0, 0);
  AdjustBaud(port, kind.operation);

  TouchString string = {{}, 0, 0, 0};
  kind.compose(port, send, PortRecord[port].primeType == kind.primeType, string);
  unsigned char answers[2] = {0, 0};
  const std::int16_t expected = string.leading + 1;
  const ExchangeResult exchange = Exchange(port, string.bytes, string.length, answers, expected);
  std::optional<std::int16_t> result;
  if (exchange.written && exchange.received == expected) {
    result = kind.decode(port, exchange, string.answered, answers[string.leading]);
  }
  if (!result) {
    ProblemLine(kind.name, session);
    RQ6204Sync(port);
    result = FailureResult(port);
  }
  ConsumePriming(port, kind.primeType);
  kind.resultLine(session, send, *result);
  return *result;
}

// [to command] [set-up byte] bit command [0xFD]
void ComposeBit(std::int16_t port, std::int16_t send, bool primed, TouchString& string) {
  const std::int16_t primeLevel = PortRecord[port].primeLevel;
  string.length = SetMode(port, string.bytes, kCommandMode);
  if (primed) PlaceSetUpByte(primeLevel, string);
  auto command = static_cast<unsigned char>(AdapterOf(port).speedBits | 0x81);
  if (send != 0) command |= 0x10;
  if (primed && primeLevel == 1) command |= 0x02;  // strong pull-up after the slot
  string.bytes[string.length++] = command;
  string.answered = string.length;
  if (primed && primeLevel == 3) string.bytes[string.length++] = 0xFD;
}

// A bit answer is 100xxxxx; one with low bits 01 is an unsolicited answer, which needs no
// resynchronisation, anything else not of that form does.
std::optional<std::int16_t> DecodeBit(std::int16_t port, const ExchangeResult& exchange,
                                      std::int16_t answeredBytes, unsigned char bit) {
  if ((bit & 0xE0) == 0x80 && Quiet(port, exchange, answeredBytes, kSlotsOfBit)) {
    return static_cast<std::int16_t>((bit & 3) == 3 ? 1 : 0);
  }
  Sleep(kBadBitPauseMs);
  FlushCOM(port);
  if ((bit & 3) == 1) return VESTRAL_UNSOLICITED_ANSWER;
  return std::nullopt;
}

void BitResultLine(std::int32_t session, std::int16_t send, std::int16_t result) {
  if (logLevel >= 2) {
    DebugPrint("__VESLINK_%08X_ZNTouchBit>> send %d result %d\n", static_cast<unsigned>(session),
               send, result);
  }
}

// [[to command] set-up byte] [to data] byte [escape copy] [to command, pulse byte]
void ComposeByte(std::int16_t port, std::int16_t send, bool primed, TouchString& string) {
  const std::int16_t primeLevel = PortRecord[port].primeLevel;
  if (primed) {
    string.length += SetMode(port, string.bytes + string.length, kCommandMode);
    PlaceSetUpByte(primeLevel, string);
  }
  string.length += SetMode(port, string.bytes + string.length, kDataMode);
  // The escape test looks at the byte that goes out, so that no value of the argument can put
  // a lone 0xE3 (the switch to command mode) on the line.
  const auto byte = static_cast<unsigned char>(send & 0xFF);
  string.bytes[string.length++] = byte;
  if (IsEscaped(byte, AdapterOf(port).revision)) string.bytes[string.length++] = byte;
  string.answered = string.length;
  if (primed) {
    string.length += SetMode(port, string.bytes + string.length, kCommandMode);
    if (primeLevel == 1) string.bytes[string.length++] = 0xED;
    if (primeLevel == 3) string.bytes[string.length++] = 0xFD;
  }
}

std::optional<std::int16_t> DecodeByte(std::int16_t port, const ExchangeResult& exchange,
                                       std::int16_t answeredBytes, unsigned char byte) {
  if (Quiet(port, exchange, answeredBytes, kSlotsOfByte)) return std::int16_t{byte};
  return std::nullopt;
}

void ByteResultLine(std::int32_t session, std::int16_t send, std::int16_t result) {
  if (logLevel >= 2) {
    DebugPrint("__VESLINK_%08X_ZNTouchByte>> send %02X result %02X\n",
               static_cast<unsigned>(session), static_cast<unsigned>(std::int32_t{send}),
               static_cast<unsigned>(std::int32_t{result}));
  }
}

constexpr TouchKind kBitTouch = {"ZNTouchBit", kBitOperation, kPrimeAfterBit, ComposeBit,
                                 DecodeBit, BitResultLine};
constexpr TouchKind kByteTouch = {"ZNTouchByte", kByteOperation, kPrimeAfterByte, ComposeByte,
                                  DecodeByte, ByteResultLine};

}  // namespace

VESTRAL_RESULT VESTRAL_CALL ZNTouchBit(std::int32_t session, std::int32_t send) {
  return Touch(session, static_cast<std::int16_t>(send), kBitTouch);
}

VESTRAL_RESULT VESTRAL_CALL ZNTouchByte(std::int32_t session, std::int32_t send) {
  return Touch(session, static_cast<std::int16_t>(send), kByteTouch);
}

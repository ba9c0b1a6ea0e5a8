// Bit and byte touches: one write and one read in the same time slots, optionally followed by
// the strong pull-up or programming voltage that a priming asked for.
#include "adapter/adapter.h"
#include "exports/exports.h"
#include "log/debug_log.h"
#include "shared/shared_state.h"

namespace {

constexpr std::int16_t kPrimeAfterBit = 1;
constexpr std::int16_t kPrimeAfterByte = 2;
constexpr DWORD kBadBitPauseMs = 5;

// The configuration byte that makes the primed level last until terminated, or 0 for none.
unsigned char PrimingSetUpByte(std::int16_t primeLevel) {
  return primeLevel == 1 ? 0x3F : primeLevel == 3 ? 0x2F : 0;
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

}  // namespace

std::int16_t VESTRAL_CALL ZNTouchBit(std::int32_t session, std::int32_t sendArgument) {
  const auto send = static_cast<std::int16_t>(sendArgument);
  if (const std::int16_t refused = CheckSessionAndSetup(session)) return refused;
  const auto port = static_cast<std::int16_t>(session & 0x0F);
  AdapterStateRecord& adapter = AdapterOf(port);
  const PortRecordEntry& record = PortRecord[port];
  std::int16_t result = VESTRAL_COMMUNICATION_FAILURE;
  std::int16_t leading = 0;  // answers that come before the bit's own

  if (adapter.level != 0) ZNMivelLevel(session, 0, 0, 0);
  AdjustBaud(port, kBitOperation);

  const bool primed = record.primeType == kPrimeAfterBit;
  unsigned char string[4];
  std::int16_t length = SetMode(port, string, kCommandMode);
  if (primed && PrimingSetUpByte(record.primeLevel) != 0) {
    string[length++] = PrimingSetUpByte(record.primeLevel);
    leading = 1;
  }
  unsigned char command = static_cast<unsigned char>(adapter.speedBits | 0x81);
  if (send != 0) command |= 0x10;
  if (primed && record.primeLevel == 1) command |= 0x02;  // strong pull-up after the slot
  string[length++] = command;
  if (primed && record.primeLevel == 3) string[length++] = 0xFD;

  unsigned char answers[2] = {0, 0};
  const ExchangeResult exchange = Exchange(port, string, length, answers, leading + 1);
  bool failed = !exchange.written || exchange.received != leading + 1;
  if (!failed) {
    const unsigned char bit = answers[leading];
    if ((bit & 0xE0) == 0x80 && exchange.waiting == 0 &&
        NoFurtherAnswer(port, exchange.writtenAt, length, kSlotsOfBit)) {
      result = (bit & 3) == 3 ? 1 : 0;
    } else {
      Sleep(kBadBitPauseMs);
      FlushCOM(port);
      if ((bit & 3) == 1) {
        result = VESTRAL_UNSOLICITED_ANSWER;
      } else {
        failed = true;
      }
    }
  }
  if (failed) {
    ProblemLine("ZNTouchBit", session);
    RQ6204Sync(port);
    result = FailureResult(port);
  }
  ConsumePriming(port, kPrimeAfterBit);
  if (logLevel >= 2) {
    DebugPrint("__VESLINK_%08X_ZNTouchBit>> send %d result %d\n", static_cast<unsigned>(session),
               send, result);
  }
  return result;
}

std::int16_t VESTRAL_CALL ZNTouchByte(std::int32_t session, std::int32_t sendArgument) {
  const auto send = static_cast<std::int16_t>(sendArgument);
  if (const std::int16_t refused = CheckSessionAndSetup(session)) return refused;
  const auto port = static_cast<std::int16_t>(session & 0x0F);
  AdapterStateRecord& adapter = AdapterOf(port);
  const PortRecordEntry& record = PortRecord[port];
  std::int16_t result = VESTRAL_COMMUNICATION_FAILURE;
  std::int16_t leading = 0;

  if (adapter.level != 0) ZNMivelLevel(session, 0, 0, 0);
  AdjustBaud(port, kByteOperation);

  const bool primed = record.primeType == kPrimeAfterByte;
  unsigned char string[8];
  std::int16_t length = 0;
  if (primed) {
    length += SetMode(port, string + length, kCommandMode);
    if (PrimingSetUpByte(record.primeLevel) != 0) {
      string[length++] = PrimingSetUpByte(record.primeLevel);
      leading = 1;
    }
  }
  length += SetMode(port, string + length, kDataMode);
  // The escape test looks at the byte that goes out, so that no value of the argument can put
  // a lone 0xE3 (the switch to command mode) on the line.
  const auto byte = static_cast<unsigned char>(send & 0xFF);
  string[length++] = byte;
  if (IsEscaped(byte, adapter.revision)) string[length++] = byte;
  if (primed) {
    length += SetMode(port, string + length, kCommandMode);
    if (record.primeLevel == 1) string[length++] = 0xED;
    if (record.primeLevel == 3) string[length++] = 0xFD;
  }

  unsigned char answers[2] = {0, 0};
  const ExchangeResult exchange = Exchange(port, string, length, answers, leading + 1);
  if (exchange.written && exchange.received == leading + 1 && exchange.waiting == 0 &&
      NoFurtherAnswer(port, exchange.writtenAt, length, kSlotsOfByte)) {
    result = answers[leading];
  } else {
    ProblemLine("ZNTouchByte", session);
    RQ6204Sync(port);
    result = FailureResult(port);
  }
  ConsumePriming(port, kPrimeAfterByte);
  if (logLevel >= 2) {
    DebugPrint("__VESLINK_%08X_ZNTouchByte>> send %02X result %02X\n",
               static_cast<unsigned>(session), static_cast<unsigned>(std::int32_t{send}),
               static_cast<unsigned>(std::int32_t{result}));
  }
  return result;
}

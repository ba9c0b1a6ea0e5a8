// The command channel: mode switches, the end of a pulse, the bus speed with its timing
// parameters, and baud changes of adapter and port together.
#include "adapter/adapter.h"
#include "exports/exports.h"
#include "log/debug_log.h"
#include "port/port.h"
#include "session/session.h"
#include "shared/shared_state.h"

namespace {

constexpr unsigned char kToCommandMode = 0xE3;
constexpr unsigned char kToDataMode = 0xE1;
constexpr unsigned char kTerminatePulse = 0xF1;
constexpr unsigned char kReadBaud = 0x0F;
// The adapter and the port each need a moment to settle at a new rate.
constexpr DWORD kBaudChangePauseMs = 5;

// A configuration write: the parameter's byte with the value in bits 3-1. The values come from
// the callers' line parameters as they wrote them; a bit outside 3-1 would make the byte
// another command (0x11 with 0xEC is 0xFD, a programming pulse), so only those bits go out.
unsigned char ConfigurationByte(unsigned char parameter, std::uint8_t value) {
  return static_cast<unsigned char>(parameter | (value & 0x0E));
}

}  // namespace

std::int32_t BaudRateOfCode(std::uint8_t code) {
#define VESTRAL_RATE_OF(baudCode, rate) \
  if (code == (baudCode)) return rate;
  VESTRAL_BAUD_CODES(VESTRAL_RATE_OF)
#undef VESTRAL_RATE_OF
  return 9600;
}

ExchangeResult Exchange(std::int16_t port, unsigned char* string, std::int16_t length,
                        unsigned char* answers, std::int16_t answerCount) {
  ExchangeResult result = {false, 0, 0, 0};
  if (CallSessionLost(port)) return result;
  FlushCOM(port);
  result.writtenAt = ExchangeClock();
  result.written = WriteCOM(port, kDefaultTimeout, length, string) != 0;
  if (result.written) {
    result.received = static_cast<std::int16_t>(
        ReadCOM(port, kDefaultTimeout, answerCount, answers, &result.waiting));
  }
  return result;
}

std::int16_t FailureResult(std::int16_t port) {
  return CallSessionLost(port) ? VESTRAL_INVALID_SESSION : VESTRAL_COMMUNICATION_FAILURE;
}

// The mode is recorded as changed before the byte goes out: the caller sends the placed byte
// where it asked for it.
std::int16_t SetMode(std::int16_t port, unsigned char* out, std::int16_t wanted) {
  AdapterStateRecord& adapter = AdapterOf(port);
  if (adapter.level != 0) TerminatePulse(port);
  if (adapter.mode == wanted) return 0;
  *out = wanted == kCommandMode ? kToCommandMode : kToDataMode;
  adapter.mode = wanted;
  return 1;
}

std::int16_t TerminatePulse(std::int16_t port) {
  AdapterStateRecord& adapter = AdapterOf(port);
  std::int16_t result = VESTRAL_COMMUNICATION_FAILURE;
  if (logLevel >= 5) {
    DebugPrint("__VESLINK_%d_TerminatePulse>> current level %d\n", port, adapter.level);
  }
  // Cleared first, so that the SetMode below does not come back here.
  const bool alreadyNormal = adapter.level == 0;
  adapter.level = 0;

  unsigned char string[2];
  std::int16_t length = SetMode(port, string, kCommandMode);
  string[length++] = kTerminatePulse;
  unsigned char answer = 0;
  const ExchangeResult exchange = Exchange(port, string, length, &answer, 1);
  if (exchange.written && exchange.received == 1 && (answer & 0xE0) == 0xE0) result = 1;

  if (alreadyNormal) return 1;
  if (result == VESTRAL_COMMUNICATION_FAILURE) RQ6204Sync(port);
  return result;
}

std::int16_t SetTiming(std::int16_t port, std::int16_t speed) {
  if (logLevel >= 5) DebugPrint("__VESLINK_%d_SetTiming>> timetype %d\n", port, speed);
  if (speed < 0 || speed > 2) return VESTRAL_NOT_SUPPORTED;
  AdapterStateRecord& adapter = AdapterOf(port);

  unsigned char string[5];
  std::int16_t length = SetMode(port, string, kCommandMode);
  std::int16_t expected = 0;
  if (speed == 1) {
    adapter.speedBits = 8;
  } else {
    const LineParameterRow& row = shared.LineParameters.row[speed];
    string[length++] = ConfigurationByte(0x11, row.slew);
    string[length++] = ConfigurationByte(0x41, row.write1Low);
    string[length++] = ConfigurationByte(0x51, row.sampleOffset);
    expected = 3;
    adapter.speedBits = 4;
  }
  // Accelerator off, carrying the new speed bits to the adapter.
  string[length++] = static_cast<unsigned char>(adapter.speedBits | 0xA1);

  unsigned char answers[3];
  if (CallSessionLost(port)) return VESTRAL_COMMUNICATION_FAILURE;
  FlushCOM(port);
  // No resynchronisation on a failed write: the resynchronisation itself ends here.
  if (WriteCOM(port, kDefaultTimeout, length, string) == 0) return VESTRAL_COMMUNICATION_FAILURE;
  std::uint32_t waiting = 0;
  if (ReadCOM(port, kDefaultTimeout, expected, answers, &waiting) != expected) return 0;
  adapter.speed = speed;
  return speed;
}

void AdjustBaud(std::int16_t port, std::int16_t kind) {
  const AdapterStateRecord& adapter = AdapterOf(port);
  const LineParameterRow& row = shared.LineParameters.row[adapter.speed];
  std::uint8_t code = kind == kBitOperation    ? row.maxBaudBit
                      : kind == kByteOperation ? row.maxBaudByte
                                               : row.maxBaudSearch;
  if (code > shared.LineParameters.maxBaud) code = shared.LineParameters.maxBaud;
  if (code != adapter.baud) RQ6204ChangeBaud(port, code);
}

std::int16_t RQ6204ChangeBaud(std::int16_t port, std::uint8_t code) {
  AdapterStateRecord& adapter = AdapterOf(port);
  if (logLevel >= 5) {
    DebugPrint("__VESLINK_%d_RQ6204ChangeBaud>> current %d, desired %d\n", port, adapter.baud,
               code);
  }
  if (adapter.baud == code) return 1;

  unsigned char string[2];
  std::int16_t length = SetMode(port, string, kCommandMode);
  string[length++] = ConfigurationByte(0x71, code);
  if (CallSessionLost(port)) return 0;
  FlushCOM(port);
  if (WriteCOM(port, kDefaultTimeout, length, string) == 0) {
    RQ6204Sync(port);
    return 0;
  }
  Sleep(kBaudChangePauseMs);
  SetupCOM(port, BaudRateOfCode(code));
  adapter.baud = code;
  Sleep(kBaudChangePauseMs);

  // The adapter is in command mode already; the purge drops its answer to the change.
  unsigned char readBaud = kReadBaud;
  unsigned char answer = 0;
  const ExchangeResult exchange = Exchange(port, &readBaud, 1, &answer, 1);
  if (!exchange.written) {
    RQ6204Sync(port);
    return 0;
  }
  if (exchange.received == 1 && (answer & 0x0E) == (code & 0x0E) && exchange.waiting == 0) {
    return 1;
  }
  // The record holds the new code already, so the resynchronisation probes at the new rate
  // first and falls back to the power-on state at 9600 baud.
  RQ6204Sync(port);
  return 0;
}

// Reset and synchronisation: the probe that tells whether the adapter is where the record says,
// the power-on reset by break or by power drop, and the escalation between them.
#include "adapter/adapter.h"
#include "exports/exports.h"
#include "log/debug_log.h"
#include "session/session.h"
#include "shared/shared_state.h"

namespace {

constexpr std::int16_t kBreakMs = 60;
constexpr std::int16_t kPowerDropMs = 360;
constexpr DWORD kSettleMs = 5;

}  // namespace

std::int16_t RQ6204CheckSync(std::int16_t port) {
  AdapterStateRecord& adapter = AdapterOf(port);
  std::int16_t result = 0;
  adapter.mode = kCommandMode;
  // To command mode (harmless there), read the baud code, one bit slot writing 1.
  unsigned char probe[3] = {0xE3, 0x0F, static_cast<unsigned char>(adapter.speedBits | 0x91)};
  unsigned char answers[2] = {0, 0};
  const ExchangeResult exchange = Exchange(port, probe, 3, answers, 2);
  if (exchange.written && exchange.received == 2 && exchange.waiting == 0 &&
      (answers[0] & 0xF1) == 0 && (answers[0] & 0x0E) == adapter.baud &&
      (answers[1] & 0xF0) == 0x90 && (answers[1] & 0x0C) == adapter.speedBits) {
    result = 1;
  }
  if (logLevel >= 5) DebugPrint("__VESLINK_%d_RQ6204CheckSync>> result=%d\n", port, result);
  return result;
}

// The escalation, with its break, power drop and time-outs, may outlast the session's
// keep-alive: each step renews the call's session first, and once another session has the port
// the escalation stops there and leaves the adapter to it.
// Until it succeeds the port counts as out of step, so that a caller killed in the middle of it
// leaves the next operation to resynchronise first.
std::int16_t RQ6204Sync(std::int16_t port) {
  if (logLevel >= 5) DebugPrint("__VESLINK_%d_RQ6204Sync>>\n", port);
  if (!RenewCallSession(port)) return 0;
  AdapterOf(port).outOfStep = 1;
  if (RQ6204CheckSync(port) != 1) {
    if (!RenewCallSession(port)) return 0;
    RQ6204POR(port, 1);
    if (!RenewCallSession(port)) return 0;
    if (RQ6204CheckSync(port) != 1) {
      if (!RenewCallSession(port)) return 0;
      RQ6204POR(port, 0);
      if (!RenewCallSession(port)) return 0;
      if (RQ6204CheckSync(port) != 1) {
        if (logLevel >= 1) DebugPrint("**VESLINK_%d_Sync>> Failed to sync with RQ6204\n", port);
        return 0;
      }
    }
  }
  if (!RenewCallSession(port)) return 0;
  SetTiming(port, AdapterOf(port).speed);
  AdapterOf(port).outOfStep = 0;
  return 1;
}

std::int16_t BringInStep(std::int16_t port) {
  if (AdapterOf(port).outOfStep == 0) return 0;
  if (logLevel >= 3) {
    DebugPrint("__VESLINK_%d_RQ6204Sync>> adapter left out of step, resynchronising\n", port);
  }
  return RQ6204Sync(port) == 1 ? 0 : FailureResult(port);
}

std::int16_t RQ6204POR(std::int16_t port, std::int16_t method) {
  AdapterStateRecord& adapter = AdapterOf(port);
  if (logLevel >= 5) DebugPrint("__VESLINK_%d_RQ6204POR>> DoBreakType %d\n", port, method);
  SetupCOM(port, 9600);
  adapter.baud = 0;
  adapter.speedBits = 4;
  adapter.mode = kCommandMode;
  if (adapter.speed == 1) adapter.speed = 0;
  if (method != 0) {
    BreakCOM(port, kBreakMs);
  } else {
    PowerCOM(port, kPowerDropMs);
  }
  Sleep(kSettleMs);
  // A caller held up during the break or the power drop (stopped, swapped out) may find another
  // session on the port: the timing byte, a bus reset to an adapter that was not reset, would
  // go into that session's exchanges.
  if (!RenewCallSession(port)) return 1;
  RQ6204TimingByte(port);
  Sleep(kSettleMs);
  return 1;
}

// After a power-on reset the adapter measures the line on this byte and does not answer it
// reliably, so whatever comes back is purged.
std::int16_t RQ6204TimingByte(std::int16_t port) {
  unsigned char timing = static_cast<unsigned char>(AdapterOf(port).speedBits | 0xC1);
  FlushCOM(port);
  const std::int16_t result = WriteCOM(port, kDefaultTimeout, 1, &timing) != 0 ? 1 : 0;
  Sleep(kSettleMs);
  FlushCOM(port);
  if (logLevel >= 5) DebugPrint("__VESLINK_%d_RQ6204TimingByte>> result=%d\n", port, result);
  return result;
}

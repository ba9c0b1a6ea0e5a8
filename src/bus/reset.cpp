// The bus reset with presence detection. Every reset also keeps the adapter healthy: every
// 30 minutes it resets the adapter by a break and resynchronises it first, it records the
// chip's revision and programming-voltage flag from each answer, and for chips of revision 0
// to 4 an extra check listens for the byte that turns a plain presence into an alarming one.
#include <optional>

#include "adapter/adapter.h"
#include "exports/exports.h"
#include "log/debug_log.h"
#include "shared/shared_state.h"

namespace {

constexpr std::uint32_t kResyncIntervalMs = 1800000;
constexpr std::int16_t kExtraCheckLimit = 50;
constexpr std::uint8_t kExtraCheckHighestRevision = 0x12;
constexpr std::int32_t kExtraCheckTimeoutMs = 10;
constexpr DWORD kUnsolicitedPauseMs = 20;

// Bus state in bits 1-0 of the answer: shorted, presence, alarming presence, none.
constexpr std::int16_t kResultOfBusState[4] = {VESTRAL_BUS_SHORTED, VESTRAL_PRESENCE,
                                               VESTRAL_ALARMING_PRESENCE, VESTRAL_NO_PRESENCE};

// Due when it was never done on this port (0), once the due time has passed, or when the due
// time lies further ahead than one interval, which only a count from before a wrap (or a clock
// set back) can give. Exactly at the due time it is not due yet.
bool ResyncDue(std::uint32_t due, std::uint32_t now) {
  return due == 0 || static_cast<std::uint32_t>(due - now) > kResyncIntervalMs;
}

std::int16_t ExtraCheck(std::int16_t port, std::int16_t result) {
  const AdapterStateRecord& adapter = AdapterOf(port);
  if (result == VESTRAL_ALARMING_PRESENCE && adapter.revision <= kExtraCheckHighestRevision) {
    extraCheck = 1;
  } else {
    if (extraCheck == 0) return result;
    if (result != VESTRAL_ALARMING_PRESENCE) ++extraCheckCount;
  }
  if (extraCheckCount > kExtraCheckLimit) {
    extraCheck = 0;
    extraCheckCount = 0;
    return result;
  }
  if (extraCheck != 0 && adapter.speed != 1 && result == VESTRAL_PRESENCE) {
    unsigned char extra = 0;
    std::uint32_t waiting = 0;
    if (ReadCOM(port, kExtraCheckTimeoutMs, 1, &extra, &waiting) == 1) {
      extraCheckCount = 0;
      result = VESTRAL_ALARMING_PRESENCE;
    }
  }
  return result;
}

void ProblemLine(std::int32_t session) {
  if (logLevel >= 1) {
    DebugPrint("**VESLINK_%08X_ZNTouchReset>> Problem communicating with adapter\n",
               static_cast<unsigned>(session));
  }
}
// The periodic resynchronisation, then the reset's exchange: the bus state, or -12 (or -200)
// after a failed exchange and its resynchronisation; none for an unsolicited event, which
// ends the reset at once, without the extra check and the result line.
std::optional<std::int16_t> Reset(std::int32_t session, std::int16_t port,
                                  AdapterStateRecord& adapter) {
  if (ResyncDue(adapter.resyncDue, GetTickCount())) {
    RQ6204POR(port, 1);
    RQ6204Sync(port);
    std::uint32_t due = GetTickCount() + kResyncIntervalMs;
    if (due == 0) due = 1;  // 0 is kept for "never done"
    adapter.resyncDue = due;
  }
  if (adapter.level != 0) ZNMivelLevel(session, 0, 0, 0);

  // No baud adjustment: the reset runs at the rate the previous operation left.
  unsigned char string[2];
  std::int16_t length = SetMode(port, string, kCommandMode);
  string[length++] = static_cast<unsigned char>(adapter.speedBits | 0xC1);
  unsigned char answer = 0;
  const ExchangeResult exchange = Exchange(port, string, length, &answer, 1);
  if (!exchange.written || exchange.received != 1) {
    ProblemLine(session);
    RQ6204Sync(port);
    return FailureResult(port);
  }
  if ((answer & 0xC0) != 0xC0) {
    Sleep(kUnsolicitedPauseMs);
    FlushCOM(port);
    if (logLevel >= 2) {
      DebugPrint("__VESLINK_%08X_ZNTouchReset>> unsolicited event found\n",
                 static_cast<unsigned>(session));
    }
    return std::nullopt;
  }
  adapter.revision = answer & 0x1C;
  adapter.programVoltage = answer & 0x20;
  return kResultOfBusState[answer & 3];
}

}  // namespace

VESTRAL_RESULT VESTRAL_CALL ZNTouchReset(std::int32_t session) {
  if (const std::int16_t refused = CheckSessionAndSetup(session)) return refused;
  const auto port = static_cast<std::int16_t>(session & 0x0F);
  AdapterStateRecord& adapter = AdapterOf(port);

  // An adapter left out of step that cannot be brought back fails the reset as a failed
  // exchange does: it counts for the extra check and has its lines.
  std::int16_t result = BringInStep(port);
  if (result != 0) {
    ProblemLine(session);
  } else {
    const std::optional<std::int16_t> reset = Reset(session, port, adapter);
    if (!reset) return VESTRAL_UNSOLICITED_ANSWER;
    result = *reset;
  }
  result = ExtraCheck(port, result);
  if (logLevel >= 2) {
    DebugPrint("__VESLINK_%08X_ZNTouchReset>> result %d, extra check %d\n",
               static_cast<unsigned>(session), result, extraCheck);
  }
  return result;
}

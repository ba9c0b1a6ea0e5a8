// Bus power: strong pull-up and programming voltage until terminated, a priming that a later
// touch carries out, and the programming pulse that ends by itself.
#include "adapter/adapter.h"
#include "exports/exports.h"
#include "log/debug_log.h"
#include "shared/shared_state.h"

namespace {

bool IsLevel(std::int16_t level) { return level == 0 || level == 1 || level == 3; }

}  // namespace

VESTRAL_RESULT VESTRAL_CALL ZNMivelLevel(std::int32_t session, std::int32_t readOnlyArgument,
                                         std::int32_t levelArgument,
                                         std::int32_t primeTypeArgument) {
  const auto readOnly = static_cast<std::int16_t>(readOnlyArgument);
  const auto level = static_cast<std::int16_t>(levelArgument);
  const auto primeType = static_cast<std::int16_t>(primeTypeArgument);
  std::int16_t result = VESTRAL_COMMUNICATION_FAILURE;
  if (const std::int16_t refused = CheckSessionAndSetup(session)) return refused;
  const auto port = static_cast<std::int16_t>(session & 0x0F);
  AdapterStateRecord& adapter = AdapterOf(port);
  // The read, the refusals and the priming send nothing: an adapter left out of step is
  // resynchronised only before a level goes out.
  if (readOnly != 0) return adapter.level;
  if (primeType < 0 || primeType > 2) return VESTRAL_NOT_SUPPORTED;
  if (!IsLevel(level) || (level == 3 && adapter.programVoltage == 0)) return VESTRAL_NOT_SUPPORTED;

  if (primeType != 0) {
    PortRecord[port].primeType = primeType;
    PortRecord[port].primeLevel = level;
    if (logLevel >= 2) {
      DebugPrint("__VESLINK_%08X_ZNMivelLevel>> prime type %d level %d, tm=%08X\n",
                 static_cast<unsigned>(session), primeType, level,
                 static_cast<unsigned>(GetTickCount()));
    }
    return adapter.level;
  }
  if (const std::int16_t failed = BringInStep(port)) return failed;

  if (logLevel >= 2) {
    DebugPrint("__VESLINK_%08X_ZNMivelLevel>> set to level %d, tm=%08X\n",
               static_cast<unsigned>(session), level, static_cast<unsigned>(GetTickCount()));
  }
  if (level == 0) {
    result = TerminatePulse(port);
  } else {
    // Make the pulse last until it is terminated, then start it; only the configuration byte
    // is answered.
    unsigned char string[3];
    std::int16_t length = SetMode(port, string, kCommandMode);
    string[length++] = level == 1 ? 0x3F : 0x2F;
    string[length++] = level == 1 ? 0xED : 0xFD;
    unsigned char answer = 0;
    const ExchangeResult exchange = Exchange(port, string, length, &answer, 1);
    if (exchange.written && exchange.received == 1 && (answer & 0x81) == 0) result = 1;
    if (result != 1) RQ6204Sync(port);
  }
  // Recorded even after a failure, so that the next string of the port ends the pulse first.
  adapter.level = level;
  if (result == VESTRAL_COMMUNICATION_FAILURE) {
    if (logLevel >= 1) {
      DebugPrint(
          "**VESLINK_%08X_ZNMivelLevel>> Problem detected communicating with adapter, desired "
          "level %d\n",
          static_cast<unsigned>(session), level);
    }
    return VESTRAL_COMMUNICATION_FAILURE;
  }
  return level;
}

VESTRAL_RESULT VESTRAL_CALL ZNProgramPulse(std::int32_t session) {
  std::int16_t result = VESTRAL_COMMUNICATION_FAILURE;
  if (ZNValidSession(session) != VESTRAL_SUCCESS) return VESTRAL_INVALID_SESSION;
  const auto port = static_cast<std::int16_t>(session & 0x0F);
  AdapterStateRecord& adapter = AdapterOf(port);
  if (adapter.level != 0) ZNMivelLevel(session, 0, 0, 0);
  if (ZNPortSetup(session) != VESTRAL_SUCCESS) return VESTRAL_PORT_NOT_SET_UP;
  if (adapter.programVoltage == 0) return VESTRAL_NOT_SUPPORTED;
  if (const std::int16_t failed = BringInStep(port)) return failed;

  unsigned char string[3];
  std::int16_t length = SetMode(port, string, kCommandMode);
  adapter.level = 0;
  // A programming pulse that ends by itself; its second answer comes when it has ended.
  string[length++] = 0x29;
  string[length++] = 0xFD;
  unsigned char answers[2] = {0, 0};
  const ExchangeResult exchange = Exchange(port, string, length, answers, 2);
  if (exchange.written && exchange.received == 2 && (answers[0] | 0x01) == 0x29 &&
      (answers[1] & 0xFC) == 0xFC) {
    result = 1;
  } else {
    if (logLevel >= 1) {
      DebugPrint("**VESLINK_%08X_ZNProgramPulse>> Problem communicating with adapter\n",
                 static_cast<unsigned>(session));
    }
    RQ6204Sync(port);
  }
  if (logLevel >= 2) {
    DebugPrint("__VESLINK_%08X_ZNProgramPulse>> result %d\n", static_cast<unsigned>(session),
               result);
  }
  return result;
}

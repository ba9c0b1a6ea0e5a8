// Opening and closing the adapter link of a port for the calling process, and the bus speed.
#include "adapter/adapter.h"
#include "exports/exports.h"
#include "log/debug_log.h"
#include "session/session.h"
#include "shared/shared_state.h"

VESTRAL_RESULT VESTRAL_CALL ZNSetup(std::int32_t session) {
  if (logLevel >= 3) DebugPrint("__VESLINK_%08X_ZNSetup>>\n", static_cast<unsigned>(session));
  if (ZNValidSession(session) != VESTRAL_SUCCESS) return VESTRAL_INVALID_SESSION;
  const auto port = static_cast<std::int16_t>(session & 0x0F);
  AdapterStateRecord& adapter = AdapterOf(port);

  const std::uint8_t openingCode = shared.LineParameters.row[0].maxBaudSearch;
  adapter.baud = openingCode;
  if (OpenCOM(port, BaudRateOfCode(openingCode)) == 0) return VESTRAL_NO_ADAPTER;
  PowerCOM(port, 0);  // DTR and RTS up: they power the adapter
  RQ6204TimingByte(port);
  TerminatePulse(port);  // a pulse that an earlier user may have left on

  const std::int16_t found = RQ6204Sync(port);
  // Another session has the port now: what this process found out belongs to nobody.
  if (found == 0 && CallSessionLost(port)) return VESTRAL_INVALID_SESSION;
  shared.adapterFound[port] = found;
  if (found == 0) {
    if (logLevel >= 3) {
      DebugPrint("__VESLINK_%08X_ZNSetup>> Could not find Adapter on port %d\n",
                 static_cast<unsigned>(session), port);
    }
    CloseCOM(port);
    return VESTRAL_NO_ADAPTER;
  }
  if (logLevel >= 3) {
    DebugPrint("__VESLINK_%08X_ZNSetup>> Adapter found on port %d\n",
               static_cast<unsigned>(session), port);
  }
  PortRecord[port].setupDone = 1;
  SetTiming(port, 0);
  const auto reset = static_cast<std::int16_t>(ZNTouchReset(session));
  if (reset == VESTRAL_BUS_SHORTED) return VESTRAL_ADAPTER_FOUND_BUS_SHORTED;
  if (reset < 0) return reset;
  return VESTRAL_ADAPTER_FOUND;
}

// Another process that still holds the port keeps it open; then nothing changes here.
VESTRAL_RESULT VESTRAL_CALL ZNClose(std::int32_t session) {
  if (ZNValidSession(session) != VESTRAL_SUCCESS) return VESTRAL_INVALID_SESSION;
  const int port = session & 0x0F;
  if (FreeCOM(port) != 0) PortRecord[port].setupDone = 0;
  return VESTRAL_SUCCESS;
}

VESTRAL_RESULT VESTRAL_CALL ZNMivelCom(std::int32_t session, std::int32_t operationArgument,
                                       std::int32_t speedArgument) {
  const auto operation = static_cast<std::int16_t>(operationArgument);
  const auto speed = static_cast<std::int16_t>(speedArgument);
  if (const std::int16_t refused = CheckSessionAndSetup(session)) return refused;
  const auto port = static_cast<std::int16_t>(session & 0x0F);
  std::int16_t result = VESTRAL_NOT_SUPPORTED;
  // The read and the refusals send nothing: an adapter left out of step is resynchronised only
  // before a new speed goes out.
  if (operation == 1) {
    result = AdapterOf(port).speed;
  } else if (operation == 0) {
    if (speed < 0 || speed > 2) return VESTRAL_NOT_SUPPORTED;
    if (const std::int16_t failed = BringInStep(port)) return failed;
    if (logLevel >= 2) {
      DebugPrint("__VESLINK_%08X_ZNMivelCom>> set to speed %d\n", static_cast<unsigned>(session),
                 speed);
    }
    result = SetTiming(port, speed);
  } else {
    return VESTRAL_NOT_SUPPORTED;
  }
  if (result == VESTRAL_COMMUNICATION_FAILURE) {
    if (logLevel >= 1) {
      DebugPrint("**VESLINK_%08X_ZNMivelCom>> Problem communicating with adapter\n",
                 static_cast<unsigned>(session));
    }
    RQ6204Sync(port);
  }
  return result;
}

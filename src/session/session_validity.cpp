#include "exports/exports.h"
#include "log/debug_log.h"
#include "session/session.h"
#include "shared/shared_state.h"

// An expired session stays valid, renewed by each validation, until another caller has been
// refused the port; only then does its owner lose it here. Times count as passed only once
// strictly before the current tick count.
VESTRAL_RESULT VESTRAL_CALL ZNValidSession(std::int32_t session) {
  const int port = session & 0x0F;
  if (logLevel >= 5) {
    DebugPrint("__VESCOMX_%08X_ZNValidSession>> t=%08X\n", static_cast<unsigned>(session),
               static_cast<unsigned>(GetTickCount()));
  }
  SessionTableRecord& table = shared.SessionTable;
  // -1 is what a free port holds, never a session: it must not pass for the port's owner.
  if (session == kNoSession || table.sessionHandle[port] != session) return 0;
  if (table.sessionExpiry[port] != 0 &&
      (TickBefore(table.sessionExpiry[port], GetTickCount()) ||
       TickBefore(table.keepAlive[port], GetTickCount())) &&
      table.contended[port] == 1) {
    // The session ends here, perhaps in the middle of its call's exchanges.
    shared.AdapterState[port].outOfStep = 1;
    table.sessionHandle[port] = kNoSession;
    return 0;
  }
  table.keepAlive[port] = GetTickCount() + kSessionKeepAliveMs;
  callSession[port] = session;
  callSessionLost[port] = 0;
  return 1;
}

bool RenewCallSession(std::int16_t port) {
  const std::int32_t session = callSession[port];
  if (session == 0) return true;
  if (ZNValidSession(session) == VESTRAL_SUCCESS) return true;
  callSessionLost[port] = 1;
  return false;
}

bool CallSessionLost(std::int16_t port) { return callSessionLost[port] != 0; }

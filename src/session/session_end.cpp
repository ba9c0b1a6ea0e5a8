#include "exports/exports.h"
#include "log/debug_log.h"
#include "port/port.h"
#include "session/session.h"
#include "shared/process_registry.h"
#include "shared/shared_state.h"

namespace {

constexpr std::int32_t kClosePortAtEnd = 2;
constexpr DWORD kYieldToRefusedMs = 25;

}  // namespace

VESTRAL_RESULT VESTRAL_CALL ZNEndSession(std::int32_t session) {
  const int port = session & 0x0F;
  SessionTableRecord& table = shared.SessionTable;
  if (logLevel >= 3) {
    DebugPrint("__VESCOMX_%08X_ZNEndSession>> by process %08X, flags %04X,  t=%08X\n",
               static_cast<unsigned>(session), static_cast<unsigned>(GetCurrentProcessId()),
               static_cast<unsigned>(table.sessionFlags[port]), static_cast<unsigned>(GetTickCount()));
  }
  // The flags belong to the owner's session; -1 only says that the port is free.
  if (session != kNoSession && table.sessionHandle[port] == session &&
      (table.sessionFlags[port] & kClosePortAtEnd) != 0) {
    CloseCOM(port);
    PortHandleSlot(FindProcessID(), port) = nullptr;
  }
  if (table.sessionHandle[port] != session && table.sessionHandle[port] != kNoSession) {
    Sleep(0);
    return 0;
  }
  table.sessionHandle[port] = kNoSession;
  if (table.contended[port] != 0) {
    table.contended[port] = 0;
    // Lowered for the pause, so that the caller who was refused gets the port first.
    SleepAtPriority(THREAD_PRIORITY_LOWEST, kYieldToRefusedMs);
  }
  if (shared.adapterFound[port] == 0) FreeCOM(port);
  return 1;
}

#include "exports/exports.h"
#include "log/debug_log.h"
#include "session/session.h"
#include "shared/process_registry.h"
#include "shared/shared_state.h"

namespace {

constexpr std::int32_t kCounterLimit = 0xFFE;  // counters run 1 to 4093
constexpr std::int32_t kPermanentSession = 1;
constexpr DWORD kRefusalPauseMs = 15;

// The port is free when nobody holds it, or its holder's session is not permanent and has run
// its time or gone without validation past its keep-alive.
bool PortFree(int port) {
  SessionTableRecord& table = shared.SessionTable;
  if (table.sessionHandle[port] == kNoSession) return true;
  if (table.sessionExpiry[port] == 0) return false;
  if (TickAtOrBefore(table.sessionExpiry[port], GetTickCount())) return true;
  return TickAtOrBefore(table.keepAlive[port], GetTickCount());
}

std::int32_t Grant(int port, int type, std::int32_t flags) {
  SessionTableRecord& table = shared.SessionTable;
  // A session taken over did not end with ZNEndSession: its holder may have died, or lost it,
  // in the middle of an exchange.
  if (table.sessionHandle[port] != kNoSession) shared.AdapterState[port].outOfStep = 1;
  std::int32_t counter = table.sessionCounter;
  if (counter >= kCounterLimit) counter = 1;
  const std::int32_t handle = counter * 256 + type * 16 + port;
  table.sessionHandle[port] = handle;
  table.sessionCounter = counter + 1;
  table.contended[port] = 0;
  table.sessionFlags[port] = flags;
  if ((flags & kPermanentSession) != 0) {
    table.sessionExpiry[port] = 0;
  } else {
    std::uint32_t expiry = GetTickCount() + kSessionLifetimeMs;
    // 0 marks a permanent session: an expiry that lands on it just before the wrap would make
    // the session one that nobody can take over.
    if (expiry == 0) expiry = 1;
    table.sessionExpiry[port] = expiry;
  }
  table.keepAlive[port] = GetTickCount() + kSessionKeepAliveMs;
  return handle;
}

}  // namespace

std::int32_t VESTRAL_CALL ZNExtendedStartSession(std::int32_t portArgument,
                                                 std::int32_t typeArgument, std::int32_t* flags) {
  const auto port = static_cast<std::int16_t>(portArgument);
  const auto type = static_cast<std::int16_t>(typeArgument);
  if (logLevel >= 3) {
    DebugPrint("__VESCOMX_ZNExStartSession>> port %d, type %d, extra null %d, t=%08X\n", port,
               type, flags == nullptr ? 1 : 0, static_cast<unsigned>(GetTickCount()));
  }
  if (type > shared.SessionTable.maxSessionType || port > 15 || port < 0 || type < 0) return 0;
  const std::int32_t flagsWord = flags == nullptr ? 0 : *flags;

  if (!ObtainSessionMutex()) return 0;
  if (!AcquireSessionMutex()) return 0;

  if (!PortFree(port)) {
    if (logLevel >= 3) {
      DebugPrint("__VESCOMX_ZNExStartSession>> session owned by another process, %04X\n",
                 static_cast<unsigned>(GetCurrentProcessId()));
    }
    shared.SessionTable.contended[port] = 1;
    ReleaseSessionMutex();
    Sleep(kRefusalPauseMs);
    return 0;
  }
  const std::int32_t handle = Grant(port, type, flagsWord);
  ReleaseSessionMutex();

  if (logLevel >= 3) {
    DebugPrint(
        "\n__VESCOMX_%08X_ZNExStartSession>> got session by process %04X, flags %04X, setup done "
        "%d\n",
        static_cast<unsigned>(handle), static_cast<unsigned>(GetCurrentProcessId()),
        static_cast<unsigned>(flagsWord), ZNPortSetup(handle));
  }
  // A process that set the port up earlier and has since given up its serial handle gets the
  // port back; if that fails the session stays granted, and the next operation reports it.
  if (PortHandleSlot(FindProcessID(), port) == nullptr &&
      ZNPortSetup(handle) == VESTRAL_SUCCESS) {
    const auto setup = static_cast<std::int16_t>(ZNSetup(handle));
    if (logLevel >= 3) {
      if (shared.adapterFound[port] == 0) {
        DebugPrint("\n__VESCOMX_%08X_ZNExStartSession>> failed to re-aquire resource %d\n",
                   static_cast<unsigned>(handle), setup);
      } else {
        DebugPrint("\n__VESCOMX_%08X_ZNExStartSession>> trying to get resources back %d\n",
                   static_cast<unsigned>(handle), setup);
      }
    }
  }
  return handle;
}

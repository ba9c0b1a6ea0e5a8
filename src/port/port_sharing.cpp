// Sharing a port between processes: a process that needs a port another process holds gets a
// duplicate of that holder's handle, the same open device.
#include "log/debug_log.h"
#include "port/port.h"
#include "shared/process_registry.h"
#include "shared/shared_state.h"

namespace {

// The first other registered process after row `after` that holds the port, or 0.
std::int16_t FindHolder(std::int16_t port, DWORD pid, std::int16_t after) {
  for (std::int16_t i = static_cast<std::int16_t>(after + 1);
       i <= shared.processCount && i < kProcessRows; ++i) {
    const ProcessEntry& row = shared.ProcessTable[i];
    if (row.inUse != 1) continue;
    if (logLevel >= 5) {
      DebugPrint("entry %d, processID %08X, handle for port %08X\n", i,
                 static_cast<unsigned>(row.processId), HandleBits(row.portHandle[port]));
    }
    if (row.processId != pid && row.portHandle[port] != nullptr) return i;
  }
  return 0;
}

// Neither handle is inheritable: nothing this process starts may carry them away. Our own
// side is the pseudo-handle, which needs no opening and no closing.
HANDLE DuplicateFrom(const ProcessEntry& holder, std::int16_t port, DWORD& error) {
  const HANDLE holderProcess = OpenProcess(PROCESS_DUP_HANDLE, FALSE, holder.processId);
  if (holderProcess == nullptr) {
    error = GetLastError();
    return nullptr;
  }
  HANDLE duplicate = nullptr;
  if (!DuplicateHandle(holderProcess, holder.portHandle[port], GetCurrentProcess(), &duplicate,
                       0, FALSE, DUPLICATE_SAME_ACCESS)) {
    error = GetLastError();
    duplicate = nullptr;
  }
  CloseHandle(holderProcess);
  return duplicate;
}

}  // namespace

HANDLE GetCOMDuplicate(std::int16_t port) {
  if (!IsPortNumber(port)) return nullptr;
  const DWORD pid = GetCurrentProcessId();
  if (logLevel >= 5) {
    DebugPrint("__VESTRAL_GetCOMDuplicate>> of port %d for process %08X\n", port,
               static_cast<unsigned>(pid));
  }
  std::int16_t source = FindHolder(port, pid, 0);
  if (source == 0) return nullptr;
  HANDLE duplicate = nullptr;
  for (; source != 0; source = FindHolder(port, pid, source)) {
    ProcessEntry& holder = shared.ProcessTable[source];
    const DWORD holderId = holder.processId;
    DWORD error = 0;
    duplicate = DuplicateFrom(holder, port, error);
    if (duplicate != nullptr) break;
    if (error == ERROR_ACCESS_DENIED) {
      // A live holder we may not open (another account): its registration stays, and the
      // caller goes on to open the device itself.
      if (logLevel >= 1) {
        DebugPrint(
            "**VESTRAL_Duplicate>> could not make duplicate handle from process ID %08X\n"
            "  for this process %08X, error %04X\n",
            static_cast<unsigned>(holderId), static_cast<unsigned>(pid),
            static_cast<unsigned>(error));
      }
      break;
    }
    // The holder has ended without unloading the library, or its handle is gone: its row is
    // cleaned up as its unload would have.
    if (logLevel >= 1) {
      DebugPrint(
          "**VESTRAL_Duplicate>> could not make duplicate handle from process ID %08X\n"
          "  for this process %08X, error %04X, attempting cleanup\n",
          static_cast<unsigned>(holderId), static_cast<unsigned>(pid),
          static_cast<unsigned>(error));
    }
    ClosePortEvents(port);
    // A holder that has ended holds the device no more, but another holder may have it open
    // still (and keep a fresh open of it from working): the search goes on to the next one.
    if (GiveBackRowIfEnded(source)) continue;
    GiveBackRow(source);
    break;
  }
  if (logLevel >= 3) {
    const HANDLE from = source != 0 ? shared.ProcessTable[source].portHandle[port] : nullptr;
    DebugPrint("__VESTRAL_Duplicate>> making duplicate handle of %04X, it is %04X\n",
               HandleBits(from), HandleBits(duplicate));
  }
  return duplicate;
}

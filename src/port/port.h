// The serial port layer: opening a port once for the whole system and sharing its handle
// between processes, overlapped I/O with time-outs, line signals and millisecond delays.
#pragma once

#include <cstdint>

#include "exports/exports.h"
#include "shared/shared_state.h"
#include "win32.h"

// A handle of the port valid in the calling process, duplicated from another holder, or 0.
HANDLE GetCOMDuplicate(std::int16_t port);

void MarkTime();
std::int16_t TimeElapsed(std::uint32_t ms);

// The bytes received on the port and not yet read (0 when this process has no handle).
std::uint32_t BytesWaiting(std::int16_t port);

// ---- Shared by the files of this layer -------------------------------------------------------

// Ports index 16-entry tables: a caller's number outside them is refused before any access.
inline bool IsPortNumber(std::int16_t port) { return port >= 0 && port < kPortCount; }

// The calling process's handle slot of the port, looked up afresh on every call.
HANDLE& CallerPortSlot(std::int16_t port);

// The process id that names the calling process's events: the one its row records, or its
// own when it has no row.
DWORD CallerProcessId();

// A handle as the log lines print it (%08X, %04X).
inline unsigned HandleBits(HANDLE handle) {
  return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(handle));
}

// The device time-outs a fresh open sets and every call with its own time-out restores.
void SetDefaultTimeouts(HANDLE port);
void SetTimeouts(HANDLE port, DWORD readMultiplier, DWORD readConstant, DWORD writeMultiplier,
                 DWORD writeConstant);

// The calling process's read and write events of the port (PortEvents): closed, when it has
// any, and made afresh; or closed and cleared.
void CreatePortEvents(std::int16_t port);
void ClosePortEvents(std::int16_t port);

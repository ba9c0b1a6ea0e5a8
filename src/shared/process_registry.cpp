#include "shared/process_registry.h"

#include <atomic>

#include "log/debug_log.h"
#include "port/port.h"
#include "shared/shared_state.h"

namespace {

// Two processes that attach at the same moment must never take the same row: the row is
// claimed by an atomic exchange of its inUse flag, and processCount is raised atomically.
bool ClaimRow(ProcessEntry& row) {
  std::uint8_t expected = 0;
  return std::atomic_ref<std::uint8_t>(row.inUse).compare_exchange_strong(expected, 1);
}

void RaiseProcessCount(std::int16_t index) {
  std::atomic_ref<std::int16_t> count(shared.processCount);
  std::int16_t current = count.load();
  while (index > current && !count.compare_exchange_weak(current, index)) {
  }
}

void LowerProcessCountFrom(std::int16_t index) {
  std::int16_t expected = index;
  std::atomic_ref<std::int16_t>(shared.processCount)
      .compare_exchange_strong(expected, static_cast<std::int16_t>(index - 1));
}

bool HoldsAPort(const ProcessEntry& row) {
  for (const HANDLE handle : row.portHandle) {
    if (handle != nullptr) return true;
  }
  return false;
}

// Whether the process a row names has ended: it does not exist any more, or it has exited. A
// process that exists but may not be opened (another account's) is alive.
bool ProcessEnded(DWORD processId) {
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, processId);
  if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
  const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

// The rows of processes that ended without unloading the library (killed, crashed) and held no
// port are given back before a new process takes one: nothing else ever frees them (a row
// that holds a port is freed when another process fails to duplicate it from there), so every
// such end kept a row until the shared section went, and the table filled. A row that names
// this process's own id belongs to a dead process whose id has been given to this one, whatever
// it holds: it is never this process's to take for its own (FindProcessID would find it
// first, with handles that mean nothing here). A row that another process claims at this very
// moment may still carry the id of its previous, ended owner for the two stores the claim
// takes; given back then, that process goes on without a row, as it would with the table full.
void ReclaimRowsOfEndedProcesses(DWORD pid) {
  for (std::int16_t i = 1; i <= shared.processCount && i < kProcessRows; ++i) {
    ProcessEntry& row = shared.ProcessTable[i];
    const DWORD owner = row.processId;
    if (row.inUse != 1 || owner == 0) continue;
    if (owner != pid && (HoldsAPort(row) || !ProcessEnded(owner))) continue;
    if (logLevel >= 3) {
      DebugPrint("__VESCOMX_SetNewProcessID>> entry %d of ended process %08X given back\n", i,
                 static_cast<unsigned>(owner));
    }
    for (HANDLE& handle : row.portHandle) handle = nullptr;
    std::atomic_ref<std::uint8_t>(row.inUse).store(0);
  }
}

}  // namespace

void SetNewProcessID() {
  const DWORD pid = GetCurrentProcessId();
  ReclaimRowsOfEndedProcesses(pid);
  std::int16_t index = 1;
  for (; index < kProcessRows; ++index) {
    ProcessEntry& row = shared.ProcessTable[index];
    if (row.inUse == 0 && ClaimRow(row)) {
      row.processId = pid;
      for (HANDLE& handle : row.portHandle) handle = nullptr;
      RaiseProcessCount(index);
      break;
    }
  }

  for (PortEventsEntry& events : PortEvents) {
    events.writeOverlapped.hEvent = nullptr;
    events.readOverlapped.hEvent = nullptr;
  }

  if (logLevel >= 4) {
    DebugPrint("__VESCOMX_SetNewProcessID>> new process %08X, index %d\n",
               static_cast<unsigned>(pid), index);
  }
}

void RemoveProcessID() {
  const std::int16_t r = FindProcessID();
  if (logLevel >= 4) {
    DebugPrint("__VESCOMX_RemoveProcessID>> process ID is %08X, entry number %d\n",
               static_cast<unsigned>(GetCurrentProcessId()), r);
  }
  if (r == 0) return;

  bool close[kPortCount] = {};
  for (int port = 0; port < kPortCount; ++port) {
    close[port] = shared.ProcessTable[r].portHandle[port] != nullptr;
  }
  for (std::int16_t i = 1; i <= shared.processCount && i < kProcessRows; ++i) {
    const ProcessEntry& other = shared.ProcessTable[i];
    if (i == r || other.inUse != 1) continue;
    for (int port = 0; port < kPortCount; ++port) {
      if (other.portHandle[port] != nullptr) close[port] = false;
    }
  }
  for (int port = 0; port < kPortCount; ++port) {
    if (close[port]) CloseCOM(port);
  }

  if (logLevel >= 4) DebugPrint("__VESCOMX_RemoveProcessID>> cleanup of process\n");

  ProcessEntry& row = shared.ProcessTable[r];
  row.processId = 0;
  for (HANDLE& handle : row.portHandle) handle = nullptr;
  std::atomic_ref<std::uint8_t>(row.inUse).store(0);
  LowerProcessCountFrom(r);
}

std::int16_t FindProcessID() {
  const DWORD pid = GetCurrentProcessId();
  for (std::int16_t i = 1; i <= shared.processCount && i < kProcessRows; ++i) {
    const ProcessEntry& row = shared.ProcessTable[i];
    if (row.inUse == 1 && row.processId == pid) return i;
  }
  return 0;
}

HANDLE& PortHandleSlot(std::int16_t row, int port) {
  if (row <= 0 || row >= kProcessRows) return unregisteredPortHandle[port];
  return shared.ProcessTable[row].portHandle[port];
}

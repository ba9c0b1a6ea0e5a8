#include "shared/process_registry.h"

#include <atomic>

#include "log/debug_log.h"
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

std::atomic_ref<std::uint64_t> OwnerOf(ProcessEntry& row) {
  return std::atomic_ref<std::uint64_t>(row.owner);
}

// A process's creation time in milliseconds, low 32 bits; 0 when it cannot be told.
std::uint32_t CreatedMs(HANDLE process) {
  FILETIME created = {};
  FILETIME exited = {};
  FILETIME kernel = {};
  FILETIME user = {};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  const std::uint64_t units =
      (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  return static_cast<std::uint32_t>(units / 10000);
}

std::uint64_t OwnerKey(DWORD processId, std::uint32_t createdMs) {
  return (static_cast<std::uint64_t>(processId) << 32) | createdMs;
}

std::uint64_t OwnKey() { return OwnerKey(GetCurrentProcessId(), CreatedMs(GetCurrentProcess())); }

// Whether the process that holds a row has ended. An id alone does not tell: the system gives
// the ids of ended processes to new ones. So the row keeps its holder's creation time beside
// the id, and a process of that id created at another time is a later one: the holder has
// ended. A process that exists but may not be looked at (another account's) is taken as alive,
// and so is one whose creation time cannot be told: a row is never taken from a live process.
bool OwnerEnded(std::uint64_t key, std::uint64_t ownKey) {
  const auto processId = static_cast<DWORD>(key >> 32);
  const auto createdMs = static_cast<std::uint32_t>(key);
  if (processId == static_cast<DWORD>(ownKey >> 32)) return key != ownKey;
  const HANDLE process =
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
  bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  if (!ended && createdMs != 0) {
    const std::uint32_t created = CreatedMs(process);
    ended = created != 0 && created != createdMs;
  }
  CloseHandle(process);
  return ended;
}

void GiveBack(ProcessEntry& row) {
  row.processId = 0;
  for (HANDLE& handle : row.portHandle) handle = nullptr;
  OwnerOf(row).store(0);
  std::atomic_ref<std::uint8_t>(row.inUse).store(0);
}

// Gives a row back when its holder has ended. Several processes may find the same ended
// holder at once: the one that swaps the holder's key out of the row gives it back, and only
// while the row still names that holder, so that a row another process has taken since (even
// one that the system gave the same id) stays its own.
bool GiveBackIfEnded(ProcessEntry& row, std::uint64_t ownKey) {
  if (std::atomic_ref<std::uint8_t>(row.inUse).load() != 1) return false;
  std::uint64_t key = OwnerOf(row).load();
  if (key == 0 || key == ownKey || !OwnerEnded(key, ownKey)) return false;
  if (!OwnerOf(row).compare_exchange_strong(key, 0)) return false;
  row.processId = 0;
  for (HANDLE& handle : row.portHandle) handle = nullptr;
  std::atomic_ref<std::uint8_t>(row.inUse).store(0);
  return true;
}

// The rows of processes that ended without unloading the library (killed, crashed) are given
// back before a new process takes one, whatever ports they held: their handles ended with
// them. Nothing else frees the row of an ended process that no other process tries to
// duplicate a port from, so without this the table fills.
void GiveBackRowsOfEndedProcesses(std::uint64_t ownKey) {
  for (std::int16_t i = 1; i <= shared.processCount && i < kProcessRows; ++i) {
    const DWORD holder = shared.ProcessTable[i].processId;
    if (!GiveBackIfEnded(shared.ProcessTable[i], ownKey)) continue;
    if (logLevel >= 3) {
      DebugPrint("__VESCOMX_SetNewProcessID>> entry %d of ended process %08X given back\n", i,
                 static_cast<unsigned>(holder));
    }
  }
}

}  // namespace

void SetNewProcessID() {
  const DWORD pid = GetCurrentProcessId();
  const std::uint64_t ownKey = OwnKey();
  GiveBackRowsOfEndedProcesses(ownKey);
  std::int16_t index = 1;
  for (; index < kProcessRows; ++index) {
    ProcessEntry& row = shared.ProcessTable[index];
    if (row.inUse == 0 && ClaimRow(row)) {
      row.processId = pid;
      for (HANDLE& handle : row.portHandle) handle = nullptr;
      OwnerOf(row).store(ownKey);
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

void RemoveProcessID(void (*closePort)(int port)) {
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
    if (close[port]) closePort(port);
  }

  if (logLevel >= 4) DebugPrint("__VESCOMX_RemoveProcessID>> cleanup of process\n");

  GiveBack(shared.ProcessTable[r]);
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

bool GiveBackRowIfEnded(std::int16_t row) {
  if (row <= 0 || row >= kProcessRows) return false;
  return GiveBackIfEnded(shared.ProcessTable[row], OwnKey());
}

void GiveBackRow(std::int16_t row) {
  if (row > 0 && row < kProcessRows) GiveBack(shared.ProcessTable[row]);
}

HANDLE& PortHandleSlot(std::int16_t row, int port) {
  if (row <= 0 || row >= kProcessRows) return unregisteredPortHandle[port];
  return shared.ProcessTable[row].portHandle[port];
}

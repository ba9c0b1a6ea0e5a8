// Where the layer finds the calling process's handle of a port, and the device time-outs.
#include "port/port.h"
#include "shared/process_registry.h"
#include "shared/shared_state.h"

// Returns a reference, so that OpenCOM and CloseCOM can set or clear the stored handle by
// assigning to the result.
HANDLE& CallerPortSlot(std::int16_t port) { return PortHandleSlot(FindProcessID(), port); }

DWORD CallerProcessId() {
  const std::int16_t row = FindProcessID();
  return row == 0 ? GetCurrentProcessId() : shared.ProcessTable[row].processId;
}

void SetTimeouts(HANDLE port, DWORD readMultiplier, DWORD readConstant, DWORD writeMultiplier,
                 DWORD writeConstant) {
  COMMTIMEOUTS timeouts = {};
  timeouts.ReadIntervalTimeout = 0;
  timeouts.ReadTotalTimeoutMultiplier = readMultiplier;
  timeouts.ReadTotalTimeoutConstant = readConstant;
  timeouts.WriteTotalTimeoutMultiplier = writeMultiplier;
  timeouts.WriteTotalTimeoutConstant = writeConstant;
  SetCommTimeouts(port, &timeouts);
}

// Each transfer gets 40 ms a byte plus 40: 10 bytes may take 440 ms, inside the 445 ms that
// WaitLimit allows when no time-out is given.
void SetDefaultTimeouts(HANDLE port) { SetTimeouts(port, 40, 40, 40, 40); }

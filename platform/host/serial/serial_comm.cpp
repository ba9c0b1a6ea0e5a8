// The device-state calls of a serial handle: line format and modem lines (DCB), time-outs,
// event mask, queue sizes, purge, errors and queue status, break, modem status. The state is
// the device's, shared by every holder of the open device.
#include <memory>

#include "host/serial/serial_device.h"
#include "host/serial/sim/sim_device_protocol.h"

namespace {

// On null the last error is already set, so callers just return FALSE. Otherwise the shared
// pointer keeps the object alive until the caller is done with its record and driver.
std::shared_ptr<host::SerialObject> Serial(HANDLE file) {
  std::shared_ptr<host::SerialObject> device =
      host::FindHandleOf<host::SerialObject>(file, host::ObjectKind::Serial);
  if (!device) SetLastError(ERROR_INVALID_HANDLE);
  return device;
}

BOOL Refuse(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Checks each field's range alone: Parity 0 to 4, StopBits 0 to 2. A line that passes can still be
// refused by the driver's ApplyLine.
bool ValidLine(const DCB& dcb) {
  return dcb.BaudRate != 0 && dcb.ByteSize >= 5 && dcb.ByteSize <= 8 && dcb.Parity <= 4 &&
         dcb.StopBits <= TWOSTOPBITS;
}

BOOL ChangeBreak(HANDLE file, bool on) {
  std::shared_ptr<host::SerialObject> device = Serial(file);
  if (!device) return FALSE;
  host::SerialRecordLock lock(device->record());
  // A break already in the wanted state is a success and does not reach the driver. The flag is
  // the shared record's, so a break set by another holder counts too.
  if ((device->record()->breakOn != 0) == on) return TRUE;
  if (!device->driver().SetBreak(on)) return FALSE;
  // Recorded only once the driver has succeeded; otherwise the test above would take a failed
  // change as done, and a retry would do nothing.
  device->record()->breakOn = on ? 1 : 0;
  return TRUE;
}

}  // namespace

BOOL GetCommState(HANDLE file, LPDCB dcb) {
  if (dcb == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
  std::shared_ptr<host::SerialObject> device = Serial(file);
  if (!device) return FALSE;
  host::SerialRecordLock lock(device->record());
  *dcb = device->record()->dcb;
  // SetCommState stores the caller's DCB whole, with whatever length it carried, so the length is
  // filled in afresh here.
  dcb->DCBlength = sizeof(DCB);
  return TRUE;
}

BOOL SetCommState(HANDLE file, LPDCB dcb) {
  if (dcb == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
  std::shared_ptr<host::SerialObject> device = Serial(file);
  if (!device) return FALSE;
  // One copy is checked, applied and stored, so that the three agree even if the caller's
  // structure changes meanwhile.
  const DCB next = *dcb;
  if (!ValidLine(next)) return Refuse(ERROR_INVALID_PARAMETER);
  host::SerialRecordLock lock(device->record());
  // ApplyLine expects the record to hold the state before, so the new DCB is stored afterwards. On
  // failure the record keeps the old line, and the last error is the one ApplyLine set.
  if (!device->driver().ApplyLine(next)) return FALSE;
  device->record()->dcb = next;
  return TRUE;
}

BOOL GetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts) {
  if (timeouts == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
  std::shared_ptr<host::SerialObject> device = Serial(file);
  if (!device) return FALSE;
  host::SerialRecordLock lock(device->record());
  *timeouts = device->record()->timeouts;
  return TRUE;
}

BOOL SetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts) {
  if (timeouts == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
  std::shared_ptr<host::SerialObject> device = Serial(file);
  if (!device) return FALSE;
  host::SerialRecordLock lock(device->record());
  device->record()->timeouts = *timeouts;
  return TRUE;
}

BOOL SetCommMask(HANDLE file, DWORD eventMask) {
  std::shared_ptr<host::SerialObject> device = Serial(file);
  if (!device) return FALSE;
  host::SerialRecordLock lock(device->record());
  device->record()->eventMask = eventMask;
  return TRUE;
}

BOOL SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) {
  std::shared_ptr<host::SerialObject> device = Serial(file);
  if (!device) return FALSE;
  host::SerialRecordLock lock(device->record());
  // The sizes are only noted, whatever their values: the record's own input queue keeps its fixed
  // kSerialInputCapacity.
  device->record()->inQueueSize = inQueue;
  device->record()->outQueueSize = outQueue;
  return TRUE;
}

BOOL PurgeComm(HANDLE file, DWORD flags) {
  std::shared_ptr<host::SerialObject> device = Serial(file);
  if (!device) return FALSE;
  // The four PURGE_ flags fill the low four bits; any other bit refuses the call before anything
  // is aborted or cleared.
  if ((flags & ~static_cast<DWORD>(0x0F)) != 0) return Refuse(ERROR_INVALID_PARAMETER);
  const bool abortReads = (flags & PURGE_RXABORT) != 0;
  const bool abortWrites = (flags & PURGE_TXABORT) != 0;
  {
    // This lock ends with the block, before the wait below: a transfer needs the lock to read the
    // abort counters, so waiting with it held could keep the transfer from ending.
    host::SerialRecordLock lock(device->record());
    // Counters, so that the transfers of every process holding the device see the abort.
    if (abortReads) ++device->record()->readAborts;
    if (abortWrites) ++device->record()->writeAborts;
  }
  // This process's transfers are waited for, so that none of them touches a caller's buffer
  // once the purge has returned.
  if (abortReads || abortWrites) host::AbortDeviceTransfers(device->key(), abortReads, abortWrites);
  // Locked again for the clearing, which comes after the aborts. Other holders may have changed
  // the record in between, so nothing read under the first lock is relied on here.
  host::SerialRecordLock lock(device->record());
  if ((flags & PURGE_RXCLEAR) != 0) {
    // What has reached the port so far is part of the queue being emptied.
    device->driver().Pump();
    device->driver().ClearInput();
  }
  if ((flags & PURGE_TXCLEAR) != 0) device->driver().ClearOutput();
  return TRUE;
}

BOOL ClearCommError(HANDLE file, LPDWORD errors, LPCOMSTAT status) {
  std::shared_ptr<host::SerialObject> device = Serial(file);
  if (!device) return FALSE;
  host::SerialRecordLock lock(device->record());
  host::SerialDriver& driver = device->driver();
  // Pumping first lets the count and the modem lines below include what has already reached the
  // port.
  driver.Pump();
  if (errors != nullptr) *errors = device->record()->errors;
  // Reading resets the errors, even when the caller passed no pointer for them. They belong to the
  // device, so a call by one holder clears them for all.
  device->record()->errors = 0;
  if (status != nullptr) {
    *status = {};
    status->cbInQue = static_cast<DWORD>(driver.InputWaiting());
    // The hold is worked out at each call: DSR flow control is on in the DCB and DSR is low. Apart
    // from this flag and cbInQue, the status stays zero.
    if (device->record()->dcb.fOutxDsrFlow != 0 &&
        (driver.ModemLines() & sim_device::kModemDsr) == 0) {
      status->fDsrHold = 1;
    }
  }
  return TRUE;
}

BOOL SetCommBreak(HANDLE file) { return ChangeBreak(file, true); }
BOOL ClearCommBreak(HANDLE file) { return ChangeBreak(file, false); }

BOOL GetCommModemStatus(HANDLE file, LPDWORD modemStatus) {
  if (modemStatus == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
  std::shared_ptr<host::SerialObject> device = Serial(file);
  if (!device) return FALSE;
  host::SerialRecordLock lock(device->record());
  // Modem line changes may arrive in the device's stream, so it is parsed before the lines are
  // read.
  device->driver().Pump();
  // The driver's bits are translated one by one, as they are not the MS_ values by contract. With
  // DSR and CTS raised the result is MS_DSR_ON | MS_CTS_ON; with no line raised it is 0, and the
  // call still succeeds.
  const std::uint8_t lines = device->driver().ModemLines();
  DWORD status = 0;
  if ((lines & sim_device::kModemCts) != 0) status |= MS_CTS_ON;
  if ((lines & sim_device::kModemDsr) != 0) status |= MS_DSR_ON;
  if ((lines & sim_device::kModemRing) != 0) status |= MS_RING_ON;
  if ((lines & sim_device::kModemRlsd) != 0) status |= MS_RLSD_ON;
  *modemStatus = status;
  return TRUE;
}

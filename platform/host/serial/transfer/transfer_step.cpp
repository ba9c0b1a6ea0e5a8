// The steps of a transfer: what a read or a write can do now with its device.
#include <cstdint>

#include "host/serial/sim/sim_device_protocol.h"
#include "host/serial/transfer/transfer_record.h"
#include "host/time/clock.h"

namespace host::transfer {

std::uint32_t AbortCounter(const SerialDeviceRecord* record, bool reading) {
  return reading ? record->readAborts : record->writeAborts;
}

// True when an abort ended it: this process's (purge, close) or another holder's purge.
bool Aborted(Transfer& transfer) {
  if (transfer.abortLocal.load()) return true;
  SerialRecordLock lock(transfer.device->record());
  return AbortCounter(transfer.device->record(), transfer.reading) != transfer.abortsAtStart;
}

// What a read can do now: the status that ended it, or kStatusPending while it waits.
// `askDevice`: false to take only what is queued already.
ULONG_PTR StepRead(Transfer& transfer, bool askDevice) {
  SerialDriver& driver = transfer.device->driver();
  SerialDeviceRecord* record = transfer.device->record();
  std::size_t took = 0;
  bool aborted = transfer.abortLocal.load();
  bool failed = false;
  {
    SerialRecordLock lock(record);
    aborted = aborted || AbortCounter(record, true) != transfer.abortsAtStart;
    if (!aborted && (askDevice || driver.TakesFromRecord())) {
      if (askDevice) driver.Pump();
      took =
          driver.TakeInput(transfer.data.data() + transfer.done, transfer.length - transfer.done);
    }
    transfer.pollDevice = driver.CanPollInput() && !transfer.hungUp;
    failed = driver.Failed();
  }
  if (aborted) return kStatusCancelled;
  transfer.done += static_cast<DWORD>(took);
  const std::int64_t now = NowMs();
  if (took > 0) transfer.lastByte = now;
  if (transfer.done == transfer.length) return kStatusSuccess;
  // Nothing more can come: the read fails now rather than at its time-out.
  if (failed) return kStatusFailed;
  if (transfer.returnAtOnce) return kStatusSuccess;
  if (transfer.deadline >= 0 && now >= transfer.deadline) return kStatusSuccess;
  if (transfer.intervalMs != 0 && transfer.lastByte >= 0 &&
      now - transfer.lastByte >= static_cast<std::int64_t>(transfer.intervalMs)) {
    return kStatusSuccess;
  }
  return kStatusPending;
}

// What a write can do now: it transmits while the device takes bytes.
ULONG_PTR StepWrite(Transfer& transfer) {
  SerialDriver& driver = transfer.device->driver();
  SerialDeviceRecord* record = transfer.device->record();
  for (;;) {
    long sent = 0;
    bool aborted = transfer.abortLocal.load();
    bool heldByDsr = false;
    {
      SerialRecordLock lock(record);
      aborted = aborted || AbortCounter(record, false) != transfer.abortsAtStart;
      if (!aborted && transfer.done < transfer.length) {
        // Under DSR flow control nothing goes out while the device holds DSR low.
        if (record->dcb.fOutxDsrFlow != 0) {
          driver.Pump();
          heldByDsr = (driver.ModemLines() & sim_device::kModemDsr) == 0;
        }
        if (!heldByDsr) {
          sent = driver.Transmit(transfer.data.data() + transfer.done,
                                 transfer.length - transfer.done);
        }
      }
      transfer.pollDevice = !heldByDsr && driver.CanPollOutput();
    }
    if (aborted) return kStatusCancelled;
    if (sent < 0) {
      SetLastError(ERROR_GEN_FAILURE);
      return kStatusFailed;
    }
    transfer.done += static_cast<DWORD>(sent);
    if (transfer.done == transfer.length) {
      NoteWriteEnd(transfer);
      return kStatusSuccess;
    }
    // The write time-out ends it with what has gone out: a completed transfer of fewer bytes.
    if (transfer.deadline >= 0 && NowMs() >= transfer.deadline) return kStatusSuccess;
    if (sent == 0) return kStatusPending;
  }
}

ULONG_PTR Step(Transfer& transfer, bool askDevice) {
  return transfer.reading ? StepRead(transfer, askDevice) : StepWrite(transfer);
}

}  // namespace host::transfer

// ReadFile, WriteFile and GetOverlappedResult on serial handles. With an OVERLAPPED a transfer
// is pending at once (ERROR_IO_PENDING): what it can do at once it does before the call
// returns (a write the device takes whole, a read whose bytes have come), and the rest is
// carried out by a thread of the host layer, as the device would, which then completes the
// record and sets its event. COMMTIMEOUTS bound it as on Windows. A transfer works on buffers
// of its own: the caller's buffer and OVERLAPPED are written once, at completion, under the
// completion lock, and never after that. What carries a transfer out lives in transfer/: its
// record (transfer_record.h), its steps, waits, wake descriptors, read plan, run and threads.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "host/serial/serial_device.h"
#include "host/serial/transfer/transfer_record.h"
#include "host/sync/events.h"
#include "host/time/clock.h"

namespace host {
namespace transfer {
namespace {

// The test knob VESTRAL_HOST_SERIAL_COMPLETION_DELAY_MS (see win32_host.h).
std::int64_t CompletionDelayMs() {
  const char* text = std::getenv("VESTRAL_HOST_SERIAL_COMPLETION_DELAY_MS");
  if (text == nullptr) return 0;
  const long value = std::strtol(text, nullptr, 10);
  return value > 0 ? value : 0;
}

void SetTimeouts(Transfer& transfer, const COMMTIMEOUTS& timeouts) {
  std::uint64_t total = 0;
  if (transfer.reading) {
    const DWORD interval = timeouts.ReadIntervalTimeout;
    const DWORD multiplier = timeouts.ReadTotalTimeoutMultiplier;
    const DWORD constant = timeouts.ReadTotalTimeoutConstant;
    if (interval == MAXDWORD && multiplier == 0 && constant == 0) {
      transfer.returnAtOnce = true;
      return;
    }
    if (interval == MAXDWORD && multiplier == MAXDWORD && constant != 0 && constant != MAXDWORD) {
      // Ends at the first byte, or at the constant when none comes.
      transfer.intervalMs = 1;
      total = constant;
    } else {
      transfer.intervalMs = interval == MAXDWORD ? 0 : interval;
      total = static_cast<std::uint64_t>(multiplier) * transfer.length + constant;
    }
  } else {
    total = static_cast<std::uint64_t>(timeouts.WriteTotalTimeoutMultiplier) * transfer.length +
            timeouts.WriteTotalTimeoutConstant;
  }
  // Beyond a year is as good as none, and keeps the sum in range.
  constexpr std::uint64_t kLongestMs = 366ull * 24 * 3600 * 1000;
  if (total != 0)
    transfer.deadline = NowMs() + static_cast<std::int64_t>(std::min(total, kLongestMs));
}

BOOL StartTransfer(bool reading, HANDLE file, BYTE* readBuffer, const BYTE* writeData, DWORD length,
                   LPDWORD transferred, LPOVERLAPPED overlapped) {
  std::shared_ptr<SerialObject> device = FindHandleOf<SerialObject>(file, ObjectKind::Serial);
  if (!device) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (length > 0 && (reading ? readBuffer == nullptr : writeData == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (overlapped == nullptr && transferred == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  WatchForForks();
  auto transfer = std::make_shared<Transfer>();
  transfer->device = device;
  transfer->reading = reading;
  transfer->length = length;
  transfer->overlapped = overlapped;
  // The knob's late completion is a thread's to make: virtual time has no threads for it.
  transfer->completionDelayMs = VirtualClockOn() ? 0 : CompletionDelayMs();
  try {
    if (reading) {
      transfer->callerBuffer = readBuffer;
      transfer->data.resize(length);
    } else if (length > 0) {
      transfer->data.assign(writeData, writeData + length);
    }
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  COMMTIMEOUTS timeouts = {};
  {
    SerialRecordLock lock(device->record());
    timeouts = device->record()->timeouts;
    transfer->abortsAtStart = AbortCounter(device->record(), reading);
  }
  SetTimeouts(*transfer, timeouts);

  if (overlapped == nullptr) {
    if (!GiveWakeFd(*transfer)) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    {
      // Listed, so that a purge or close from another thread ends it too.
      std::lock_guard<std::mutex> guard(CompletionLock());
      Pending().push_back(transfer);
    }
    Run(transfer);
    *transferred = transfer->done;
    if (transfer->status == kStatusSuccess) return TRUE;
    SetLastError(transfer->status == kStatusCancelled ? ERROR_OPERATION_ABORTED
                                                      : ERROR_GEN_FAILURE);
    return FALSE;
  }

  if (overlapped->hEvent != nullptr) {
    transfer->event = FindEvent(overlapped->hEvent);
    if (!transfer->event) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // The event tells of this transfer from now on, as Windows resets it when a transfer starts.
    transfer->event->Reset();
  }
  if (transferred != nullptr) *transferred = 0;
  overlapped->InternalHigh = 0;
  std::atomic_ref<ULONG_PTR>(overlapped->Internal).store(kStatusPending, std::memory_order_release);
  {
    std::lock_guard<std::mutex> guard(CompletionLock());
    Pending().push_back(transfer);
  }
  // What the device allows at once is done here, without a thread: a write that it takes
  // whole, a read whose bytes are there. The knob's late completion is the thread's to make.
  // A read whose answers are not due yet, and whose waiter will look for them when they are,
  // takes only what is queued: the device has not had the time to send them.
  if (transfer->completionDelayMs == 0) {
    const bool answersAhead =
        transfer->event && !transfer->returnAtOnce && PlannedLookAhead(*transfer);
    const ULONG_PTR status = Step(*transfer, !answersAhead);
    if (status != kStatusPending) {
      Finish(transfer, status);
      SetLastError(ERROR_IO_PENDING);
      return FALSE;
    }
  }
  if (VirtualClockOn()) {
    // No thread in virtual time: whoever waits for the transfer carries it on (a wait for its
    // event, GetOverlappedResult, an abort), as the time it would take passes at once.
    if (transfer->event) transfer->event->SetWork(transfer);
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }
  transfer->threadHasIt = true;
  // A waiter for a manual-reset event carries it on (the knob's late completion excepted; a
  // wait for an automatic one does not); without one, a thread takes it on now.
  const bool waited = transfer->event != nullptr && transfer->event->manualReset() &&
                      transfer->completionDelayMs == 0;
  if (!GiveWakeFd(*transfer) || !StartThread(transfer, !waited)) {
    Complete(transfer, kStatusFailed);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  // A wait for the event carries the transfer on, so that its end wakes the waiter at once.
  if (transfer->event) transfer->event->SetWork(transfer);
  SetLastError(ERROR_IO_PENDING);
  return FALSE;
}

// Aborts the pending transfers that match and waits until each has completed.
template <class Matches>
void AbortAndWait(Matches matches) {
  std::unique_lock<std::mutex> guard(CompletionLock());
  std::vector<std::shared_ptr<Transfer>> aborted;
  for (const std::shared_ptr<Transfer>& transfer : Pending()) {
    if (!matches(*transfer)) continue;
    transfer->abortLocal.store(true);
    transfer->Wake();
    aborted.push_back(transfer);
  }
  if (!aborted.empty()) HurryThreads();
  if (VirtualClockOn()) {
    // Nobody else carries them on: each ends here, on its abort.
    guard.unlock();
    for (const std::shared_ptr<Transfer>& transfer : aborted) transfer->CarryOn(-1, nullptr);
    guard.lock();
  }
  Completed().wait(guard, [&] {
    return std::all_of(
        aborted.begin(), aborted.end(),
        [](const std::shared_ptr<Transfer>& transfer) { return transfer->finished.load(); });
  });
}

// At unload (or exit) every transfer still pending is aborted and the threads are joined.
__attribute__((destructor)) void EndTransfersAtUnload() {
  AbortAndWait([](const Transfer&) { return true; });
  EndThreads();
  CloseSpareWakeFds();
}

// GetOverlappedResult in virtual time: a transfer that is waited for, or whose time-out has
// passed, is carried on to its end here. False when it is not waited for and still has time.
bool CarryOnInVirtualTime(OVERLAPPED* overlapped, bool wait) {
  std::shared_ptr<Transfer> transfer;
  {
    std::lock_guard<std::mutex> guard(CompletionLock());
    for (const std::shared_ptr<Transfer>& pending : Pending()) {
      if (pending->overlapped == overlapped) transfer = pending;
    }
  }
  if (!transfer) return true;
  if (!wait && (transfer->deadline < 0 || NowMs() < transfer->deadline)) return false;
  transfer->CarryOn(-1, nullptr);
  return true;
}

BOOL OverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait) {
  if (overlapped == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!FindHandleOf<SerialObject>(file, ObjectKind::Serial)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::atomic_ref<ULONG_PTR> internal(overlapped->Internal);
  if (VirtualClockOn() && internal.load(std::memory_order_acquire) == kStatusPending) {
    if (!CarryOnInVirtualTime(overlapped, wait != FALSE)) {
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
  }
  if (internal.load(std::memory_order_acquire) == kStatusPending) {
    std::unique_lock<std::mutex> guard(CompletionLock());
    const auto ours = [overlapped](const std::shared_ptr<Transfer>& transfer) {
      return transfer->overlapped == overlapped;
    };
    if (!wait) {
      // A device ends a transfer at its total time-out exactly; a thread on a busy machine
      // may wake a little later. Past its deadline the transfer is over, as on Windows, so it
      // is waited for (the completion-delay knob excepted, which makes it overrun on purpose).
      const auto found = std::find_if(Pending().begin(), Pending().end(), ours);
      if (found == Pending().end() || (*found)->completionDelayMs > 0 || (*found)->deadline < 0 ||
          NowMs() < (*found)->deadline) {
        guard.unlock();
        if (internal.load(std::memory_order_acquire) == kStatusPending) {
          // Asked after rather than waited for: a thread carries it on from now.
          HurryThreads();
          SetLastError(ERROR_IO_INCOMPLETE);
          return FALSE;
        }
      } else {
        (*found)->Wake();
        HurryThreads();
      }
    }
    if (guard.owns_lock()) {
      if (wait) HurryThreads();
      Completed().wait(guard,
                       [&] { return std::none_of(Pending().begin(), Pending().end(), ours); });
    }
    // A record that no transfer of this process ever had pending waits for nothing.
    if (internal.load(std::memory_order_acquire) == kStatusPending) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  const ULONG_PTR status = internal.load(std::memory_order_acquire);
  if (bytesTransferred != nullptr) *bytesTransferred = static_cast<DWORD>(overlapped->InternalHigh);
  if (status == kStatusSuccess) return TRUE;
  SetLastError(status == kStatusCancelled ? ERROR_OPERATION_ABORTED : ERROR_GEN_FAILURE);
  return FALSE;
}

}  // namespace
}  // namespace transfer

void AbortTransfersOf(const SerialObject* device) {
  transfer::AbortAndWait(
      [device](const transfer::Transfer& transfer) { return transfer.device.get() == device; });
}

void AbortDeviceTransfers(const SerialDeviceKey& key, bool reads, bool writes) {
  transfer::AbortAndWait([&](const transfer::Transfer& transfer) {
    return transfer.device->key() == key && (transfer.reading ? reads : writes);
  });
}

}  // namespace host

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED overlapped) {
  return host::transfer::StartTransfer(true, file, static_cast<BYTE*>(buffer), nullptr, bytesToRead,
                                       bytesRead, overlapped);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped) {
  return host::transfer::StartTransfer(false, file, nullptr, static_cast<const BYTE*>(buffer),
                                       bytesToWrite, bytesWritten, overlapped);
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred,
                         BOOL wait) {
  return host::transfer::OverlappedResult(file, overlapped, bytesTransferred, wait);
}

// Port I/O: one overlapped write of an assembled string, one overlapped read of its answers,
// each bounded by a time-out derived from the byte count; and the flush before an exchange.
#include "log/debug_log.h"
#include "port/port.h"
#include "shared/shared_state.h"

namespace {

// The device ends a transfer by its own total time-out (multiplier x length + constant); the
// wait on the event allows 5 ms more.
DWORD WaitLimit(std::int16_t timeout, std::int16_t length) {
  if (timeout > 0) return static_cast<DWORD>(length + timeout + 5);
  return static_cast<DWORD>(length * 40 + 45);
}

void DumpBytes(const unsigned char* bytes, int count) {
  for (int i = 0; i < count; ++i) DebugPrint("%02X ", bytes[i]);
  DebugPrint("\n");
}

// Waits for a pending transfer within the limit. If it is still pending then, it is aborted
// and waited for to its end, so that the device no longer writes into the caller's buffer
// or the record once the call returns; it counts as failed.
BOOL FinishTransfer(HANDLE device, OVERLAPPED& record, DWORD limit, DWORD abortFlag,
                    DWORD& transferred) {
  WaitForSingleObject(record.hEvent, limit);
  if (GetOverlappedResult(device, &record, &transferred, FALSE)) return TRUE;
  if (GetLastError() == ERROR_IO_INCOMPLETE) {
    PurgeComm(device, abortFlag);
    GetOverlappedResult(device, &record, &transferred, TRUE);
  }
  return FALSE;
}

// A fresh record for each transfer; only its event stays.
void ClearRecord(OVERLAPPED& record) {
  const HANDLE event = record.hEvent;
  record = OVERLAPPED{};
  record.hEvent = event;
}

}  // namespace

VESTRAL_RESULT VESTRAL_CALL WriteCOM(int32_t portArgument, int32_t timeoutArgument,
                                     int32_t lengthArgument, unsigned char* data) {
  const auto port = static_cast<std::int16_t>(portArgument);
  const auto timeout = static_cast<std::int16_t>(timeoutArgument);
  const auto length = static_cast<std::int16_t>(lengthArgument);
  if (!IsPortNumber(port) || length < 0 || (data == nullptr && length > 0)) return 0;

  DWORD written = 0;
  if (logLevel >= 4) {
    DebugPrint("__VESCOMX_%d_WriteCOM>> length %d, timeout %d\n  send:    ", port, length,
               timeout);
    DumpBytes(data, length);
  }
  const HANDLE device = CallerPortSlot(port);
  if (timeout > 0) SetTimeouts(device, 40, 40, 1, static_cast<DWORD>(timeout));
  const DWORD limit = WaitLimit(timeout, length);

  OVERLAPPED& record = PortEvents[port].writeOverlapped;
  ClearRecord(record);
  ResetEvent(record.hEvent);
  unsigned char none = 0;
  BOOL ok = WriteFile(device, data != nullptr ? data : &none, static_cast<DWORD>(length),
                      &written, &record);
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    ok = FinishTransfer(device, record, limit, PURGE_TXABORT, written);
  }
  if (timeout > 0) SetDefaultTimeouts(device);

  if (logLevel >= 4) {
    DebugPrint("__VESCOMX_%d_WriteCOM>> stat %d, written %d\n", port, ok,
               static_cast<int>(written));
  }
  return ok && written == static_cast<DWORD>(length) ? 1 : 0;
}

VESTRAL_RESULT VESTRAL_CALL ReadCOM(int32_t portArgument, int32_t timeoutArgument,
                                    int32_t lengthArgument, unsigned char* buffer,
                                    uint32_t* waiting) {
  const auto port = static_cast<std::int16_t>(portArgument);
  const auto timeout = static_cast<std::int16_t>(timeoutArgument);
  const auto length = static_cast<std::int16_t>(lengthArgument);
  if (!IsPortNumber(port) || length < 0 || (buffer == nullptr && length > 0)) return 0;

  DWORD read = 0;
  if (logLevel >= 4) {
    DebugPrint("__VESCOMX_%d_ReadCOM>> length %d, timeout %d\n", port, length, timeout);
  }
  const HANDLE device = CallerPortSlot(port);
  if (timeout > 0) SetTimeouts(device, 1, static_cast<DWORD>(timeout), 40, 40);
  const DWORD limit = WaitLimit(timeout, length);

  OVERLAPPED& record = PortEvents[port].readOverlapped;
  ClearRecord(record);
  ResetEvent(record.hEvent);
  unsigned char none = 0;
  BOOL ok = ReadFile(device, buffer != nullptr ? buffer : &none, static_cast<DWORD>(length),
                     &read, &record);
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    ok = FinishTransfer(device, record, limit, PURGE_RXABORT, read);
  }
  if (timeout > 0) SetDefaultTimeouts(device);
  // Never trust a count beyond what the caller's buffer holds.
  if (read > static_cast<DWORD>(length)) read = static_cast<DWORD>(length);

  if (logLevel >= 4) {
    DebugPrint("__VESCOMX_%d_ReadCOM>> read length %d\n  data:    ", port,
               static_cast<int>(read));
    DumpBytes(buffer, static_cast<int>(read));
  }
  if (!ok) return 0;

  DWORD errors = 0;
  COMSTAT status = {};
  ClearCommError(device, &errors, &status);
  if (waiting != nullptr) *waiting = status.cbInQue;
  if (logLevel >= 4 && status.cbInQue > 0) {
    DebugPrint("__VESCOMX_%d_ReadCOM>> found %d bytes extra\n", port,
               static_cast<int>(status.cbInQue));
  }
  return static_cast<std::int16_t>(read);
}

std::uint32_t BytesWaiting(std::int16_t port) {
  if (!IsPortNumber(port)) return 0;
  DWORD errors = 0;
  COMSTAT status = {};
  if (!ClearCommError(CallerPortSlot(port), &errors, &status)) return 0;
  return status.cbInQue;
}

VESTRAL_RESULT VESTRAL_CALL FlushCOM(int32_t portArgument) {
  const auto port = static_cast<std::int16_t>(portArgument);
  if (!IsPortNumber(port)) return 0;
  const BOOL result = PurgeComm(CallerPortSlot(port),
                                PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
  if (logLevel >= 4) {
    DebugPrint("__VESCOMX_%d_FlushCOM>> result %d, lasterror %d\n", port, result,
               static_cast<int>(GetLastError()));
  }
  return static_cast<std::int16_t>(result);
}

// Opening, setting up and closing a port. The first process that needs a port opens the
// device itself; later ones share a holder's handle through a duplicate.
#include <cstdio>

#include "log/debug_log.h"
#include "port/port.h"
#include "shared/process_registry.h"
#include "shared/shared_state.h"

namespace {

// The line is 8 data bits, no parity, one stop bit, no flow control of any kind; DTR and RTS
// control belong to the line-signal operations and are left as they are.
void ApplyLineFormat(DCB& dcb, std::int32_t baud) {
  dcb.BaudRate = static_cast<DWORD>(baud);
  dcb.fBinary = 1;
  dcb.fParity = 0;
  dcb.fOutxCtsFlow = 0;
  dcb.fOutxDsrFlow = 0;
  dcb.fDsrSensitivity = 0;
  dcb.fTXContinueOnXoff = 1;
  dcb.fOutX = 0;
  dcb.fInX = 0;
  dcb.fErrorChar = 0;
  dcb.fNull = 0;
  dcb.fAbortOnError = 0;
  dcb.XonLim = 0;
  dcb.XoffLim = 0;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  // SetCommState refuses a DCB whose XonChar equals its XoffChar, so the two differ even with flow
  // control off.
  dcb.XonChar = 0;
  dcb.XoffChar = 1;
  dcb.ErrorChar = 0;
  dcb.EofChar = 0;
  dcb.EvtChar = 0;
}

std::int16_t OpenDevice(std::int16_t port, std::int32_t baud, HANDLE& slot) {
  char name[16];
  std::snprintf(name, sizeof name, "COM%d", port);
  if (logLevel >= 5) {
    DebugPrint("__VESCOMX_%d_OpenCOM>> port has not yet been opened %s\n", port, name);
  }
  const HANDLE device = CreateFileA(name, GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    slot = nullptr;
    return 0;
  }
  slot = device;
  CreatePortEvents(port);
  SetCommMask(device, EV_RXCHAR | EV_TXEMPTY | EV_BREAK | EV_ERR);
  SetupComm(device, 2048, 2048);
  PurgeComm(device, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
  SetDefaultTimeouts(device);
  if (logLevel >= 4) DebugPrint("__VESCOMX_%d_OpenCOM>> open COM port\n", port);

  const auto result = static_cast<std::int16_t>(SetupCOM(port, baud));
  if (result != 0) return result;

  if (logLevel >= 4) DebugPrint("__VESCOMX_%d_OpenCOM>> could not setup COM port\n", port);
  CloseHandle(device);
  slot = nullptr;
  ClosePortEvents(port);
  return 0;
}

}  // namespace

VESTRAL_RESULT VESTRAL_CALL OpenCOM(int32_t portArgument, int32_t baud) {
  const auto port = static_cast<std::int16_t>(portArgument);
  if (!IsPortNumber(port)) return 0;
  if (logLevel >= 4) DebugPrint("__VESCOMX_%d_OpenCOM>> baud %d\n", port, baud);

  if (CallerPortSlot(port) != nullptr) return 1;

  const HANDLE duplicate = GetCOMDuplicate(port);
  HANDLE& slot = CallerPortSlot(port);
  slot = duplicate;
  if (duplicate == nullptr) return OpenDevice(port, baud, slot);

  // Shared from another process: the device keeps the line the opening process set.
  if (logLevel >= 4) {
    DebugPrint("@@VESCOMX_%d_OpenCOM>> creating event handles for process %08X, owRead.hEvent %d\n",
               port, static_cast<unsigned>(CallerProcessId()),
               static_cast<int>(HandleBits(PortEvents[port].readOverlapped.hEvent)));
  }
  if (PortEvents[port].readOverlapped.hEvent == nullptr) CreatePortEvents(port);
  return 1;
}

VESTRAL_RESULT VESTRAL_CALL SetupCOM(int32_t portArgument, int32_t baud) {
  const auto port = static_cast<std::int16_t>(portArgument);
  if (!IsPortNumber(port)) return 0;
  const HANDLE device = CallerPortSlot(port);
  DCB dcb = {};
  dcb.DCBlength = sizeof(DCB);
  GetCommState(device, &dcb);
  ApplyLineFormat(dcb, baud);
  const auto result = static_cast<std::int16_t>(SetCommState(device, &dcb));
  if (logLevel >= 4) {
    DebugPrint("__VESCOMX_%d_SetupCOM>> baud %d, result %d\n", port, baud, result);
  }
  return result;
}

VESTRAL_RESULT VESTRAL_CALL CloseCOM(int32_t portArgument) {
  const auto port = static_cast<std::int16_t>(portArgument);
  if (!IsPortNumber(port)) return 0;
  HANDLE& slot = CallerPortSlot(port);
  const HANDLE device = slot;
  if (device != nullptr) {
    SetCommMask(device, 0);
    // Acts on the device that every holder shares.
    PurgeComm(device, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    CloseHandle(device);
  }
  slot = nullptr;
  ClosePortEvents(port);
  if (logLevel >= 4) DebugPrint("__VESCOMX_%d_CloseCOM>>\n", port);
  return 1;
}

VESTRAL_RESULT VESTRAL_CALL FreeCOM(int32_t portArgument) {
  const auto port = static_cast<std::int16_t>(portArgument);
  if (!IsPortNumber(port)) return 0;
  if (logLevel >= 4) DebugPrint("__VESCOMX_%d_FreeCOM>>\n", port);
  const std::int16_t row = FindProcessID();
  if (row == 0) return 1;
  for (std::int16_t i = 1; i <= shared.processCount && i < kProcessRows; ++i) {
    const ProcessEntry& other = shared.ProcessTable[i];
    if (i != row && other.inUse == 1 && other.portHandle[port] != nullptr) return 0;
  }
  CloseCOM(port);
  CallerPortSlot(port) = nullptr;
  return 1;
}

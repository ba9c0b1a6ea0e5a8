// Line signals: holding break, DTR and RTS for a number of milliseconds, and the DSR probe.
#include "log/debug_log.h"
#include "port/port.h"
#include "shared/shared_state.h"

namespace {

// Modem-line changes go through the device state: read, change the named fields, write back.
template <class Change>
void ChangeState(HANDLE device, Change change) {
  DCB dcb = {};
  dcb.DCBlength = sizeof(DCB);
  GetCommState(device, &dcb);
  change(dcb);
  SetCommState(device, &dcb);
}

// 0 releases only, a negative time asserts only; 1 to 4 ms are spun on the timer, longer
// holds sleep.
template <class Assert, class Release>
std::int16_t Hold(std::int16_t ms, Assert assertSignal, Release releaseSignal) {
  if (ms != 0) assertSignal();
  if (ms >= 5) {
    Sleep(static_cast<DWORD>(ms));
  } else if (ms >= 1) {
    MarkTime();
    while (TimeElapsed(static_cast<std::uint32_t>(ms)) == 0) {
    }
  }
  if (ms >= 0) releaseSignal();
  return 1;
}

}  // namespace

VESTRAL_RESULT VESTRAL_CALL BreakCOM(int32_t portArgument, int32_t msArgument) {
  const auto port = static_cast<std::int16_t>(portArgument);
  const auto ms = static_cast<std::int16_t>(msArgument);
  if (!IsPortNumber(port)) return 0;
  if (logLevel >= 4) DebugPrint("__VESCOMX_%d_BreakCOM>> length %d\n", port, ms);
  const HANDLE device = CallerPortSlot(port);
  return Hold(
      ms, [&] { SetCommBreak(device); }, [&] { ClearCommBreak(device); });
}

VESTRAL_RESULT VESTRAL_CALL PowerCOM(int32_t portArgument, int32_t msArgument) {
  const auto port = static_cast<std::int16_t>(portArgument);
  const auto ms = static_cast<std::int16_t>(msArgument);
  if (!IsPortNumber(port)) return 0;
  if (logLevel >= 4) DebugPrint("__VESCOMX_%d_PowerCOM>> length %d\n", port, ms);
  const HANDLE device = CallerPortSlot(port);
  return Hold(
      ms,
      [&] {
        ChangeState(device, [](DCB& dcb) {
          dcb.fDtrControl = DTR_CONTROL_DISABLE;
          dcb.fRtsControl = RTS_CONTROL_DISABLE;
        });
      },
      [&] {
        ChangeState(device, [](DCB& dcb) {
          dcb.fDtrControl = DTR_CONTROL_ENABLE;
          dcb.fRtsControl = RTS_CONTROL_ENABLE;
        });
      });
}

VESTRAL_RESULT VESTRAL_CALL RTSCOM(int32_t portArgument, int32_t msArgument) {
  const auto port = static_cast<std::int16_t>(portArgument);
  const auto ms = static_cast<std::int16_t>(msArgument);
  if (!IsPortNumber(port)) return 0;
  if (logLevel >= 4) DebugPrint("__VESCOMX_%d_RTSCOM>> length %d\n", port, ms);
  const HANDLE device = CallerPortSlot(port);
  return Hold(
      ms,
      [&] { ChangeState(device, [](DCB& dcb) { dcb.fRtsControl = RTS_CONTROL_DISABLE; }); },
      [&] { ChangeState(device, [](DCB& dcb) { dcb.fRtsControl = RTS_CONTROL_ENABLE; }); });
}

// Sends one byte under DSR flow control: it goes out only while the device asserts DSR.
VESTRAL_RESULT VESTRAL_CALL DSRHigh(int32_t portArgument) {
  const auto port = static_cast<std::int16_t>(portArgument);
  if (!IsPortNumber(port)) return 0;
  unsigned char probe = 0xFF;
  std::int16_t result = 0;
  const HANDLE device = CallerPortSlot(port);
  ChangeState(device, [](DCB& dcb) {
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutxDsrFlow = 1;
  });
  if (WriteCOM(port, 10, 1, &probe) != 0) result = 1;
  ChangeState(device, [](DCB& dcb) { dcb.fOutxDsrFlow = 0; });
  // A probe still held back by the flow control is abandoned here.
  FlushCOM(port);
  if (logLevel >= 4) DebugPrint("__VESCOMX_%d_DSRHigh>> result %d\n", port, result);
  return result;
}

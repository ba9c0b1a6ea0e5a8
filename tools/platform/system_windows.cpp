// Windows: Ctrl-C arrives on a thread of the console's; it sets the flag and wakes the waits.
#include "platform/system.h"

#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

std::atomic<bool> interrupted{false};
HANDLE wakeEvent = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  // The second one takes the default action: the process ends at once.
  if (interrupted.exchange(true)) return FALSE;
  SetEvent(wakeEvent);
  return TRUE;
}

}  // namespace

// The console's handles are the system's business there.
void GuardStandardStreams() {}

void CatchInterrupts() {
  wakeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool Interrupted() { return interrupted.load(); }

bool StandardOutputIsTerminal() { return _isatty(_fileno(stdout)) != 0; }
bool StandardErrorIsTerminal() { return _isatty(_fileno(stderr)) != 0; }
// A closed pipe shows as a failed write there.
bool OutputReaderGone() { return false; }

void RequestStop() {
  interrupted = true;
  if (wakeEvent != nullptr) SetEvent(wakeEvent);
}

bool WaitUnlessInterrupted(std::chrono::milliseconds time) {
  if (wakeEvent == nullptr) {
    Sleep(static_cast<DWORD>(time.count()));
  } else {
    WaitForSingleObject(wakeEvent, static_cast<DWORD>(time.count()));
  }
  return !interrupted.load();
}

std::string TimeStamp(bool iso) {
  SYSTEMTIME local;
  GetLocalTime(&local);
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u%c%02u:%02u:%02u.%03u", local.wYear, local.wMonth,
                local.wDay, iso ? 'T' : ' ', local.wHour, local.wMinute, local.wSecond,
                local.wMilliseconds);
  std::string stamp = text;
  if (iso) {
    TIME_ZONE_INFORMATION zone;
    const DWORD which = GetTimeZoneInformation(&zone);
    long bias = zone.Bias + (which == TIME_ZONE_ID_DAYLIGHT ? zone.DaylightBias : 0);
    const long east = -bias;
    std::snprintf(text, sizeof text, "%c%02ld%02ld", east < 0 ? '-' : '+', std::labs(east) / 60,
                  std::labs(east) % 60);
    stamp += text;
  }
  return stamp;
}

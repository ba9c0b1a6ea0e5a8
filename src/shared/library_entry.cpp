/*
 * Ties a process's time with the library to one row of the shared process table: taken at attach,
 * given back at detach, with the debug log open around both.
 */
#include "shared/library_entry.h"

#include <ctime>

#include "exports/exports.h"
#include "log/debug_log.h"
#include "shared/process_registry.h"
#include "shared/shared_state.h"

namespace {

void ProcessAttach() {
  OpenDebugLog();
  const std::time_t now = std::time(nullptr);
  const std::tm* local = std::localtime(&now);
  if (logLevel >= 1 && local != nullptr) {
    // tm_mon counts from 0 and tm_year from 1900: 0 and 124 print as 01 and 2024.
    DebugPrint(
        "\n__VESCOMX>> opened log level %d at %02d/%02d/%04d %02d:%02d:%02d by process %08X\n",
        logLevel, local->tm_mon + 1, local->tm_mday, local->tm_year + 1900, local->tm_hour,
        local->tm_min, local->tm_sec, static_cast<unsigned>(GetCurrentProcessId()));
    DebugPrint("__VESCOMX>> driver version 3.20B\n");
  }
  SetNewProcessID();
}

void ProcessDetach() {
  // RemoveProcessID writes debug lines, so the log closes after it.
  RemoveProcessID([](int port) { CloseCOM(port); });
  CloseDebugLog();
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) {
    ProcessAttach();
  } else if (reason == DLL_PROCESS_DETACH) {
    ProcessDetach();
  }
  return TRUE;
}

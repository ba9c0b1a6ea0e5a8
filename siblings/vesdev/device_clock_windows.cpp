#include "device_clock.h"

#include <windows.h>

void SleepMilliseconds(std::uint32_t milliseconds) { Sleep(milliseconds); }

std::uint64_t NowMilliseconds() { return GetTickCount64(); }

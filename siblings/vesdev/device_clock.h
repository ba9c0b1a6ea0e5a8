// Waiting and a millisecond clock for the conversions and copies (device_clock_posix.cpp,
// device_clock_windows.cpp).
#pragma once

#include <cstdint>

void SleepMilliseconds(std::uint32_t milliseconds);
std::uint64_t NowMilliseconds();

// The serial port layer: opening a port once for the whole system and sharing its handle
// between processes, overlapped I/O with time-outs, line signals and millisecond delays.
#pragma once

#include <cstdint>

#include "exports/exports.h"
#include "win32.h"

// A handle of the port valid in the calling process, duplicated from another holder, or 0.
HANDLE GetCOMDuplicate(std::int16_t port);

void MarkTime();
std::int16_t TimeElapsed(std::uint32_t ms);

// The tick counter's offset: milliseconds added to GetTickCount for every process under the
// system root, kept in the root's file clock_offset as a decimal number.
#pragma once

#include <cstdint>

namespace host {

std::int64_t ClockOffset();
// Moves the tick counter of every process under the root (tests use it to pass long times).
void SetClockOffset(std::int64_t milliseconds);
// Milliseconds of the monotonic clock, for the host layer's own waits and deadlines.
std::int64_t NowMs();

}  // namespace host

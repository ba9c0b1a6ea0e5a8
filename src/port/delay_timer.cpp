// The millisecond timer of the short holds: the performance counter where there is one,
// else the tick count.
#include "port/port.h"
#include "shared/shared_state.h"

void MarkTime() {
  if (countsPerMs == 0) {
    LARGE_INTEGER frequency = {};
    QueryPerformanceFrequency(&frequency);
    timerStart = static_cast<std::uint64_t>(frequency.QuadPart);
    if (frequency.QuadPart != 0) countsPerMs = static_cast<std::uint64_t>(frequency.QuadPart) / 1000;
    if (countsPerMs == 0) {
      timerStart = GetTickCount();
      return;
    }
  }
  LARGE_INTEGER now = {};
  QueryPerformanceCounter(&now);
  timerStart = static_cast<std::uint64_t>(now.QuadPart);
}

std::int16_t TimeElapsed(std::uint32_t ms) {
  if (countsPerMs == 0) {
    // By the elapsed difference, which stays right across the 32-bit wrap of the count.
    const auto start = static_cast<std::uint32_t>(timerStart);
    return static_cast<std::uint32_t>(GetTickCount() - start) > ms ? 1 : 0;
  }
  LARGE_INTEGER now = {};
  QueryPerformanceCounter(&now);
  const auto deadline = static_cast<std::int64_t>(timerStart + countsPerMs * ms);
  return now.QuadPart > deadline ? 1 : 0;
}

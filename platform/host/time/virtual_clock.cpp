// Virtual time (clock.h): one counter of microseconds for the process, moved by waits.
#include "host/time/clock.h"

namespace host {

std::atomic<bool> virtualClockOn{false};

namespace {

// Where it starts: three days after boot, an ordinary tick count, far from its wrap.
constexpr std::int64_t kStartMicros = 3LL * 24 * 3600 * 1000 * 1000;

std::atomic<std::int64_t> virtualMicros{kStartMicros};

}  // namespace

void SetVirtualClock(bool on) { virtualClockOn.store(on); }

std::int64_t VirtualMicros() { return virtualMicros.load(std::memory_order_relaxed); }

void SetVirtualMicros(std::int64_t micros) { virtualMicros.store(micros); }

void AdvanceVirtualClock(std::int64_t micros) {
  if (micros > 0) virtualMicros.fetch_add(micros, std::memory_order_relaxed);
}

}  // namespace host

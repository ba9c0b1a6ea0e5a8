#include "vestral_binding.h"

#include <atomic>

namespace {

std::atomic<const VestralExports*> bound{nullptr};

}  // namespace

const VestralExports* Vestral() {
  if (const VestralExports* exports = bound.load(std::memory_order_acquire)) return exports;
  // One record per thread that gets here first; the first published stands for good, and the
  // others are never freed either: a caller may still hold any of them.
  auto* exports = new VestralExports{};
  if (!BindVestral(*exports)) {
    delete exports;
    return nullptr;
  }
  const VestralExports* none = nullptr;
  if (!bound.compare_exchange_strong(none, exports, std::memory_order_acq_rel)) {
    delete exports;
    return none;
  }
  return exports;
}

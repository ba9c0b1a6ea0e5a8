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

bool BindVestral(VestralExports& exports) {
  void* library = OpenVestral();
  if (library == nullptr) return false;
  bool found = true;
#define VESDEV_VESTRAL_FIND(name)                                                         \
  exports.name = reinterpret_cast<decltype(exports.name)>(FindInVestral(library, #name)); \
  found = found && exports.name != nullptr;
  VESTRAL_EXPORTS(VESDEV_VESTRAL_FIND)
#undef VESDEV_VESTRAL_FIND
  return found;
}

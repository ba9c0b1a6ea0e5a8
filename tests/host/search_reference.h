// The reference a device search is checked against: the identities on a bus in the walk's
// order, compared bit by bit from bit 0 upwards, a 0 before a 1.
#pragma once

#include <algorithm>
#include <vector>

#include "sim/device.h"

namespace search_testing {

inline bool WalkOrder(const sim::Identity& a, const sim::Identity& b) {
  for (int n = 0; n < 64; ++n) {
    const int x = (a[n / 8] >> (n % 8)) & 1;
    const int y = (b[n / 8] >> (n % 8)) & 1;
    if (x != y) return x < y;
  }
  return false;
}

inline std::vector<sim::Identity> Sorted(const std::vector<sim::Device>& devices,
                                         bool alarmingOnly = false) {
  std::vector<sim::Identity> ids;
  for (const sim::Device& device : devices) {
    if (!alarmingOnly || device.alarm()) ids.push_back(device.id());
  }
  std::sort(ids.begin(), ids.end(), WalkOrder);
  return ids;
}

}  // namespace search_testing

// What the debug log gained since the last look, and the label of an adapter-layer line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "adapter_fixture.h"

namespace adapter_testing {

class NewLogLines {
 public:
  explicit NewLogLines(const testing_support::TempRoot& root)
      : root_(root), seen_(LogText(root).size()) {}
  std::string operator()() {
    const std::string log = LogText(root_);
    const std::string lines = log.substr(seen_);
    seen_ = log.size();
    return lines;
  }

 private:
  const testing_support::TempRoot& root_;
  std::size_t seen_;
};

// What follows "__" or "**" in a line of one operation, e.g. "VESLINK_0000011F_ZNTouchBit>> ".
inline std::string Label(std::int32_t session, const char* operation) {
  char text[80];
  std::snprintf(text, sizeof text, "VESLINK_%08X_%s>> ", static_cast<unsigned>(session), operation);
  return text;
}

}  // namespace adapter_testing

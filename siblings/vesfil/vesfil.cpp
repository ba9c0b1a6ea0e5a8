// VESFIL: the sibling library that carries the device search's position between a caller's
// search-state buffer and the searching library's port record, in both directions. Only the
// first 11 bytes of the record are the position (identity, last discrepancy, last family
// discrepancy, last device); the rest of the record is never touched.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vestral.h"

namespace {

constexpr std::int32_t kSaveToBuffer = 0;
constexpr std::size_t kPositionBytes = 11;
constexpr std::uint8_t kMark[4] = {'V', 'S', 'S', '1'};

static_assert(sizeof(VestralSearchState) == 16);
static_assert(offsetof(VestralSearchState, check) == kPositionBytes);

std::uint8_t CheckOf(const VestralSearchState& state) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&state);
  std::uint8_t check = 0xA5;
  for (std::size_t i = 0; i < kPositionBytes; ++i) {
    check = static_cast<std::uint8_t>((check << 1 | check >> 7) ^ bytes[i]);
  }
  return check;
}

// Saved by this library, and unchanged since: anything else is not a position.
bool Saved(const VestralSearchState& state) {
  return std::memcmp(state.mark, kMark, sizeof kMark) == 0 && state.check == CheckOf(state);
}

}  // namespace

#if defined(_WIN32)
#define VESFIL_EXPORT
#else
#define VESFIL_EXPORT __attribute__((visibility("default")))
#endif

// direction 1 loads the buffer's position into the record, 0 saves the record's position into
// the buffer. Returns 1 when a position was copied, 0 otherwise.
extern "C" VESFIL_EXPORT std::int32_t VESTRAL_CALL ZNSearchState(std::int32_t /*session*/,
                                                                 void* buffer,
                                                                 std::int32_t direction,
                                                                 void* record) {
  if (buffer == nullptr || record == nullptr) return 0;
  auto* state = static_cast<VestralSearchState*>(buffer);
  if (direction == kSaveToBuffer) {
    std::memcpy(state, record, kPositionBytes);
    state->check = CheckOf(*state);
    std::memcpy(state->mark, kMark, sizeof kMark);
    return 1;
  }
  if (!Saved(*state)) return 0;
  std::memcpy(record, state, kPositionBytes);
  return 1;
}

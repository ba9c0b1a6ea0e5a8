// A library that someone left under the sibling's name where it must never be loaded from (a
// working directory, say). Loading it leaves a mark file, at $VESTRAL_PLANTED_MARK or else in
// the working directory, and its ZNSearchState scribbles over the caller's state buffer, so a
// test sees at once whether it ran.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void LeaveMark(const char* what) {
  const char* path = std::getenv("VESTRAL_PLANTED_MARK");
  if (FILE* mark = std::fopen(path != nullptr ? path : "planted-vesfil-loaded", "a")) {
    std::fprintf(mark, "%s\n", what);
    std::fclose(mark);
  }
}

__attribute__((constructor)) void MarkLoad() { LeaveMark("loaded"); }

}  // namespace

extern "C" __attribute__((visibility("default"))) std::int32_t ZNSearchState(
    std::int32_t /*session*/, void* state, std::int32_t /*direction*/, void* /*record*/) {
  LeaveMark("called");
  if (state != nullptr) std::memset(state, 0xEE, 16);
  return 1;
}

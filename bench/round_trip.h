// The kernel's own cost of an exchange: one byte each way between two processes over a bare
// pseudo-terminal or a bare Unix socket, with no library and no emulator in between. What a
// path costs beyond that is ours to win.
#pragma once

#include <string>

namespace bench {

enum class Path { kSocket, kPty };

const char* NameOf(Path path);

// The median over a few repetitions of the time one round trip takes, in microseconds.
// Throws std::runtime_error when the pair cannot be made.
double BareRoundTripMicros(Path path);

}  // namespace bench

// The exported functions, as the library defines them: the callers' header, with the host's
// symbol visibility for the shared object.
#pragma once

#if !defined(_WIN32)
#define VESTRAL_EXPORT __attribute__((visibility("default")))
#endif

// The library's own declarations return the 16-bit results as 32-bit values: so each one is
// sign-extended in the return register whatever width its caller declares.
#define VESTRAL_RESULT int32_t

#include "vestral.h"

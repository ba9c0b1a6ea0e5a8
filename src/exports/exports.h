// The exported functions, as the library defines them: the callers' header, with the host's
// symbol visibility for the shared object.
#pragma once

#if !defined(_WIN32)
#define VESTRAL_EXPORT __attribute__((visibility("default")))
#endif

#include "vestral.h"

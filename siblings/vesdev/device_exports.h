// The exported functions, as this library defines them: the callers' header, with the host's
// symbol visibility for the shared object; and what the files share.
#pragma once

#include <cstdint>

#if !defined(_WIN32)
#define VESDEV_EXPORT __attribute__((visibility("default")))
#endif

#include "vesdev.h"

// The family's entry (filled into `info`), or null for a family not in the table.
const VesdevFamilyInfo* FamilyOf(std::uint8_t code, VesdevFamilyInfo& info);

// The VESTRAL exports, bound at run time for the device layer: the VESTRAL that the
// process has loaded already, else the one in this library's own folder, never from a search
// path (vestral_binding_posix.cpp, vestral_binding_windows.cpp). Bound once per process; threads
// that bind at once publish one binding.
#pragma once

#include "vestral.h"

// Every export of VESTRAL (vestral.h's VESTRAL_EXPORTS), by its name.
struct VestralExports {
#define VESDEV_VESTRAL_FIELD(name) decltype(&::name) name = nullptr;
  VESTRAL_EXPORTS(VESDEV_VESTRAL_FIELD)
#undef VESDEV_VESTRAL_FIELD
};

// Null when VESTRAL cannot be loaded or lacks an export.
const VestralExports* Vestral();

// Every export of the table found in the library, or false.
bool BindVestral(VestralExports& exports);

// The platform's part: the library, or null; an export of it, through void (*)(), the function
// pointer type that every other may be cast to and back; null when it lacks it.
using VestralSymbol = void (*)();
void* OpenVestral();
VestralSymbol FindInVestral(void* library, const char* name);

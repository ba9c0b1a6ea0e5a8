// The VESTRAL exports that the device layer calls, bound at run time: the VESTRAL that the
// process has loaded already, else the one in this library's own folder, never from a search
// path (vestral_binding_posix.cpp, vestral_binding_windows.cpp). Bound once per process; threads
// that bind at once publish one binding.
#pragma once

#include "vestral.h"

struct VestralExports {
  decltype(&::ZNTouchReset) touchReset;
  decltype(&::ZNTouchBit) touchBit;
  decltype(&::ZNTouchByte) touchByte;
  decltype(&::ZNBlockIO) blockIO;
  decltype(&::ZNMivelLevel) level;
};

// Null when VESTRAL cannot be loaded or lacks an export.
const VestralExports* Vestral();

// The platform's part: the exports found in the library, or false.
bool BindVestral(VestralExports& exports);

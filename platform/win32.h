// The one seam between the library and the operating system.
//
// The library calls the Win32 functions it needs by their Win32 names, with their Win32 types.
// On Windows this header is the toolchain's <windows.h>; on the host it is the subset that the
// library uses, implemented by the host layer in platform/host/.
#pragma once

#if defined(_WIN32)

#include <windows.h>

#include <sddl.h>
#include <share.h>

// The records that every process sees as one copy: the loader shares the section.
#define VESTRAL_SHARED_SECTION __attribute__((section("SHAREDAT"), shared))
#define VESTRAL_SHARED_RECORD_ALIGNMENT

#else

#include "host/win32_host.h"

// On the host the layer maps one shared backing file over the section's pages, so the section
// must occupy whole pages of its own.
#define VESTRAL_SHARED_SECTION __attribute__((section("SHAREDAT")))
#define VESTRAL_SHARED_RECORD_ALIGNMENT alignas(4096)

#endif

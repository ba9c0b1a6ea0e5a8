// The library's entry for load and unload: DllMain on Windows, the shared object's load and
// unload hooks on the host, which call it the same way.
#pragma once

#include "win32.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved);

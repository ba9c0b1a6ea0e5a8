// The debug log: level and file from the registry, read once per process at attach.
#pragma once

#include <cstdint>

std::int32_t OpenDebugLog();
void CloseDebugLog();
// Callers test logLevel first; this writes unconditionally and flushes after each call.
int DebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

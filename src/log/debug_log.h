// The debug log: level and file from the registry, read once per process at attach.
#pragma once

#include <cstdint>
#include <cstdio>

// Per process: the level (0: no log), the file's path, and the open file.
extern std::int32_t logLevel;
extern char logPath[256];
extern FILE* logFile;

std::int32_t OpenDebugLog();
void CloseDebugLog();
// Callers test logLevel first; this writes unconditionally and flushes after each call.
int DebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

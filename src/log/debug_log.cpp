#include "log/debug_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "win32.h"

std::int32_t logLevel = 0;
char logPath[256] = {};
FILE* logFile = nullptr;

namespace {

constexpr char kLogKey[] = "Software\\Korvane\\Dorvik ZARN";
constexpr char kDefaultLogPath[] = "c:\\mivellog.txt";
constexpr DWORD kKeyReadAccess = 0x20019;
// At most 255 bytes of a value are read into a 256-byte buffer.
constexpr DWORD kValueReadLimit = 255;

void UseDefaultLogPath() {
  std::memcpy(logPath, kDefaultLogPath, sizeof kDefaultLogPath);
}

}  // namespace

std::int32_t OpenDebugLog() {
  if (logLevel != 0) return logLevel;

  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLogKey, 0, kKeyReadAccess, &key) != ERROR_SUCCESS) {
    return 0;
  }

  char text[256] = {};
  DWORD type = 0;
  DWORD size = kValueReadLimit;
  if (RegQueryValueExA(key, "DebugLevel", nullptr, &type, reinterpret_cast<BYTE*>(text),
                       &size) == ERROR_SUCCESS &&
      type == REG_SZ && size >= 1) {
    // Registry strings may come without a terminator, so one is set after the bytes read.
    text[size < sizeof text ? size : sizeof text - 1] = '\0';
    // Decimal text as atoi reads it, without atoi's undefined result on overflow.
    const long level = std::strtol(text, nullptr, 10);
    // Levels 0 to 9 stand; 12 becomes -1, is reported and turns the log off. Text without a
    // leading number reads as 0.
    logLevel = level < 0 || level > 9 ? -1 : static_cast<std::int32_t>(level);
    if (logLevel == -1) {
      std::fprintf(stderr, "ERROR, bad debug level found %s, should be a number!\n", text);
      logLevel = 0;
    }
  }

  if (logLevel != 0) {
    UseDefaultLogPath();
    // The first query overwrote size with the length it found.
    size = kValueReadLimit;
    type = 0;
    // A value that does not fit, or of another type, leaves the default path.
    if (RegQueryValueExA(key, "DebugFile", nullptr, &type, reinterpret_cast<BYTE*>(logPath),
                         &size) != ERROR_SUCCESS ||
        type != REG_SZ || size == 0) {
      // The query writes straight into logPath and may have changed it even when its result is
      // refused.
      UseDefaultLogPath();
    } else {
      logPath[size < sizeof logPath ? size : sizeof logPath - 1] = '\0';
    }
  }

  RegCloseKey(key);

  if (logLevel == 0) return 0;

  logFile = _fsopen(logPath, "a+", _SH_DENYNO);
  if (logFile == nullptr) {
    std::fprintf(stderr, "ERROR, Could not open debug file!\n");
    // Keeps callers from logging to a file that did not open.
    logLevel = 0;
  }
  return logLevel;
}

void CloseDebugLog() {
  if (logLevel == 0) return;
  std::fflush(logFile);
  std::fclose(logFile);
  logFile = nullptr;
  logLevel = 0;
}

int DebugPrint(const char* format, ...) {
  if (logFile == nullptr) return 0;
  std::va_list arguments;
  va_start(arguments, format);
  const int written = std::vfprintf(logFile, format, arguments);
  va_end(arguments);
  // Flushed per call so that the lines already written outlive a crash of the process.
  std::fflush(logFile);
  return written;
}

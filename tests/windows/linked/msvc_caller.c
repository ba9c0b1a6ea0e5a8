/* A caller built as an MSVC program is: compiled for the MSVC ABI and linked by an
 * MSVC-compatible linker (lld-link) against VESTRAL.lib, without any C runtime. Prints the
 * identity of every device on COM1 (bytes 0 to 7 in hexadecimal), one a line; exit status 0
 * when it found one, 1 when none, 2 on failure. */
#include "vestral.h"

__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

static void Write(const char* text, unsigned long size) {
  unsigned long written = 0;
  WriteFile(GetStdHandle((unsigned long)-11), text, size, &written, 0);
}

static unsigned int Run(void) {
  static const char digits[] = "0123456789ABCDEF";
  VestralSearchState state;
  char line[17];
  int found = 0;
  int result;
  int i;
  unsigned char* byte = (unsigned char*)&state;
  /* Zeroed: a buffer that VESFIL.DLL has not saved into holds no position. */
  for (i = 0; i < (int)sizeof state; ++i) byte[i] = 0;
  const int32_t session = ZNExtendedStartSession(1, 0, 0);
  if (session == 0) return 2;
  if (ZNSetup(session) != 1) {
    ZNEndSession(session);
    return 2;
  }
  for (result = ZNFirst(session, &state); result == 1; result = ZNNext(session, &state)) {
    for (i = 0; i < 8; ++i) {
      line[2 * i] = digits[state.romId[i] >> 4];
      line[2 * i + 1] = digits[state.romId[i] & 15];
    }
    line[16] = '\n';
    Write(line, sizeof line);
    ++found;
  }
  ZNClose(session);
  ZNEndSession(session);
  if (result < 0) return 2;
  return found > 0 ? 0 : 1;
}

/* The entry point (/entry:start): there is no runtime to call a main. */
void start(void);
void start(void) { ExitProcess(Run()); }

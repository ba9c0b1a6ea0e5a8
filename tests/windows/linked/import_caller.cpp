// A caller linked to VESTRAL.DLL through the mingw import library, as a program built against
// the installed package is: no LoadLibrary, the exports by their names in the header. Prints
// the identity of every device on COM<port> (bytes 0 to 7 in hexadecimal), one a line.
//
//   import_caller.exe [PORT]      exit status 0 when it found a device, 1 when none, 2 on failure
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "vestral.h"

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 1;
  const std::int32_t session = ZNExtendedStartSession(port, 0, nullptr);
  if (session == 0) {
    std::fprintf(stderr, "import_caller: no session on COM%d\n", port);
    return 2;
  }
  const int setup = ZNSetup(session);
  int found = 0;
  int result = 0;
  if (setup == 1) {
    VestralSearchState state = {};
    for (result = ZNFirst(session, &state); result == 1; result = ZNNext(session, &state)) {
      for (const std::uint8_t byte : state.romId) std::printf("%02X", byte);
      std::printf("\n");
      ++found;
    }
  }
  ZNClose(session);
  ZNEndSession(session);
  if (setup != 1 || result < 0) {
    std::fprintf(stderr, "import_caller: ZNSetup %d, search %d\n", setup, result);
    return 2;
  }
  return found > 0 ? 0 : 1;
}

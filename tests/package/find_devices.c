/* An outside caller of VESTRAL, built against an installed package (CMake's find_package or
 * pkg-config) or, for Windows, linked through the import library: it includes vestral.h and
 * calls the exports by their names, tells their results by the names vestral.h gives them, and
 * checks each identity with the CRC of vesdev.h (a header-only function: nothing of VESDEV is
 * linked). Prints every device on COM<port> as the vestral tool does (family.serial.crc), one
 * a line.
 *
 *   find_devices [PORT]    exit status 0 when it found a device, 1 when none, 2 on a failure */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vesdev.h"
#include "vestral.h"

int main(int argc, char** argv) {
  const int port = argc > 1 ? atoi(argv[1]) : 1;
  VestralSearchState state;
  int found = 0;
  int damaged = 0;
  int result = 0;
  int setup;
  int i;
  const int32_t session = ZNExtendedStartSession(port, 0, NULL);
  if (session == 0) {
    fprintf(stderr, "find_devices: no session on COM%d\n", port);
    return 2;
  }
  setup = ZNSetup(session);
  if (setup == VESTRAL_ADAPTER_FOUND) {
    /* Zeroed: a buffer that VESFIL has not saved into holds no position. */
    memset(&state, 0, sizeof state);
    for (result = ZNFirst(session, &state); result == VESTRAL_SUCCESS;
         result = ZNNext(session, &state)) {
      printf("%02X.", state.romId[0]);
      for (i = 6; i >= 1; --i) printf("%02X", state.romId[i]);
      printf(".%02X\n", state.romId[7]);
      if (VesdevCrc8(state.romId, sizeof state.romId) != 0) ++damaged;
      ++found;
    }
  }
  ZNClose(session);
  ZNEndSession(session);
  if (setup != VESTRAL_ADAPTER_FOUND || result < 0 || damaged > 0) {
    fprintf(stderr, "find_devices: ZNSetup %d, search %d, %d identities fail their CRC\n", setup,
            result, damaged);
    return 2;
  }
  return found > 0 ? 0 : 1;
}

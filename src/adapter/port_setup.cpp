#include "adapter/adapter.h"
#include "exports/exports.h"
#include "shared/shared_state.h"

// Whether the calling process has set up the session's port; no session test.
VESTRAL_RESULT VESTRAL_CALL ZNPortSetup(std::int32_t session) {
  return PortRecord[session & 0x0F].setupDone;
}

std::int16_t CheckSessionAndSetup(std::int32_t session) {
  if (ZNValidSession(session) != VESTRAL_SUCCESS) return VESTRAL_INVALID_SESSION;
  if (ZNPortSetup(session) != VESTRAL_SUCCESS) return VESTRAL_PORT_NOT_SET_UP;
  return 0;
}

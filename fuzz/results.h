// The results each export may give, as the callers' interface documents them, and the check
// that the fuzz targets apply to every call: anything else is a finding.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "vestral.h"

namespace fuzzing {

using Codes = std::initializer_list<std::int32_t>;

// Serial-port family.
inline constexpr Codes kOpenCOM = {0, 1};
inline constexpr Codes kSetupCOM = {0, 1};
inline constexpr Codes kCloseCOM = {1};  // 0 only for a number that is no port
inline constexpr Codes kFreeCOM = {0, 1};
inline constexpr Codes kWriteCOM = {0, 1};
inline constexpr Codes kHoldCOM = {1};  // BreakCOM, PowerCOM, RTSCOM; 0 for no port
inline constexpr Codes kDSRHigh = {0, 1};
// ReadCOM: 0 to the length asked for. FlushCOM: no meaningful value.

// Sessions. ZNExtendedStartSession: 0 or a handle of its port and type (SessionHandleValid).
inline constexpr Codes kValidSession = {0, 1};
inline constexpr Codes kEndSession = {0, 1};

// Set-up and configuration. The speeds and levels are data results, the rest named codes.
inline constexpr Codes kSetup = {VESTRAL_ADAPTER_FOUND, VESTRAL_ADAPTER_FOUND_BUS_SHORTED,
                                 VESTRAL_NO_ADAPTER, VESTRAL_COMMUNICATION_FAILURE,
                                 VESTRAL_UNSOLICITED_ANSWER, VESTRAL_INVALID_SESSION};
inline constexpr Codes kClose = {VESTRAL_SUCCESS, VESTRAL_INVALID_SESSION};
inline constexpr Codes kPortSetup = {0, 1};
inline constexpr Codes kMivelCom = {0, 1, 2, VESTRAL_PORT_NOT_SET_UP, VESTRAL_NOT_SUPPORTED,
                                    VESTRAL_COMMUNICATION_FAILURE, VESTRAL_INVALID_SESSION};
inline constexpr Codes kLine = {VESTRAL_SUCCESS, VESTRAL_PORT_NOT_SET_UP, VESTRAL_NOT_SUPPORTED,
                                VESTRAL_INVALID_SESSION};
inline constexpr Codes kGetAdapterSpec = {VESTRAL_SUCCESS, VESTRAL_PORT_NOT_SET_UP,
                                          VESTRAL_NOT_SUPPORTED};
inline constexpr Codes kGetVersion = {VESTRAL_SUCCESS, VESTRAL_NOT_SUPPORTED};

// Power.
inline constexpr Codes kMivelLevel = {0, 1, 3, VESTRAL_PORT_NOT_SET_UP, VESTRAL_NOT_SUPPORTED,
                                      VESTRAL_COMMUNICATION_FAILURE, VESTRAL_INVALID_SESSION};
inline constexpr Codes kProgramPulse = {VESTRAL_SUCCESS, VESTRAL_PORT_NOT_SET_UP,
                                        VESTRAL_NOT_SUPPORTED, VESTRAL_COMMUNICATION_FAILURE,
                                        VESTRAL_INVALID_SESSION};

// Bus operations. ZNTouchByte also gives the byte read, 0 to 255; a block its length.
inline constexpr Codes kTouchReset = {VESTRAL_NO_PRESENCE, VESTRAL_PRESENCE,
                                      VESTRAL_ALARMING_PRESENCE, VESTRAL_BUS_SHORTED,
                                      VESTRAL_PORT_NOT_SET_UP, VESTRAL_COMMUNICATION_FAILURE,
                                      VESTRAL_UNSOLICITED_ANSWER, VESTRAL_INVALID_SESSION};
inline constexpr Codes kTouchBit = {0, 1, VESTRAL_PORT_NOT_SET_UP, VESTRAL_COMMUNICATION_FAILURE,
                                    VESTRAL_UNSOLICITED_ANSWER, VESTRAL_INVALID_SESSION};
inline constexpr Codes kTouchByteCodes = {VESTRAL_PORT_NOT_SET_UP, VESTRAL_COMMUNICATION_FAILURE,
                                          VESTRAL_INVALID_SESSION};
inline constexpr Codes kBlockIOCodes = {VESTRAL_PORT_NOT_SET_UP, VESTRAL_NOT_SUPPORTED,
                                        VESTRAL_NO_DEVICE_AT_RESET, VESTRAL_BLOCK_TOO_LONG,
                                        VESTRAL_COMMUNICATION_FAILURE, VESTRAL_INVALID_SESSION};
inline constexpr Codes kBlockStreamCodes = {VESTRAL_PORT_NOT_SET_UP, VESTRAL_NOT_SUPPORTED,
                                            VESTRAL_BLOCK_TOO_LONG, VESTRAL_COMMUNICATION_FAILURE,
                                            VESTRAL_INVALID_SESSION};
inline constexpr Codes kSearch = {VESTRAL_NO, VESTRAL_SUCCESS, VESTRAL_PORT_NOT_SET_UP,
                                  VESTRAL_COMMUNICATION_FAILURE, VESTRAL_UNSOLICITED_ANSWER,
                                  VESTRAL_INVALID_SESSION};

inline bool OneOf(std::int32_t result, Codes codes) {
  for (const std::int32_t code : codes) {
    if (result == code) return true;
  }
  return false;
}

// A handle names the port and type asked for, with a counter of 1 to 4093 and nothing above.
inline bool SessionHandleValid(std::int32_t handle, std::int32_t port, std::int32_t type) {
  const std::int32_t counter = (handle >> 8) & 0xFFF;
  return (handle & 0x0F) == (port & 0x0F) && ((handle >> 4) & 0x0F) == (type & 0x0F) &&
         counter >= 1 && counter <= 4093 && (handle & ~0xFFFFF) == 0;
}

// Reports the call and its result on standard error and aborts, so that the fuzzer keeps the
// input that led here.
[[noreturn]] void Finding(const char* what, std::int32_t result);

inline void Expect(const char* what, std::int32_t result, Codes codes) {
  if (!OneOf(result, codes)) Finding(what, result);
}

}  // namespace fuzzing

// The results each export may give, as the callers' interface documents them, and the check
// that the fuzz targets apply to every call: anything else is a finding.
#pragma once

#include <cstdint>
#include <initializer_list>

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

// Set-up and configuration.
inline constexpr Codes kSetup = {1, 2, 3, -12, -13, -200};
inline constexpr Codes kClose = {1, -200};
inline constexpr Codes kPortSetup = {0, 1};
inline constexpr Codes kMivelCom = {0, 1, 2, -1, -3, -12, -200};
inline constexpr Codes kLine = {1, -1, -3, -200};
inline constexpr Codes kGetAdapterSpec = {1, -1, -3};
inline constexpr Codes kGetVersion = {1, -3};

// Power.
inline constexpr Codes kMivelLevel = {0, 1, 3, -1, -3, -12, -200};
inline constexpr Codes kProgramPulse = {1, -1, -3, -12, -200};

// Bus operations. ZNTouchByte also gives the byte read, 0 to 255; a block its length.
inline constexpr Codes kTouchReset = {0, 1, 2, 3, -1, -12, -13, -200};
inline constexpr Codes kTouchBit = {0, 1, -1, -12, -13, -200};
inline constexpr Codes kTouchByteCodes = {-1, -12, -200};
inline constexpr Codes kBlockIOCodes = {-1, -3, -7, -8, -12, -200};
inline constexpr Codes kBlockStreamCodes = {-1, -3, -8, -12, -200};
inline constexpr Codes kSearch = {0, 1, -1, -12, -13, -200};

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

#include "outcome.h"

#include <cstring>

namespace {

bool Is(const char* function, const char* name) {
  return function != nullptr && std::strcmp(function, name) == 0;
}

}  // namespace

Failure Fail(ExitCode code, std::string text) { return Failure{code, std::move(text), nullptr, 0}; }

Failure Fail(ExitCode code, std::string text, const char* function, int result) {
  return Failure{code, std::move(text), function, result};
}

std::string ResultWords(const char* function, int result) {
  if (Is(function, "ZNSetup")) {
    switch (result) {
      case 1:
        return "adapter found";
      case 2:
        return "adapter found, bus shorted";
      case 3:
        return "port not opened or no adapter";
    }
  }
  if (Is(function, "ZNTouchReset")) {
    switch (result) {
      case 0:
        return "no presence";
      case 1:
        return "presence";
      case 2:
        return "alarming presence";
      case 3:
        return "bus shorted";
    }
  }
  if (Is(function, "ZNExtendedStartSession") && result == 0) return "session not granted";
  if (Is(function, "OpenCOM") && result == 0) return "the port could not be opened";
  if (Is(function, "ZNMivelCom") && result == 0) return "the adapter's answers fell short";
  if (function != nullptr && std::strncmp(function, "Vesdev", 6) == 0) {
    if (result == -300) return "bad argument";
    if (result == -301) return "VESTRAL cannot be loaded from beside the device library";
  }
  switch (result) {
    case 1:
      return "success";
    case 0:
      return "no device";
    case -1:
      return "port not set up";
    case -3:
      return "not supported";
    case -7:
      return "no device answered the reset";
    case -8:
      return "block longer than 1024 bytes";
    case -12:
      return "communication failure with the adapter";
    case -13:
      return "unsolicited answer from the adapter";
    case -200:
      return "invalid session";
  }
  return "unknown result";
}

std::string FailureLine(const Failure& failure) {
  std::string line = "vestral: " + failure.text;
  if (failure.function != nullptr) {
    line += " (" + std::string(failure.function) + ": " +
            ResultWords(failure.function, failure.result) + ", " + std::to_string(failure.result) +
            ")";
  }
  return line;
}

ExitCode ExitCodeOf(int result) {
  switch (result) {
    case -3:
      return kNotSupported;
    case -7:
      return kNoDevice;
    case -8:
      return kBadArguments;
    case -200:
      return kPortInUse;  // the session was taken over
    default:
      return kExchangeFailed;
  }
}

std::string PortName(int port) { return "COM" + std::to_string(port); }

Failure OperationFailed(const std::string& operation, int port, const char* function, int result) {
  if (result == -200) {
    return Fail(kPortInUse,
                PortName(port) + " was taken over by another program during " + operation, function,
                result);
  }
  return Fail(ExitCodeOf(result), operation + " on " + PortName(port) + " failed", function,
              result);
}

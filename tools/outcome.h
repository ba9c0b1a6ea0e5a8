// How a run ends: the exit codes (each kind of failure its own, listed in --help), and the one
// line that names what failed and the library's result in words.
#pragma once

#include <string>

enum ExitCode : int {
  kDone = 0,
  kNoDevice = 1,
  kBadArguments = 2,
  kNoAdapter = 3,
  kPortUnavailable = 4,
  kPortInUse = 5,
  kBusShorted = 6,
  kExchangeFailed = 7,
  kNotSupported = 8,
  kUnusable = 9,
  kBrokerRefused = 10,
  kCannotListen = 11,
  kInterrupted = 130,
};

struct Failure {
  ExitCode code = kDone;
  std::string text;                // what failed, e.g. "no adapter answered on COM3"
  const char* function = nullptr;  // the export whose result tells it, if one does
  int result = 0;

  bool failed() const { return code != kDone; }
};

inline Failure Success() { return {}; }
Failure Fail(ExitCode code, std::string text);
// A failure that an export's result reports; the line gives the result in words.
Failure Fail(ExitCode code, std::string text, const char* function, int result);

// The result of an export in words, e.g. "communication failure with the adapter".
std::string ResultWords(const char* function, int result);
// "vestral: TEXT (FUNCTION: WORDS, RESULT)"
std::string FailureLine(const Failure& failure);
// The exit code that a negative result of a bus export calls for.
ExitCode ExitCodeOf(int result);
// "COM3"
std::string PortName(int port);
// The failure for a bus operation's negative result, e.g. "reset on COM1 failed".
Failure OperationFailed(const std::string& operation, int port, const char* function, int result);

// How a run ends: the exit codes (each kind of failure its own, listed in --help), and the one
// line that names what failed and the library's result in words.
#pragma once

#include <span>
#include <string>

// Each exit code: its name, its value, and the words that --help lists it with.
#define VESTRAL_TOOL_EXIT_CODES(ROW)                                                  \
  ROW(kDone, 0, "done")                                                               \
  ROW(kNoDevice, 1, "no device answered")                                             \
  ROW(kBadArguments, 2, "bad arguments")                                              \
  ROW(kNoAdapter, 3, "no adapter answered on the port")                               \
  ROW(kPortUnavailable, 4, "the port cannot be opened")                               \
  ROW(kPortInUse, 5, "the port is in use by another program")                         \
  ROW(kBusShorted, 6, "the bus is shorted")                                           \
  ROW(kExchangeFailed, 7, "the exchange with the adapter or the bus failed")          \
  ROW(kNotSupported, 8, "the adapter does not support what was asked")                \
  ROW(kUnusable, 9,                                                                   \
      "the library, its sibling VESFIL, the device library VESDEV, the emulated\n"    \
      "       adapter or the history file cannot be used")                            \
  ROW(kBrokerRefused, 10,                                                             \
      "publish: the MQTT broker refused the connection (username and password, TLS)") \
  ROW(kCannotListen, 11, "serve: it cannot listen on the address of --metrics")       \
  ROW(kOutputFailed, 12, "the output cannot be written (a full disk, say)")           \
  ROW(kInterrupted, 130, "interrupted (Ctrl-C) before the command was done")          \
  ROW(kOutputClosed, 141,                                                             \
      "the reader of the output went away (a closed pipe): it ends without a word")

#define VESTRAL_EXIT_ENUMERATOR(name, value, words) name = (value),
enum ExitCode : int { VESTRAL_TOOL_EXIT_CODES(VESTRAL_EXIT_ENUMERATOR) };
#undef VESTRAL_EXIT_ENUMERATOR

// The rows of the table, for the help and the manual page that list them.
struct ExitRow {
  int value;
  const char* words;
};
std::span<const ExitRow> ExitRows();

struct Failure {
  ExitCode code = kDone;
  std::string text;                // what failed, e.g. "no adapter answered on COM3"
  const char* function = nullptr;  // the export whose result tells it, if one does
  int result = 0;
  bool documented = false;  // --json: the command's document holds it already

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
// "the bus on COM1 is shorted", as the result of `function` tells it.
Failure BusShorted(int port, const char* function, int result);
// The failure for a bus operation's negative result, e.g. "reset on COM1 failed" (the device
// library's VESDEV_BUS_SHORTED: the bus is shorted).
Failure OperationFailed(const std::string& operation, int port, const char* function, int result);

/*
 * Describes how a run failed: builds Failure records, picks their exit codes and puts a library
 * result into words. The words come from tables that macros expand from the lists of result codes,
 * one table for each family of functions, because the function's name decides how a number is to
 * be read. OperationFailed is the general way from a failed bus operation to a Failure, and
 * FailureLine turns that record into the line for the user.
 */
#include "outcome.h"

#include <cstddef>
#include <cstring>

#include "vesdev.h"
#include "vestral.h"

namespace {

bool Is(const char* function, const char* name) {
  return function != nullptr && std::strcmp(function, name) == 0;
}

struct ResultRow {
  int value;
  const char* words;
};
// Keeps the value and the words of each list entry and drops its name, which a lookup by number
// does not need.
#define VESTRAL_ROW(name, value, words) {value, words},
constexpr ResultRow kResults[] = {VESTRAL_RESULTS(VESTRAL_ROW)};
constexpr ResultRow kResetResults[] = {VESTRAL_RESET_RESULTS(VESTRAL_ROW)};
constexpr ResultRow kSetupResults[] = {VESTRAL_SETUP_RESULTS(VESTRAL_ROW)};
constexpr ResultRow kDeviceResults[] = {VESDEV_RESULTS(VESTRAL_ROW)};
#undef VESTRAL_ROW

template <std::size_t n>
const char* WordsIn(const ResultRow (&rows)[n], int result) {
  for (const ResultRow& row : rows) {
    if (row.value == result) return row.words;
  }
  // Null, not a default text, so that ResultWords can go on to the next table.
  return nullptr;
}

#define VESTRAL_EXIT_ROW(name, value, words) {value, words},
constexpr ExitRow kExitRows[] = {VESTRAL_TOOL_EXIT_CODES(VESTRAL_EXIT_ROW)};
#undef VESTRAL_EXIT_ROW

}  // namespace

std::span<const ExitRow> ExitRows() { return kExitRows; }

Failure Fail(ExitCode code, std::string text) { return Failure{code, std::move(text), nullptr, 0}; }

// The record keeps the function pointer itself, not a copy, so the name must outlive the Failure,
// as a string literal does.
Failure Fail(ExitCode code, std::string text, const char* function, int result) {
  return Failure{code, std::move(text), function, result};
}

std::string ResultWords(const char* function, int result) {
  const char* words = nullptr;
  // The special tables come first; a result they do not list falls through to the general one.
  if (Is(function, "ZNSetup")) words = WordsIn(kSetupResults, result);
  if (Is(function, "ZNTouchReset")) words = WordsIn(kResetResults, result);
  if (words != nullptr) return words;
  // For these three a result of 0 is the failure, so it gets words of its own before the general
  // table is asked.
  if (Is(function, "ZNExtendedStartSession") && result == 0) return "session not granted";
  if (Is(function, "OpenCOM") && result == 0) return "the port could not be opened";
  if (Is(function, "ZNMivelCom") && result == 0) return "the adapter's answers fell short";
  // The prefix picks the device library's table for a whole family of names; a number missing
  // there is still looked up in the general table.
  if (function != nullptr && std::strncmp(function, "Vesdev", 6) == 0) {
    words = WordsIn(kDeviceResults, result);
  }
  if (words == nullptr) words = WordsIn(kResults, result);
  return words != nullptr ? words : "unknown result";
}

std::string FailureLine(const Failure& failure) {
  std::string line = "vestral: " + failure.text;
  // Without a function there is no result to tell, and the line ends after the text.
  if (failure.function != nullptr) {
    line += " (" + std::string(failure.function) + ": " +
            ResultWords(failure.function, failure.result) + ", " + std::to_string(failure.result) +
            ")";
  }
  return line;
}

ExitCode ExitCodeOf(int result) {
  switch (result) {
    case VESTRAL_NOT_SUPPORTED:
      return kNotSupported;
    case VESTRAL_NO_DEVICE_AT_RESET:
      return kNoDevice;
    case VESTRAL_BLOCK_TOO_LONG:
      return kBadArguments;
    case VESTRAL_INVALID_SESSION:
      return kPortInUse;  // the session was taken over
    default:
      return kExchangeFailed;
  }
}

std::string PortName(int port) { return "COM" + std::to_string(port); }

Failure BusShorted(int port, const char* function, int result) {
  return Fail(kBusShorted, "the bus on " + PortName(port) + " is shorted", function, result);
}

Failure OperationFailed(const std::string& operation, int port, const char* function, int result) {
  // Tested first because ExitCodeOf has no case for this code.
  if (result == VESDEV_BUS_SHORTED) return BusShorted(port, function, result);
  // ExitCodeOf would give the same exit code; the branch is here for the text, which names the
  // takeover instead of a plain failure.
  if (result == VESTRAL_INVALID_SESSION) {
    return Fail(kPortInUse,
                PortName(port) + " was taken over by another program during " + operation, function,
                result);
  }
  return Fail(ExitCodeOf(result), operation + " on " + PortName(port) + " failed", function,
              result);
}

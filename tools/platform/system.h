// What the tool needs of the operating system beyond the library: Ctrl-C, waiting and the
// local time (system_posix.cpp, system_windows.cpp).
#pragma once

#include <chrono>
#include <string>

// Standard input, output and error that the tool was started without are held by a file that
// takes no writes, so that no file of the library or the emulator opens in their place (and
// takes the output): a write of the output then fails, as it must. Called first.
void GuardStandardStreams();
// From here on, Ctrl-C (and on Linux SIGTERM and SIGHUP) only asks the tool to stop: it ends
// its session and leaves with exit code 130. A second Ctrl-C ends it at once.
void CatchInterrupts();
bool Interrupted();
// Asks the tool to stop as an interrupt does (standard output has gone away, say).
void RequestStop();
// Whether standard output or standard error is a terminal, which a person reads: progress is
// shown there alone.
bool StandardOutputIsTerminal();
bool StandardErrorIsTerminal();
// True once a wait has found the reader of standard output gone (a closed pipe or socket); the
// wait then ends as on an interrupt, and the tool stops, so that `vestral watch | head -1` ends
// when head does, not at the next line it would print.
bool OutputReaderGone();
// Waits, or less when interrupted; returns false when interrupted.
bool WaitUnlessInterrupted(std::chrono::milliseconds time);

// The local time now: "2024-05-17 14:03:21.250" (iso false) or "2024-05-17T14:03:21.250+0200".
std::string TimeStamp(bool iso);

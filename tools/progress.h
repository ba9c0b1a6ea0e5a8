// How far slow work has come, for a person who watches it: one line on standard error, shown
// once the work has taken a second, rewritten as it goes and wiped when it is done. Only on a
// terminal and without --json: never on a pipe, never in a file.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "output.h"

class Progress {
 public:
  explicit Progress(const Output& out);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // "COM1: 37 devices found so far"; written when a second has passed since the work began, and
  // then at most ten times a second.
  void Show(const std::string& text);
  // Wipes the line, before the work's own output.
  void Clear();

 private:
  bool active_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point written_;
  std::size_t width_ = 0;  // of the line on the terminal now; 0: none
};

// vestral-bench's command line: one table of its options, which the parser and --help both read
// (and, through --help, its manual page and completion), with the tool's words for a bad value:
// "--repetitions needs a number from 1 to 1000, not "0"".
#pragma once

#include <string>
#include <vector>

#include "measurement.h"
#include "round_trip.h"

namespace bench {

struct Options {
  MeasureOptions measure;
  bool json = false;
  bool pacedOnly = false;
  std::string only;
  std::string library;
  std::string devices;
  std::string sim;
  std::vector<Path> paths = {Path::kSocket};
  bool syscalls = false;
  bool help = false;
  bool version = false;
  std::string countInto;           // the traced copy: where its counts go
  std::vector<std::string> words;  // the arguments, for the copy
};

// Reads the command line into `options` (whose files hold their defaults already); false with
// `error` set (one line, for exit status 2) on a bad one.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error);
// The text of --help.
std::string Usage();

}  // namespace bench

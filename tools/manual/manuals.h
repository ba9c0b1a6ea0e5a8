// The programs' manual pages and bash completions, each made from the program's own tables:
// vestral from its option, command and exit-code tables (tool_manual.cpp), vestral-sim from
// its option table (sim_manual.cpp), vestral-bench from its --help (bench_manual.cpp), which
// its option table (bench/options.cpp) writes.
#pragma once

#include <string>

struct Manual {
  std::string page;        // roff, for PROGRAM.1
  std::string completion;  // the bash completion script
};

Manual ToolManual(const std::string& version);
Manual SimManual(const std::string& version);
Manual BenchManual(const std::string& version, const std::string& help);

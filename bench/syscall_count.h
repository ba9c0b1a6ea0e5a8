// System calls per exchange, counted without any privilege: the benchmark runs a second copy
// of itself under ptrace (a parent may trace its own child), which stops the copy at every
// system call of every thread. Tracing slows each call by microseconds, so the copy only
// counts and times nothing; the timed figures come from the untraced run.
//
// The traced copy brackets what it wants counted with a marker: a write to descriptor -1 with
// a tag, harmless when nothing traces it, at which the tracer stores the counts since the last
// marker into the copy's memory and starts afresh.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bench {

constexpr int kCountedNumbers = 512;

// What the tracer stores at a marker (the copy runs the same program, so the layout agrees).
struct RawSyscallCounts {
  std::uint64_t all = 0;     // every thread of the copy
  std::uint64_t caller = 0;  // its main thread, which makes the library's calls
  // The main thread's writes to the descriptor it wrote to most: the port's, one an exchange.
  std::uint64_t portWrites = 0;
  std::uint32_t byNumber[kCountedNumbers] = {};
};

// Counts since the last marker; the marker itself is left out. Meaningful only in the copy.
RawSyscallCounts MarkSyscalls();

// The name of a system call as this machine numbers it ("#N" for one the table lacks).
std::string SyscallName(int number);

// Runs `argv` (argv[0] the program) traced until it ends; its exit status, or -1 when it
// cannot be traced here.
int RunCountingSyscalls(const std::vector<std::string>& argv);

}  // namespace bench

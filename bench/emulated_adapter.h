// An emulated adapter in a process of its own (vestral-sim on the host layer's socket or on a
// pseudo-terminal), so that the benchmark's own CPU time is the library's and the host
// layer's alone.
#pragma once

#include <sys/types.h>

#include <string>

namespace bench {

struct AdapterOptions {
  std::string program;  // vestral-sim
  std::string root;     // the system root whose devices/comN it is linked as
  int com = 1;
  int devices = 1;     // devices of `family` with serial numbers 1, 2, ...
  bool pacing = true;  // bytes take their wire time, bus operations their bus time
  bool pty = false;    // on a pseudo-terminal (the tty driver's path), not the host's socket
  int family = 0x28;
};

class EmulatedAdapter {
 public:
  // Starts it and waits until COMn is linked to it; throws std::runtime_error when it fails.
  explicit EmulatedAdapter(const AdapterOptions& options);
  // Stops it (SIGTERM) and waits for it.
  ~EmulatedAdapter();
  EmulatedAdapter(const EmulatedAdapter&) = delete;
  EmulatedAdapter& operator=(const EmulatedAdapter&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace bench

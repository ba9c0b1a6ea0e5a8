// Tells who holds a port's session, from the shared section's backing file of a system root,
// without attaching to it: prints the port's session handle, -1 when the port is free; with
// `contended`, whether a start has been refused the port since it was last granted (1 or 0).
//
//   session_probe ROOT PORT [contended]
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shared/shared_state.h"

int main(int argc, char** argv) {
  const bool contended = argc == 4 && std::string(argv[3]) == "contended";
  if (argc != 3 && !contended) {
    std::fprintf(stderr, "usage: session_probe ROOT PORT [contended]\n");
    return 2;
  }
  const int port = std::atoi(argv[2]);
  const std::string file = std::string(argv[1]) + "/shared.bin";
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || port < 0 || port >= kPortCount) {
    std::fprintf(stderr, "session_probe: no shared section at %s\n", file.c_str());
    return 2;
  }
  void* mapped = ::mmap(nullptr, sizeof(SharedRecords), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return 2;
  const auto* records = static_cast<const SharedRecords*>(mapped);
  if (contended) {
    std::printf("%d\n", static_cast<int>(records->SessionTable.contended[port]));
  } else {
    std::printf("%d\n", static_cast<int>(records->SessionTable.sessionHandle[port]));
  }
  return 0;
}

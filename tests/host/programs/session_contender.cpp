// A caller that competes for one port's session: loads libvestral.so, waits for a line on
// standard input, then tries to start a permanent session a number of times. For each grant it
// validates the session a few times and ends it, and prints
//   grant FIRST LAST HANDLE VALID END
// with FIRST and LAST the system's monotonic time (ns) right after the grant and right before
// the end, VALID 1 when every validation held and END the end's result; finally
//   done GRANTS REFUSALS
#include <dlfcn.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

std::int64_t Now() {
  timespec now = {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: session_contender LIBRARY PORT ATTEMPTS\n");
    return 2;
  }
  void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 2;
  }
  using Start = std::int32_t (*)(std::int32_t, std::int32_t, std::int32_t*);
  using OneArgument = std::int16_t (*)(std::int32_t);
  auto start = reinterpret_cast<Start>(::dlsym(library, "ZNExtendedStartSession"));
  auto valid = reinterpret_cast<OneArgument>(::dlsym(library, "ZNValidSession"));
  auto end = reinterpret_cast<OneArgument>(::dlsym(library, "ZNEndSession"));
  if (start == nullptr || valid == nullptr || end == nullptr) return 2;
  const std::int32_t port = std::atoi(argv[2]);
  const int attempts = std::atoi(argv[3]);

  std::cout << "ready" << std::endl;
  std::string go;
  std::getline(std::cin, go);

  int grants = 0;
  int refusals = 0;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::int32_t flags = 1;  // permanent: only an end gives the port back
    const std::int32_t handle = start(port, 0, &flags);
    if (handle == 0) {
      ++refusals;
      continue;
    }
    const std::int64_t first = Now();
    bool held = true;
    for (int i = 0; i < 3; ++i) {
      held = held && valid(handle) == 1;
      timespec pause = {0, 300000};
      ::nanosleep(&pause, nullptr);
    }
    const std::int64_t last = Now();
    const int ended = end(handle);
    ++grants;
    std::cout << "grant " << first << " " << last << " " << handle << " " << (held ? 1 : 0) << " "
              << ended << "\n";
  }
  std::cout << "done " << grants << " " << refusals << std::endl;
  return 0;
}

/*
 * Times one byte going to a forked child and back, over a pseudo-terminal or a socket pair. The
 * pair is made before the fork, so both processes hold both ends and each closes the one it does
 * not use. The child echoes bytes while the parent times batches of trips. A failed trip is
 * reported only after the child has been reaped.
 */
#include "round_trip.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "measurement.h"

namespace bench {
namespace {

constexpr int kTrips = 2000;
constexpr int kRepetitions = 5;

struct Pair {
  int near = -1;  // the caller's end: the slave, as the library opens it
  int far = -1;   // the adapter's end: the master
};

Pair PtyPair() {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    throw std::runtime_error("cannot open a pseudo-terminal");
  }
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios line = {};
  if (slave < 0 || ::tcgetattr(slave, &line) != 0) {
    throw std::runtime_error("cannot open a pseudo-terminal's slave");
  }
  ::cfmakeraw(&line);
  // The trips send every byte value, control characters and newlines among them, so the line must
  // be raw. VMIN 1 with VTIME 0 then wakes a read for each single byte.
  line.c_cc[VMIN] = 1;
  line.c_cc[VTIME] = 0;
  ::tcsetattr(slave, TCSANOW, &line);
  return {slave, master};
}

Pair SocketPair() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    throw std::runtime_error("cannot make a socket pair");
  }
  return {ends[0], ends[1]};
}

bool OneByte(int fd, char& byte) { return ::read(fd, &byte, 1) == 1; }

// The far end: every byte back as it comes, until the near end closes.
[[noreturn]] void Echo(int fd) {
  char byte = 0;
  while (OneByte(fd, byte)) {
    if (::write(fd, &byte, 1) != 1) break;
  }
  ::_exit(0);
}

}  // namespace

const char* NameOf(Path path) { return path == Path::kPty ? "pty" : "socket"; }

double BareRoundTripMicros(Path path) {
  const Pair pair = path == Path::kPty ? PtyPair() : SocketPair();
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the prctl, and then no death signal would come. A changed
    // parent id reveals that.
    if (::getppid() != parent) ::_exit(1);
    ::close(pair.near);
    Echo(pair.far);
  }
  ::close(pair.far);
  std::vector<double> micros;
  bool failed = false;
  for (int repetition = 0; repetition < kRepetitions && !failed; ++repetition) {
    const auto start = std::chrono::steady_clock::now();
    for (int trip = 0; trip < kTrips && !failed; ++trip) {
      char byte = static_cast<char>(trip);
      // The echo overwrites the byte sent and is not compared; one failure ends both loops.
      failed = ::write(pair.near, &byte, 1) != 1 || !OneByte(pair.near, byte);
    }
    // The batch's time over its trips: 10 ms for 2000 trips gives 5 microseconds.
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count() /
        kTrips);
  }
  ::close(pair.near);
  if (path == Path::kPty) ::kill(child, SIGKILL);  // a closed slave does not end a master's read
  ::waitpid(child, nullptr, 0);
  if (failed)
    throw std::runtime_error(std::string("the bare round trip failed on a ") + NameOf(path));
  return SpreadOf(micros).median;
}

}  // namespace bench

// Linux: the connection notice runs on a thread of its own, since the library's open holds
// the caller's thread; the probe connects as the library's host layer does, each step given
// the time the host layer gives it (platform/host/serial/network/), so that a failure it
// reports is the one the library met.
#include "platform/remote_port.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// What the library's host layer gives the TCP connection, and then the server's agreement to
// the COM port option.
constexpr auto kConnectTime = std::chrono::seconds(3);
constexpr auto kAnswerTime = std::chrono::seconds(3);
constexpr auto kNoticeAfter = std::chrono::seconds(1);

// Telnet: IAC WILL COM-PORT-OPTION asks; the server answers IAC DO or IAC DONT.
constexpr std::uint8_t kIac = 255;
constexpr std::uint8_t kWill = 251;
constexpr std::uint8_t kDo = 253;
constexpr std::uint8_t kDont = 254;
constexpr std::uint8_t kComPort = 44;

std::string SecondsOf(Clock::duration time) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(time).count()) + " s";
}

int MsLeft(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// "HOST:PORT" or "[IPv6]:PORT" into its parts.
bool SplitAddress(const std::string& address, std::string& host, std::string& service) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  service = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return !host.empty() && !service.empty();
}

// A connected socket to one of the addresses before `end`, or -1 with `error` the errno of the
// last attempt (ETIMEDOUT when the time ran out).
int Connect(const addrinfo* address, Clock::time_point end, int& error) {
  const int fd = ::socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) return fd;
  error = errno;
  if (error == EINPROGRESS) {
    error = ETIMEDOUT;
    for (;;) {
      pollfd writable = {fd, POLLOUT, 0};
      const int ready = ::poll(&writable, 1, MsLeft(end));
      if (ready < 0 && errno == EINTR) continue;
      if (ready > 0) {
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        if (error == 0) return fd;
      }
      break;
    }
  }
  ::close(fd);
  return -1;
}

// What the server makes of our offer of the COM port option: "" when it takes it.
std::string AnswerOf(int fd, const std::string& address) {
  const std::uint8_t offer[3] = {kIac, kWill, kComPort};
  if (::send(fd, offer, sizeof offer, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof offer)) {
    return "connection to " + address + " lost: " + std::strerror(errno);
  }
  const Clock::time_point end = Clock::now() + kAnswerTime;
  // The last two bytes of the stream, to find IAC DO/DONT COM-PORT across reads.
  std::uint8_t before[2] = {0, 0};
  for (;;) {
    pollfd readable = {fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, MsLeft(end));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    std::uint8_t bytes[256];
    const ssize_t got = ::recv(fd, bytes, sizeof bytes, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return address + " closed the connection";
    for (ssize_t i = 0; i < got; ++i) {
      if (before[0] == kIac && bytes[i] == kComPort) {
        if (before[1] == kDo) return {};
        if (before[1] == kDont) return address + " refused the COM port option (no serial port)";
      }
      before[0] = before[1];
      before[1] = bytes[i];
    }
  }
  return address + " did not answer (timed out after " + SecondsOf(kAnswerTime) + ")";
}

}  // namespace

struct ConnectingNotice::Waiter {
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  std::thread thread;
};

ConnectingNotice::ConnectingNotice(const std::string& address) : waiter_(new Waiter) {
  Waiter& waiter = *waiter_;
  waiter.thread = std::thread([&waiter, address] {
    std::unique_lock<std::mutex> hold(waiter.lock);
    if (waiter.ended.wait_for(hold, kNoticeAfter, [&waiter] { return waiter.done; })) return;
    std::fprintf(stderr, "vestral: connecting to %s...\n", address.c_str());
    std::fflush(stderr);
  });
}

ConnectingNotice::~ConnectingNotice() {
  {
    std::lock_guard<std::mutex> hold(waiter_->lock);
    waiter_->done = true;
  }
  waiter_->ended.notify_one();
  waiter_->thread.join();
}

std::string WhyRemoteFails(const std::string& address) {
  std::string host;
  std::string service;
  if (!SplitAddress(address, host, service)) return {};
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int lookup = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (lookup != 0) return "the address of " + host + " is not found (" + gai_strerror(lookup) + ")";
  const Clock::time_point end = Clock::now() + kConnectTime;
  int error = 0;
  int fd = -1;
  for (const addrinfo* candidate = found; candidate != nullptr && fd < 0;
       candidate = candidate->ai_next) {
    fd = Connect(candidate, end, error);
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    if (error == ECONNREFUSED) return "connection to " + address + " refused";
    if (error == ETIMEDOUT) {
      return "connection to " + address + " timed out after " + SecondsOf(kConnectTime);
    }
    return "connection to " + address + " failed: " + std::strerror(error);
  }
  std::string why = AnswerOf(fd, address);
  ::close(fd);
  return why;
}

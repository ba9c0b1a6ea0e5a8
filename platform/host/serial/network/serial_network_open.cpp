// Opening a network serial port: the device-map file that names it, and the TCP connection to
// its server, made so that the port behaves as a local one does (no Nagle delay on the small
// strings of an exchange; a server that vanishes without a word is noticed in seconds).
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>

#include "host/serial/serial_device.h"
#include "host/time/clock.h"

namespace host {
namespace {

constexpr char kScheme[] = "rfc2217://";
// A device-map file is one short line; anything longer is no network port's.
constexpr std::size_t kLongestEntry = 512;
constexpr std::int64_t kConnectMs = 3000;
// Keep-alive probes after 5 s of silence, 2 s apart, 3 of them; unacknowledged data gives up
// after 10 s. So a link that is cut shows as a lost connection, not as a silent adapter for ever.
constexpr int kKeepIdleS = 5;
constexpr int kKeepIntervalS = 2;
constexpr int kKeepCount = 3;
constexpr unsigned kUserTimeoutMs = 10000;

bool ValidPort(const std::string& port) {
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return false;
  }
  const long number = std::stol(port);
  return number >= 1 && number <= 65535;
}

bool ValidHost(const std::string& host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
           c == ':' || c == '%';
  });
}

void SetOption(int fd, int level, int name, int value) {
  ::setsockopt(fd, level, name, &value, sizeof value);
}

void TuneConnection(int fd) {
  SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  SetOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdleS);
  SetOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepIntervalS);
  SetOption(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepCount);
  SetOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(kUserTimeoutMs));
}

// Connects to one of the addresses before the deadline; the socket, or -1.
int ConnectBefore(const addrinfo* address, std::int64_t deadline) {
  const int fd = ::socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) return fd;
  if (errno == EINPROGRESS) {
    for (;;) {
      const std::int64_t left = deadline - NowMs();
      if (left <= 0) break;
      pollfd writable = {fd, POLLOUT, 0};
      const int ready = ::poll(&writable, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      int error = ETIMEDOUT;
      socklen_t size = sizeof error;
      if (ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
        return fd;
      }
      break;
    }
  }
  ::close(fd);
  return -1;
}

}  // namespace

bool ParseNetworkPortEntry(const std::string& text, NetworkPortAddress& address) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  if (first == std::string::npos) return false;
  const std::string entry = text.substr(first, last - first + 1);
  const std::string scheme = kScheme;
  if (entry.compare(0, scheme.size(), scheme) != 0) return false;
  const std::string rest = entry.substr(scheme.size());
  std::string host;
  std::string port;
  if (!rest.empty() && rest[0] == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
      return false;
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
    if (host.find(':') == std::string::npos) return false;  // brackets are for IPv6 alone
  } else {
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos) return false;
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (host.find(':') != std::string::npos) return false;  // an IPv6 address needs brackets
  }
  if (!ValidHost(host) || !ValidPort(port)) return false;
  address.host = host;
  address.port = port;
  return true;
}

int OpenNetworkPort(const std::string& path, DWORD& error) {
  error = ERROR_FILE_NOT_FOUND;
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (file < 0) return -1;
  struct stat info = {};
  std::string text(kLongestEntry + 1, '\0');
  ssize_t got = -1;
  if (::fstat(file, &info) == 0 && S_ISREG(info.st_mode))
    got = ::read(file, text.data(), text.size());
  ::close(file);
  NetworkPortAddress address;
  if (got <= 0 || static_cast<std::size_t>(got) > kLongestEntry) return -1;
  text.resize(static_cast<std::size_t>(got));
  if (!ParseNetworkPortEntry(text, address)) return -1;
  // Whoever may change the entry decides where the port's traffic goes.
  if ((info.st_mode & S_IWOTH) != 0) {
    error = ERROR_ACCESS_DENIED;
    return -1;
  }

  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found) != 0) return -1;
  const std::int64_t deadline = NowMs() + kConnectMs;
  int fd = -1;
  for (const addrinfo* candidate = found; candidate != nullptr && fd < 0;
       candidate = candidate->ai_next) {
    fd = ConnectBefore(candidate, deadline);
  }
  ::freeaddrinfo(found);
  if (fd < 0) return -1;
  TuneConnection(fd);
  error = ERROR_SUCCESS;
  return fd;
}

}  // namespace host

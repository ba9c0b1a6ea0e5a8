#include "telnet_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "host/telnet_com_port.h"

namespace testing_support {

namespace {

using namespace telnet;

enum Parse { kData, kAfterIac, kOption, kSub, kSubAfterIac };

void WriteAll(int fd, const std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent <= 0) return;  // the port has gone
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
}

}  // namespace

TelnetPeer::Bytes TelnetPeer::Escaped(const Bytes& data) {
  Bytes out;
  for (std::uint8_t byte : data) {
    out.push_back(byte);
    if (byte == kIac) out.push_back(kIac);
  }
  return out;
}

TelnetPeer::Bytes TelnetPeer::Subnegotiation(std::uint8_t code, const Bytes& value) {
  Bytes out = {kIac, kSb, kComPort, code};
  const Bytes escaped = Escaped(value);
  out.insert(out.end(), escaped.begin(), escaped.end());
  out.push_back(kIac);
  out.push_back(kSe);
  return out;
}

TelnetPeer::TelnetPeer(const TempRoot& root, int port, Behaviour behaviour)
    : behaviour_(behaviour), modemState_(kModemDsr | kModemCts) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listenFd_ < 0 ||
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::abort();
  }
  port_ = ntohs(address.sin_port);
  entryPath_ = "devices/com" + std::to_string(port);
  root.WriteFile(entryPath_, "rfc2217://127.0.0.1:" + std::to_string(port_) + "\n");
  entryPath_ = root.File(entryPath_);
  ::chmod(entryPath_.c_str(), 0600);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { Serve(); });
}

TelnetPeer::~TelnetPeer() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
  thread_.join();
  for (Connection& connection : connections_) ::close(connection.fd);
  ::close(listenFd_);
  ::close(wakeFd_);
  ::unlink(entryPath_.c_str());
}

std::vector<TelnetPeer::Command> TelnetPeer::Commands() const {
  std::lock_guard<std::mutex> guard(lock_);
  return commands_;
}

std::vector<std::pair<std::uint8_t, std::uint8_t>> TelnetPeer::Negotiations() const {
  std::lock_guard<std::mutex> guard(lock_);
  return negotiations_;
}

TelnetPeer::Bytes TelnetPeer::Received() const {
  std::lock_guard<std::mutex> guard(lock_);
  return received_;
}

TelnetPeer::Bytes TelnetPeer::Wire() const {
  std::lock_guard<std::mutex> guard(lock_);
  return wire_;
}

void TelnetPeer::ClearRecords() {
  std::lock_guard<std::mutex> guard(lock_);
  commands_.clear();
  negotiations_.clear();
  received_.clear();
  wire_.clear();
}

int TelnetPeer::Connections() const {
  std::lock_guard<std::mutex> guard(lock_);
  return accepted_;
}

void TelnetPeer::Broadcast(const Bytes& bytes) {
  for (Connection& connection : connections_) WriteAll(connection.fd, bytes.data(), bytes.size());
}

void TelnetPeer::Send(const Bytes& data) { SendRaw(Escaped(data)); }

void TelnetPeer::SendRaw(const Bytes& bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  Broadcast(bytes);
}

void TelnetPeer::SendModemState(std::uint8_t state) {
  std::lock_guard<std::mutex> guard(lock_);
  modemState_ = state;
  Broadcast(Subnegotiation(kServerOffset + kNotifyModemState, {state}));
}

void TelnetPeer::SendBeforePurgeAnswer(const Bytes& data) {
  std::lock_guard<std::mutex> guard(lock_);
  beforePurgeAnswer_ = data;
}

void TelnetPeer::DropConnections() {
  std::lock_guard<std::mutex> guard(lock_);
  for (Connection& connection : connections_) {
    // At once, though the serving thread may be polling the descriptor.
    ::shutdown(connection.fd, SHUT_RDWR);
    ::close(connection.fd);
  }
  connections_.clear();
}

void TelnetPeer::Say(Connection& connection, std::uint8_t verb, std::uint8_t option) {
  const std::uint8_t sequence[3] = {kIac, verb, option};
  WriteAll(connection.fd, sequence, sizeof sequence);
  connection.said.emplace_back(verb, option);
}

// As a server does: it offers its options at once, then answers only what it has not yet
// taken a position on.
void TelnetPeer::Accept() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ++accepted_;
    connections_.push_back({fd});
    Connection& connection = connections_.back();
    if (!behaviour_.negotiates) continue;
    Say(connection, kWill, kSuppressGoAhead);
    Say(connection, kDo, kSuppressGoAhead);
    Say(connection, behaviour_.binary ? kWill : kWont, kBinary);
    Say(connection, behaviour_.binary ? kDo : kDont, kBinary);
    Say(connection, behaviour_.comPort ? kDo : kDont, kComPort);
    if (behaviour_.comPort) {
      const Bytes notice = Subnegotiation(kServerOffset + kNotifyModemState, {modemState_});
      WriteAll(fd, notice.data(), notice.size());
    }
  }
}

void TelnetPeer::OnOption(Connection& connection, std::uint8_t verb, std::uint8_t option) {
  negotiations_.emplace_back(verb, option);
  if (!behaviour_.negotiates) return;
  const bool aboutUs = verb == kDo || verb == kDont;  // asks the server to do it, or not
  const auto answered = [&](std::uint8_t a, std::uint8_t b) {
    return std::find(connection.said.begin(), connection.said.end(), std::make_pair(a, option)) !=
               connection.said.end() ||
           std::find(connection.said.begin(), connection.said.end(), std::make_pair(b, option)) !=
               connection.said.end();
  };
  if (aboutUs ? answered(kWill, kWont) : answered(kDo, kDont)) return;
  const bool takes = option == kSuppressGoAhead || (option == kBinary && behaviour_.binary) ||
                     (option == kComPort && behaviour_.comPort && !aboutUs);
  const bool enable = verb == kWill || verb == kDo;
  if (!enable) return;
  Say(connection, aboutUs ? (takes ? kWill : kWont) : (takes ? kDo : kDont), option);
}

void TelnetPeer::OnSubnegotiation(Connection& connection) {
  if (connection.sub.size() < 2 || connection.sub[0] != kComPort) return;
  const Command command{connection.sub[1], Bytes(connection.sub.begin() + 2, connection.sub.end())};
  commands_.push_back(command);
  if (command.code == kPurgeData) {
    if (!behaviour_.answersPurges) return;
    if (!command.value.empty() && (command.value[0] & kPurgeReceive) != 0) {
      const Bytes before = Escaped(beforePurgeAnswer_);
      WriteAll(connection.fd, before.data(), before.size());
    }
  }
  const Bytes answer =
      Subnegotiation(static_cast<std::uint8_t>(command.code + kServerOffset), command.value);
  WriteAll(connection.fd, answer.data(), answer.size());
}

void TelnetPeer::Step(Connection& connection, std::uint8_t byte) {
  switch (connection.parse) {
    case kData:
      if (byte == kIac) {
        connection.parse = kAfterIac;
      } else {
        received_.push_back(byte);
      }
      return;
    case kAfterIac:
      connection.parse = kData;
      if (byte == kIac) {
        received_.push_back(byte);
      } else if (byte >= kWill) {
        connection.verb = byte;
        connection.parse = kOption;
      } else if (byte == kSb) {
        connection.sub.clear();
        connection.parse = kSub;
      }
      return;
    case kOption:
      OnOption(connection, connection.verb, byte);
      connection.parse = kData;
      return;
    case kSub:
      if (byte == kIac) {
        connection.parse = kSubAfterIac;
      } else {
        connection.sub.push_back(byte);
      }
      return;
    case kSubAfterIac:
      if (byte == kIac) {
        connection.sub.push_back(byte);
        connection.parse = kSub;
      } else {
        OnSubnegotiation(connection);
        connection.parse = kData;
      }
      return;
    default:
      connection.parse = kData;
      return;
  }
}

bool TelnetPeer::Receive(Connection& connection) {
  std::uint8_t chunk[4096];
  const ssize_t got = ::recv(connection.fd, chunk, sizeof chunk, MSG_DONTWAIT);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return false;
  if (got < 0) return true;
  wire_.insert(wire_.end(), chunk, chunk + got);
  for (ssize_t i = 0; i < got; ++i) Step(connection, chunk[i]);
  return true;
}

void TelnetPeer::Serve() {
  for (;;) {
    std::vector<pollfd> watched = {{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stopping_) return;
      for (const Connection& connection : connections_)
        watched.push_back({connection.fd, POLLIN, 0});
    }
    if (::poll(watched.data(), watched.size(), 1000) <= 0) continue;
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_) return;
    if ((watched[1].revents & POLLIN) != 0) Accept();
    for (std::size_t i = 2; i < watched.size(); ++i) {
      if (watched[i].revents == 0) continue;
      for (Connection& connection : connections_) {
        if (connection.fd != watched[i].fd || Receive(connection)) continue;
        ::close(connection.fd);
        connection.fd = -1;
      }
    }
    std::erase_if(connections_, [](const Connection& connection) { return connection.fd < 0; });
  }
}

}  // namespace testing_support

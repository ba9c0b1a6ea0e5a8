/*
 * Plays a network serial server that speaks telnet with the COM port option, on a loopback port
 * the system picks. Arrived keeps the raw bytes and feeds them one by one to Step, a state machine
 * per connection that sorts them into data, option requests and subnegotiations; OnOption and
 * OnSubnegotiation record and answer the last two. The Behaviour given at construction decides
 * which options are taken and whether purges are answered. The records and connection states are
 * shared with the test's calls under lock_.
 */
#include "telnet_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "host/serial/network/telnet_com_port.h"

namespace testing_support {

namespace {

using namespace telnet;

// Where a connection stands between two bytes. kAfterIac and kSubAfterIac mean that an IAC was
// seen and the next byte decides whether it was a doubled data byte or a command.
enum Parse { kData, kAfterIac, kOption, kSub, kSubAfterIac };

}  // namespace

// A data byte equal to IAC is doubled so that the receiver does not take it for a command: 01 FF
// 02 becomes 01 FF FF 02.
TelnetPeer::Bytes TelnetPeer::Escaped(const Bytes& data) {
  Bytes out;
  for (std::uint8_t byte : data) {
    out.push_back(byte);
    if (byte == kIac) out.push_back(kIac);
  }
  return out;
}

// Only the value is escaped; the IAC bytes of the frame itself must stay single to mark its start
// and end.
TelnetPeer::Bytes TelnetPeer::Subnegotiation(std::uint8_t code, const Bytes& value) {
  Bytes out = {kIac, kSb, kComPort, code};
  const Bytes escaped = Escaped(value);
  out.insert(out.end(), escaped.begin(), escaped.end());
  out.push_back(kIac);
  out.push_back(kSe);
  return out;
}

// `port` is the number in the com entry, not the TCP port. The address has TCP port 0, so bind
// picks a free one and getsockname tells which. The entry is written once the socket listens, so
// whoever reads it can connect.
TelnetPeer::TelnetPeer(const TempRoot& root, int port, Behaviour behaviour)
    : behaviour_(behaviour), modemState_(kModemDsr | kModemCts) {
  const int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listenFd < 0 ||
      ::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd, 16) != 0 ||
      ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::abort();
  }
  port_ = ntohs(address.sin_port);
  entryPath_ = "devices/com" + std::to_string(port);
  root.WriteFile(entryPath_, "rfc2217://127.0.0.1:" + std::to_string(port_) + "\n");
  entryPath_ = root.File(entryPath_);
  ::chmod(entryPath_.c_str(), 0600);
  Serve(listenFd);
}

// The thread must end first, as it calls handlers that use this class's members.
TelnetPeer::~TelnetPeer() {
  Stop();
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

// Needs lock_ held. Reaches the connections accepted so far and does not take in waiting ones.
void TelnetPeer::Broadcast(const Bytes& bytes) {
  for (int fd : connections()) WriteAll(fd, bytes.data(), bytes.size());
}

// Takes no lock itself, because SendRaw does and std::mutex is not recursive. SendRaw leaves the
// bytes as they are, so a test can send telnet commands through it.
void TelnetPeer::Send(const Bytes& data) { SendRaw(Escaped(data)); }

void TelnetPeer::SendRaw(const Bytes& bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  Broadcast(bytes);
}

void TelnetPeer::SendModemState(std::uint8_t state) {
  std::lock_guard<std::mutex> guard(lock_);
  // Kept as well as sent, so that a later connection is told this state in Accepted.
  modemState_ = state;
  Broadcast(Subnegotiation(kServerOffset + kNotifyModemState, {state}));
}

// The data stays set: it goes out ahead of the answer to each receive purge until another call
// replaces it.
void TelnetPeer::SendBeforePurgeAnswer(const Bytes& data) {
  std::lock_guard<std::mutex> guard(lock_);
  beforePurgeAnswer_ = data;
}

void TelnetPeer::DropConnections() {
  std::lock_guard<std::mutex> guard(lock_);
  DropAll();
  // DropAll closes the descriptors without calling Closed, so the parse states and positions kept
  // here are cleared separately.
  connections_.clear();
}

void TelnetPeer::Say(int fd, std::uint8_t verb, std::uint8_t option) {
  const std::uint8_t sequence[3] = {kIac, verb, option};
  WriteAll(fd, sequence, sizeof sequence);
  // Remembers the position taken, so that OnOption does not state it twice.
  connections_[fd].said.emplace_back(verb, option);
}

// As a server does: it offers its options at once, then answers only what it has not yet
// taken a position on.
void TelnetPeer::Accepted(int fd) {
  ++accepted_;
  // Descriptor numbers are reused, so a new connection must not inherit the parse state or
  // positions of an old one.
  connections_[fd] = {};
  if (!behaviour_.negotiates) return;
  Say(fd, kWill, kSuppressGoAhead);
  Say(fd, kDo, kSuppressGoAhead);
  Say(fd, behaviour_.binary ? kWill : kWont, kBinary);
  Say(fd, behaviour_.binary ? kDo : kDont, kBinary);
  Say(fd, behaviour_.comPort ? kDo : kDont, kComPort);
  if (behaviour_.comPort) {
    const Bytes notice = Subnegotiation(kServerOffset + kNotifyModemState, {modemState_});
    WriteAll(fd, notice.data(), notice.size());
  }
}

// Each request is recorded, even when the peer does not negotiate. A reply goes out only to a WILL
// or DO on which no position was taken; without that check two sides could answer each other for
// ever. Example: DO for the COM port option finds no earlier WILL or WONT, is not taken because it
// asks the server's side, and gets WONT. A second DO then gets silence.
void TelnetPeer::OnOption(int fd, std::uint8_t verb, std::uint8_t option) {
  negotiations_.emplace_back(verb, option);
  const Connection& connection = connections_[fd];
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
  Say(fd, aboutUs ? (takes ? kWill : kWont) : (takes ? kDo : kDont), option);
}

void TelnetPeer::OnSubnegotiation(int fd) {
  const Connection& connection = connections_[fd];
  // sub holds the option, the command code and then the value, so fewer than 2 bytes carry no
  // command.
  if (connection.sub.size() < 2 || connection.sub[0] != kComPort) return;
  const Command command{connection.sub[1], Bytes(connection.sub.begin() + 2, connection.sub.end())};
  commands_.push_back(command);
  if (command.code == kPurgeData) {
    if (!behaviour_.answersPurges) return;
    // Written before the answer on the same stream, so the port meets this data while its purge is
    // still unanswered.
    if (!command.value.empty() && (command.value[0] & kPurgeReceive) != 0) {
      const Bytes before = Escaped(beforePurgeAnswer_);
      WriteAll(fd, before.data(), before.size());
    }
  }
  // Echoes the value as accepted, under the command's code raised by kServerOffset. Subnegotiation
  // escapes it again, since Step has removed the doubling.
  const Bytes answer =
      Subnegotiation(static_cast<std::uint8_t>(command.code + kServerOffset), command.value);
  WriteAll(fd, answer.data(), answer.size());
}

void TelnetPeer::Step(int fd, std::uint8_t byte) {
  Connection& connection = connections_[fd];
  switch (connection.parse) {
    case kData:
      if (byte == kIac) {
        connection.parse = kAfterIac;
      } else {
        received_.push_back(byte);
      }
      return;
    case kAfterIac:
      // Set first, so that a two-byte command which no branch below handles is skipped and data
      // goes on after it.
      connection.parse = kData;
      // Must be tested before the kWill range, because IAC is the highest byte value and would
      // pass that test too.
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
      OnOption(fd, connection.verb, byte);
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
        // Whatever byte other than IAC follows, SE or not, ends the subnegotiation and hands it
        // on.
        OnSubnegotiation(fd);
        connection.parse = kData;
      }
      return;
    default:
      connection.parse = kData;
      return;
  }
}

// The state lives in the connection, so a sequence split over two reads goes on where it stopped.
// FF FF 41 adds three bytes to wire_ but only FF 41 to received_.
void TelnetPeer::Arrived(int fd, const std::uint8_t* bytes, std::size_t size) {
  wire_.insert(wire_.end(), bytes, bytes + size);
  for (std::size_t i = 0; i < size; ++i) Step(fd, bytes[i]);
}

}  // namespace testing_support

#include "scripted_peer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "host/sim_device_protocol.h"

namespace testing_support {

namespace {

void WriteAll(int fd, const std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent <= 0) return;  // the port has gone; nothing to tell it any more
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
}

}  // namespace

ScriptedPeer::ScriptedPeer(const TempRoot& root, int port)
    : start_(std::chrono::steady_clock::now()),
      modem_(sim_device::kModemDsr | sim_device::kModemCts) {
  std::filesystem::create_directories(root.File("devices"));
  socketPath_ = root.File("devices/peer" + std::to_string(port) + ".sock");
  linkPath_ = root.File("devices/com" + std::to_string(port));
  ::unlink(socketPath_.c_str());
  ::unlink(linkPath_.c_str());
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (socketPath_.size() >= sizeof address.sun_path) std::abort();
  std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 16) != 0 || ::symlink(socketPath_.c_str(), linkPath_.c_str()) != 0) {
    std::abort();
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { Serve(); });
}

ScriptedPeer::~ScriptedPeer() {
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
  ::unlink(linkPath_.c_str());
  ::unlink(socketPath_.c_str());
}

double ScriptedPeer::Now() const {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
}

std::vector<ScriptedPeer::Event> ScriptedPeer::Events() const {
  std::lock_guard<std::mutex> guard(lock_);
  return events_;
}

std::vector<std::uint8_t> ScriptedPeer::Received() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::uint8_t> bytes;
  for (const Event& event : events_) {
    if (event.kind == Event::Data) bytes.insert(bytes.end(), event.bytes.begin(), event.bytes.end());
  }
  return bytes;
}

void ScriptedPeer::ClearEvents() {
  std::lock_guard<std::mutex> guard(lock_);
  events_.clear();
}

int ScriptedPeer::Connections() {
  std::lock_guard<std::mutex> guard(lock_);
  AcceptWaiting();
  return accepted_;
}

void ScriptedPeer::AnswerWith(
    std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)> answer) {
  std::lock_guard<std::mutex> guard(lock_);
  answer_ = std::move(answer);
}

void ScriptedPeer::SendFrame(int fd, std::uint8_t type, const std::uint8_t* payload, std::size_t size) {
  const std::uint8_t header[3] = {type, static_cast<std::uint8_t>(size & 0xFF),
                                  static_cast<std::uint8_t>(size >> 8)};
  std::vector<std::uint8_t> frame(header, header + 3);
  frame.insert(frame.end(), payload, payload + size);
  WriteAll(fd, frame.data(), frame.size());
}

void ScriptedPeer::Send(const std::vector<std::uint8_t>& bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  // A port that has connected is on the line, whether or not the thread has seen it yet.
  AcceptWaiting();
  for (std::size_t at = 0; at < bytes.size(); at += 65535) {
    const std::size_t size = std::min<std::size_t>(65535, bytes.size() - at);
    for (Connection& connection : connections_) {
      SendFrame(connection.fd, sim_device::kDeviceData, bytes.data() + at, size);
    }
  }
}

void ScriptedPeer::SetModem(std::uint8_t bits) {
  std::lock_guard<std::mutex> guard(lock_);
  AcceptWaiting();
  modem_ = bits;
  for (Connection& connection : connections_) SendFrame(connection.fd, sim_device::kModem, &bits, 1);
}

void ScriptedPeer::AcceptWaiting() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ++accepted_;
    events_.push_back({Event::Connect, Now(), {}});
    connections_.push_back({fd, {}});
    SendFrame(fd, sim_device::kModem, &modem_, 1);
  }
}

bool ScriptedPeer::Receive(Connection& connection) {
  std::uint8_t chunk[4096];
  const ssize_t got = ::recv(connection.fd, chunk, sizeof chunk, MSG_DONTWAIT);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return false;
  if (got < 0) return true;
  connection.pending.insert(connection.pending.end(), chunk, chunk + got);
  while (connection.pending.size() >= 3) {
    const std::size_t size = connection.pending[1] | (static_cast<std::size_t>(connection.pending[2]) << 8);
    if (connection.pending.size() < 3 + size) break;
    const std::uint8_t type = connection.pending[0];
    std::vector<std::uint8_t> payload(connection.pending.begin() + 3, connection.pending.begin() + 3 + static_cast<std::ptrdiff_t>(size));
    connection.pending.erase(connection.pending.begin(), connection.pending.begin() + 3 + static_cast<std::ptrdiff_t>(size));
    HandleFrame(connection, type, payload);
  }
  return true;
}

void ScriptedPeer::HandleFrame(Connection& connection, std::uint8_t type,
                               const std::vector<std::uint8_t>& payload) {
  Event event{Event::Data, Now(), {}};
  switch (type) {
    case sim_device::kData: {
      event.bytes = payload;
      events_.push_back(event);
      if (answer_) {
        const std::vector<std::uint8_t> answer = answer_(payload);
        if (!answer.empty()) SendFrame(connection.fd, sim_device::kDeviceData, answer.data(), answer.size());
      }
      return;
    }
    case sim_device::kLine:
      if (payload.size() < sim_device::kLinePayloadSize) return;
      event.kind = Event::Line;
      event.baud = payload[0] | (payload[1] << 8) | (payload[2] << 16) |
                   (static_cast<std::uint32_t>(payload[3]) << 24);
      event.dataBits = payload[4];
      event.parity = payload[5];
      event.stopBits = payload[6];
      break;
    case sim_device::kDtr: event.kind = Event::Dtr; break;
    case sim_device::kRts: event.kind = Event::Rts; break;
    case sim_device::kBreak: event.kind = Event::Break; break;
    default: return;  // unknown frames are skipped
  }
  if (event.kind != Event::Line) {
    if (payload.empty()) return;
    event.value = payload[0];
  }
  events_.push_back(event);
}

void ScriptedPeer::Serve() {
  for (;;) {
    std::vector<pollfd> watched = {{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stopping_) return;
      for (const Connection& connection : connections_) watched.push_back({connection.fd, POLLIN, 0});
    }
    if (::poll(watched.data(), watched.size(), 1000) <= 0) continue;
    std::lock_guard<std::mutex> guard(lock_);
    if (stopping_) return;
    if ((watched[1].revents & POLLIN) != 0) AcceptWaiting();
    for (std::size_t i = 2; i < watched.size(); ++i) {
      if (watched[i].revents == 0) continue;
      for (Connection& connection : connections_) {
        if (connection.fd != watched[i].fd || Receive(connection)) continue;
        events_.push_back({Event::Disconnect, Now(), {}});
        ::close(connection.fd);
        connection.fd = -1;
      }
    }
    std::erase_if(connections_, [](const Connection& connection) { return connection.fd < 0; });
  }
}

}  // namespace testing_support

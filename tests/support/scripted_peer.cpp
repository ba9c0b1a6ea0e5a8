/*
 * Plays a serial device on a Unix stream socket, in frames of a type byte, a 16-bit length and a
 * payload. What a port sends reaches Arrived, which cuts it into frames, and HandleFrame turns the
 * known ones into timed events, answering data on the same connection when an answer function is
 * set. Send and SetModem go the other way, to every connection. The serving thread and the test's
 * calls share the events, the modem bits and the part frames, so they use them under lock_.
 */
#include "scripted_peer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "host/serial/sim/sim_device_protocol.h"

namespace testing_support {

// Leftover paths go first, since bind and symlink both fail on a name that exists. The link is
// made last, once the socket listens, so a port that finds it can connect.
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
  // The path must fit sun_path together with its ending NUL, which the copy below includes.
  if (socketPath_.size() >= sizeof address.sun_path) std::abort();
  std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  const int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd < 0 ||
      ::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd, 16) != 0 || ::symlink(socketPath_.c_str(), linkPath_.c_str()) != 0) {
    std::abort();
  }
  Serve(listenFd);
}

// The thread has to end before this class's members go, because it calls the handlers that use
// them.
ScriptedPeer::~ScriptedPeer() {
  Stop();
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

// Counts a connection still waiting in the backlog too; one that has closed stays counted.
int ScriptedPeer::Connections() {
  std::lock_guard<std::mutex> guard(lock_);
  AcceptWaiting();
  return accepted_;
}

// The function runs with lock_ held, so it must not call Send, Events or another method that
// locks: std::mutex is not recursive. An empty function turns answering off.
void ScriptedPeer::AnswerWith(
    std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)> answer) {
  std::lock_guard<std::mutex> guard(lock_);
  answer_ = std::move(answer);
}

// The length goes low byte first: 300 bytes (0x012C) give 2C 01. It has 16 bits, so size may not
// pass 65535.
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
  // 70000 bytes go out as frames of 65535 and 4465; an empty vector sends nothing.
  for (std::size_t at = 0; at < bytes.size(); at += 65535) {
    const std::size_t size = std::min<std::size_t>(65535, bytes.size() - at);
    for (int fd : connections()) SendFrame(fd, sim_device::kDeviceData, bytes.data() + at, size);
  }
}

void ScriptedPeer::SetModem(std::uint8_t bits) {
  std::lock_guard<std::mutex> guard(lock_);
  // Comes before modem_ changes: a connection taken in here gets the old bits from Accepted, then
  // the new ones.
  AcceptWaiting();
  modem_ = bits;
  for (int fd : connections()) SendFrame(fd, sim_device::kModem, &bits, 1);
}

void ScriptedPeer::Accepted(int fd) {
  ++accepted_;
  events_.push_back({Event::Connect, Now(), {}});
  pending_[fd].clear();
  SendFrame(fd, sim_device::kModem, &modem_, 1);
}

void ScriptedPeer::Closed(int fd) {
  events_.push_back({Event::Disconnect, Now(), {}});
  pending_.erase(fd);
}

void ScriptedPeer::Arrived(int fd, const std::uint8_t* bytes, std::size_t size) {
  std::vector<std::uint8_t>& pending = pending_[fd];
  pending.insert(pending.end(), bytes, bytes + size);
  // A read may end inside a frame or hold several. A header announcing 2 bytes needs 5 in all;
  // with 4 there, they wait in pending_ for the next call.
  while (pending.size() >= 3) {
    const std::size_t length = pending[1] | (static_cast<std::size_t>(pending[2]) << 8);
    if (pending.size() < 3 + length) break;
    const std::uint8_t type = pending[0];
    std::vector<std::uint8_t> payload(pending.begin() + 3,
                                      pending.begin() + 3 + static_cast<std::ptrdiff_t>(length));
    pending.erase(pending.begin(), pending.begin() + 3 + static_cast<std::ptrdiff_t>(length));
    HandleFrame(fd, type, payload);
  }
}

void ScriptedPeer::HandleFrame(int fd, std::uint8_t type,
                               const std::vector<std::uint8_t>& payload) {
  Event event{Event::Data, Now(), {}};
  switch (type) {
    case sim_device::kData: {
      event.bytes = payload;
      events_.push_back(event);
      if (answer_) {
        const std::vector<std::uint8_t> answer = answer_(payload);
        if (!answer.empty()) SendFrame(fd, sim_device::kDeviceData, answer.data(), answer.size());
      }
      return;
    }
    case sim_device::kLine:
      if (payload.size() < sim_device::kLinePayloadSize) return;
      event.kind = Event::Line;
      // Low byte first: 80 25 00 00 is 0x2580, 9600 baud. The cast keeps the top byte from being
      // shifted into an int's sign bit.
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
    // A line change without its value byte is not recorded.
    if (payload.empty()) return;
    event.value = payload[0];
  }
  events_.push_back(event);
}

}  // namespace testing_support

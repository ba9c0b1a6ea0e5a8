#include "socket_transport.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "answer_pace.h"
#include "host/serial/sim/sim_device_protocol.h"

namespace sim {

namespace {

void WakeUp(void* context) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(*static_cast<int*>(context), &one, sizeof one);
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished reader into
// an error instead of SIGPIPE. After false, part of a frame may already be out, so SendDue drops
// the connection.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

SocketTransport::SocketTransport(Emulator& emulator, const std::string& path)
    : emulator_(emulator), path_(path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    throw std::runtime_error("socket path too long or empty: " + path);
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  struct stat status {};
  if (lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) {
    // A socket that still takes connections is another emulator's, whose port would be left
    // to nobody; one that refuses them is what an emulator that ended left behind.
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool served =
        probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) close(probe);
    if (served) throw std::runtime_error(path + " is served by another emulator");
    unlink(path.c_str());
  }
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 ||
      bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 4) != 0) {
    const std::string reason = std::strerror(errno);
    if (listener_ >= 0) close(listener_);
    throw std::runtime_error("cannot listen on " + path + ": " + reason);
  }
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    close(listener_);
    throw std::runtime_error("eventfd: " + std::string(std::strerror(errno)));
  }
}

SocketTransport::~SocketTransport() {
  Stop();
  if (connection_ >= 0) close(connection_);
  close(listener_);
  close(wake_);
  unlink(path_.c_str());
}

void SocketTransport::Start() {
  if (thread_.joinable()) return;
  emulator_.set_output_hook(&WakeUp, &wake_);
  thread_ = std::thread([this] { Run(); });
}

void SocketTransport::Stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  WakeUp(&wake_);
  thread_.join();
  emulator_.set_output_hook(nullptr, nullptr);
}

void SocketTransport::Accept() {
  const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  // A serial port has one opener at a time, as on Windows, where a second CreateFileA of an
  // open port fails: while the connection that has the adapter is open (in whichever processes
  // hold it), a new one is closed at once, before the device says its lines.
  if (connection_ >= 0 && StillOpen()) {
    close(fd);
    emulator_.OpenRefused(emulator_.Now());
    return;
  }
  if (connection_ >= 0) Drop("port closed");
  connection_ = fd;
  input_.clear();
  // -1 equals no byte value, so the next SendDue sends the modem lines to the new port whatever
  // they are.
  modemSent_ = -1;
  ++connections_;
  connected_ = true;
  emulator_.PortOpened(emulator_.Now());
}

// Takes in what the connection still carries; false once its last holder has closed it.
bool SocketTransport::StillOpen() {
  for (;;) {
    char next = 0;
    // The peek leaves the byte for ReadFrames. An open, idle connection gives EAGAIN and 0 means
    // closed; data is taken in and the loop looks again, so frames sent just before a close still
    // reach the emulator.
    const ssize_t n = recv(connection_, &next, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0 || !ReadFrames()) return false;
  }
}

void SocketTransport::Drop(const char* why) {
  if (connection_ < 0) return;
  close(connection_);
  connection_ = -1;
  input_.clear();
  emulator_.PortClosed(emulator_.Now(), why);
  connected_ = false;
}

bool SocketTransport::SendFrame(std::uint8_t type, const std::uint8_t* payload,
                                std::size_t length) {
  std::vector<std::uint8_t> frame;
  // The length field has 16 bits, low byte first: 300 goes as 0x2C 0x01, and 70000 bytes become
  // frames of 65535 and 4465. With length 0 nothing is sent, except for a modem frame, which goes
  // once in any case.
  while (length > 0 || type == sim_device::kModem) {
    const std::size_t part = std::min<std::size_t>(length, 65535);
    // Header and payload in one send: a port that woke for the header alone would have to
    // wait once more for the bytes it is waiting for.
    frame.assign(
        {type, static_cast<std::uint8_t>(part & 0xFF), static_cast<std::uint8_t>(part >> 8)});
    frame.insert(frame.end(), payload, payload + part);
    if (!WriteAll(connection_, frame.data(), frame.size())) return false;
    if (type == sim_device::kModem) break;
    payload += part;
    length -= part;
  }
  return true;
}

void SocketTransport::SendDue() {
  if (connection_ < 0) {
    emulator_.TakeDue(emulator_.Now());  // no port: the bytes go nowhere
    return;
  }
  const Micros now = emulator_.Now();
  const std::uint8_t modem = emulator_.ModemLines(now);
  if (modem != modemSent_) {
    if (!SendFrame(sim_device::kModem, &modem, 1)) return Drop("port closed: write failed");
    modemSent_ = modem;
  }
  const std::vector<std::uint8_t> bytes = emulator_.TakeDue(now);
  if (bytes.empty()) return;
  if (!SendFrame(sim_device::kDeviceData, bytes.data(), bytes.size())) {
    return Drop("port closed: write failed");
  }
  lookForCommandUntil_ = LookForCommandUntil(emulator_.PortRate());
}

bool SocketTransport::ReadFrames() {
  char buffer[4096];
  const ssize_t n = read(connection_, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  input_.append(buffer, static_cast<std::size_t>(n));
  std::size_t used = 0;
  const Micros now = emulator_.Now();
  // Handles complete frames only; the rest waits in input_ for the next read. With 10 bytes
  // holding a 7-byte frame and the 3-byte header of a frame with 2 payload bytes, used ends at 7
  // and the header stays.
  while (input_.size() - used >= sim_device::kFrameHeaderSize) {
    const auto* head = reinterpret_cast<const std::uint8_t*>(input_.data() + used);
    const std::size_t length = head[1] | (static_cast<std::size_t>(head[2]) << 8);
    if (input_.size() - used < sim_device::kFrameHeaderSize + length) break;
    const std::uint8_t* payload = head + sim_device::kFrameHeaderSize;
    switch (head[0]) {
      case sim_device::kData:
        emulator_.ReceiveWrite(payload, length, now);
        break;
      case sim_device::kLine:
        if (length >= sim_device::kLinePayloadSize) {
          // Low byte first: 0x80 0x25 0x00 0x00 is 9600. The top byte is cast before the shift
          // because it could reach the sign bit of an int.
          const std::uint32_t baud = payload[0] | (payload[1] << 8) | (payload[2] << 16) |
                                     (static_cast<std::uint32_t>(payload[3]) << 24);
          emulator_.LineFormat(baud, payload[4], payload[5], now);
        }
        break;
      case sim_device::kDtr:
        if (length >= 1) emulator_.SetDtr(payload[0] != 0, now);
        break;
      case sim_device::kRts:
        if (length >= 1) emulator_.SetRts(payload[0] != 0, now);
        break;
      case sim_device::kBreak:
        if (length >= 1) emulator_.SetBreak(payload[0] != 0, now);
        break;
      default:
        break;  // unknown frames are skipped
    }
    used += sim_device::kFrameHeaderSize + length;
  }
  // Erased once, after the loop, as payload points into input_ while the frames are handled.
  input_.erase(0, used);
  return true;
}

bool SocketTransport::Settle(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return false;
  std::unique_lock<std::mutex> lock(settleLock_);
  const std::uint64_t ticket = ++settleAsked_;
  WakeUp(&wake_);
  return settled_.wait_for(lock, limit, [&] { return settleServed_ >= ticket; });
}

// Everything that has reached the socket so far: a connection waiting to be accepted first
// (what it carries is the port's too), then what the open connection holds.
void SocketTransport::TakeInAll() {
  for (;;) {
    pollfd waiting = {listener_, POLLIN, 0};
    if (poll(&waiting, 1, 0) <= 0 || (waiting.revents & POLLIN) == 0) break;
    Accept();
  }
  if (connection_ >= 0 && !StillOpen()) Drop("port closed");
}

void SocketTransport::Run() {
  KeepAnswersOnTime();
  while (!stop_) {
    SendDue();
    pollfd fds[3] = {{wake_, POLLIN, 0}, {listener_, POLLIN, 0}, {connection_, POLLIN, 0}};
    // Wake for the next answer that falls due, and now and then for DSR (power drops).
    const Micros wait = SleepBeforeAnswer(emulator_.NextDue(), emulator_.Now(), 10000);
    const int ready = PollPaced(fds, connection_ >= 0 ? 3 : 2, wait, lookForCommandUntil_);
    if (ready < 0) continue;
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] const ssize_t got = read(wake_, &count, sizeof count);
    }
    if (fds[1].revents & POLLIN) Accept();
    if (connection_ >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (!ReadFrames()) Drop("port closed");
    }
    std::uint64_t asked = 0;
    {
      std::lock_guard<std::mutex> lock(settleLock_);
      asked = settleAsked_;
    }
    if (asked != settleServed_) {
      TakeInAll();  // all that was sent before the request was made
      std::lock_guard<std::mutex> lock(settleLock_);
      settleServed_ = asked;
      settled_.notify_all();
    }
  }
}

SocketAdapter::SocketAdapter(const std::string& path, const EmulatorConfig& config)
    : emulator_(std::make_unique<Emulator>(config)),
      transport_(std::make_unique<SocketTransport>(*emulator_, path)) {
  transport_->Start();
}

bool LinkComPort(const std::string& root, int n, const std::string& target) {
  const std::string directory = root + "/devices";
  // Creates the last level only: root itself has to exist.
  if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return false;
  const std::string link = directory + "/com" + std::to_string(n);
  // The result is not checked: if the old entry cannot be removed, symlink fails on it and sets
  // errno.
  unlink(link.c_str());
  return symlink(target.c_str(), link.c_str()) == 0;
}

bool LinkComPort(int n, const std::string& target) {
  const char* root = std::getenv("VESTRAL_ROOT");
  // An empty variable counts as unset; errno is set by hand because no system call has failed
  // here.
  if (root == nullptr || root[0] == '\0') {
    errno = ENOENT;
    return false;
  }
  return LinkComPort(root, n, target);
}

}  // namespace sim

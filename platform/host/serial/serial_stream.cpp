// What the simulated-device and network drivers share: both read a socket into the device
// record under its lock, parse it there into the shared input queue, and at times wait for the
// device to say something before they go on.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "host/serial/serial_device.h"
#include "host/time/clock.h"

namespace host {
namespace {

// How a look at the socket went: whether bytes came, and whether it is empty for now.
struct Received {
  bool got = false;
  bool drained = false;
};

// The socket's bytes into the record's raw bytes. The end of the stream, or an error, is the
// device's end gone.
Received ReceiveRaw(int fd, SerialDeviceRecord* record) {
  if (record->peerClosed != 0) return {false, true};
  if (record->rawCount >= kSerialRawCapacity) return {false, false};
  const std::size_t room = kSerialRawCapacity - record->rawCount;
  const ssize_t got = ::recv(fd, record->raw + record->rawCount, room, MSG_DONTWAIT);
  if (got > 0) {
    record->rawCount += static_cast<std::uint32_t>(got);
    // Less than there was room for: the socket had no more.
    return {true, static_cast<std::size_t>(got) < room};
  }
  if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    record->peerClosed = 1;
  }
  return {false, true};
}

}  // namespace

bool StreamDriver::Pump() {
  bool moved = false;
  for (;;) {
    const Received received = ReceiveRaw(fd_, record_);
    const bool parsed = Parse();
    moved = moved || received.got || parsed;
    // A socket that had no more has given all that has arrived; one that filled the raw
    // bytes may hold more once they are parsed.
    if (received.drained || !(received.got || parsed)) break;
  }
  return moved;
}

std::size_t StreamDriver::QueueInput(const std::uint8_t* bytes, std::size_t count) {
  const std::size_t taken = std::min<std::size_t>(count, kSerialInputCapacity - record_->inCount);
  for (std::size_t i = 0; i < taken; ++i) {
    record_->in[(record_->inHead + record_->inCount + i) % kSerialInputCapacity] = bytes[i];
  }
  record_->inCount += static_cast<std::uint32_t>(taken);
  return taken;
}

std::size_t StreamDriver::TakeInput(BYTE* into, std::size_t most) {
  const std::size_t count = std::min<std::size_t>(most, record_->inCount);
  for (std::size_t i = 0; i < count; ++i) {
    into[i] = record_->in[(record_->inHead + i) % kSerialInputCapacity];
  }
  record_->inHead = static_cast<std::uint32_t>((record_->inHead + count) % kSerialInputCapacity);
  record_->inCount -= static_cast<std::uint32_t>(count);
  return count;
}

void StreamDriver::ClearInput() {
  record_->inHead = 0;
  record_->inCount = 0;
}

void StreamDriver::PumpUntil(std::int64_t milliseconds, const std::function<bool()>& done) {
  const std::int64_t end = NowMs() + milliseconds;
  for (;;) {
    Pump();
    const std::int64_t left = end - NowMs();
    if (done() || record_->peerClosed != 0 || left <= 0) return;
    pollfd readable = {fd_, POLLIN, 0};
    ::poll(&readable, 1, static_cast<int>(std::min<std::int64_t>(left, 1000)));
  }
}

}  // namespace host

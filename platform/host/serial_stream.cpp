// What the simulated-device and network drivers share: both read a socket into the device
// record under its lock, parse it there into the shared input queue, and at times wait for the
// device to say something before they go on.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "host/clock.h"
#include "host/serial_device.h"

namespace host {
namespace {

// The socket's bytes into the record's raw bytes; true when any came. The end of the stream,
// or an error, is the device's end gone.
bool ReceiveRaw(int fd, SerialDeviceRecord* record) {
  if (record->peerClosed != 0 || record->rawCount >= kSerialRawCapacity) return false;
  const ssize_t got = ::recv(fd, record->raw + record->rawCount,
                             kSerialRawCapacity - record->rawCount, MSG_DONTWAIT);
  if (got > 0) {
    record->rawCount += static_cast<std::uint32_t>(got);
    return true;
  }
  if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    record->peerClosed = 1;
  }
  return false;
}

}  // namespace

bool StreamDriver::Pump() {
  bool moved = false;
  for (;;) {
    bool progress = ReceiveRaw(fd_, record_);
    if (Parse()) progress = true;
    if (!progress) break;
    moved = true;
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

// The simulated-device driver: a Unix stream socket carrying the frames of
// sim_device_protocol.h. Frames are read and parsed only under the record's lock and only into
// the record, so that processes sharing the device never split a frame and never take bytes
// that another process's read asked for.
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/serial/serial_device.h"
#include "host/serial/sim/sim_device_protocol.h"
#include "host/time/clock.h"

namespace host {
namespace {

constexpr std::size_t kDataFrameBytes = 1024;
constexpr int kFrameSendLimitMs = 2000;
constexpr std::int64_t kModemWaitMs = 500;

class SimulatedDriver : public StreamDriver {
 public:
  using StreamDriver::StreamDriver;

  bool Start() override {
    DCB& dcb = record_->dcb;
    dcb = OpenedLine(9600);
    // Before the device has said otherwise, its lines are taken as down.
    record_->modemLines = 0;
    // A device that closes the connection at once, before it says its lines, is open already
    // (by another holder): the port's second open fails as on Windows.
    if (!SendLine(dcb) || !SendFlag(sim_device::kDtr, true) || !SendFlag(sim_device::kRts, true)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    AwaitModemLines();
    if (record_->peerClosed != 0 && record_->modemKnown == 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    return true;
  }

  bool ApplyLine(const DCB& next) override {
    const DCB& now = record_->dcb;
    bool sent = true;
    if (next.BaudRate != now.BaudRate || next.ByteSize != now.ByteSize ||
        next.Parity != now.Parity || next.StopBits != now.StopBits) {
      sent = SendLine(next) && sent;
    }
    if (DtrAsserted(next) != DtrAsserted(now))
      sent = SendFlag(sim_device::kDtr, DtrAsserted(next)) && sent;
    if (RtsAsserted(next) != RtsAsserted(now))
      sent = SendFlag(sim_device::kRts, RtsAsserted(next)) && sent;
    if (!sent) SetLastError(ERROR_GEN_FAILURE);
    return sent;
  }

  bool SetBreak(bool on) override {
    if (!SendFlag(sim_device::kBreak, on)) {
      SetLastError(ERROR_GEN_FAILURE);
      return false;
    }
    return true;
  }

  void ClearOutput() override {}

  long Transmit(const BYTE* data, std::size_t size) override {
    if (size == 0) return 0;
    const std::size_t chunk = std::min(size, kDataFrameBytes);
    std::uint8_t frame[sim_device::kFrameHeaderSize + kDataFrameBytes];
    frame[0] = sim_device::kData;
    frame[1] = static_cast<std::uint8_t>(chunk & 0xFF);
    frame[2] = static_cast<std::uint8_t>(chunk >> 8);
    std::memcpy(frame + sim_device::kFrameHeaderSize, data, chunk);
    const std::size_t total = sim_device::kFrameHeaderSize + chunk;
    const ssize_t sent = ::send(fd_, frame, total, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
      return -1;
    }
    // A frame once begun is finished before anybody else may send.
    if (static_cast<std::size_t>(sent) < total &&
        !SendAll(frame + sent, total - static_cast<std::size_t>(sent))) {
      return -1;
    }
    return static_cast<long>(chunk);
  }

 private:
  bool SendAll(const std::uint8_t* bytes, std::size_t size) {
    const std::int64_t end = NowMs() + kFrameSendLimitMs;
    while (size > 0) {
      const ssize_t sent = ::send(fd_, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent > 0) {
        bytes += sent;
        size -= static_cast<std::size_t>(sent);
        continue;
      }
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      const std::int64_t left = end - NowMs();
      if (left <= 0) return false;
      pollfd writable = {fd_, POLLOUT, 0};
      ::poll(&writable, 1, static_cast<int>(std::min<std::int64_t>(left, 50)));
    }
    return true;
  }

  // A port knows its modem lines from the moment it is open: the device says them as soon as
  // it has accepted, so the open waits a little for that (not for ever: a device may not).
  void AwaitModemLines() {
    PumpUntil(kModemWaitMs, [this] { return record_->modemKnown != 0; });
  }

  bool SendFrame(std::uint8_t type, const std::uint8_t* payload, std::size_t size) {
    std::uint8_t frame[sim_device::kFrameHeaderSize + sim_device::kLinePayloadSize];
    if (size > sim_device::kLinePayloadSize) return false;
    frame[0] = type;
    frame[1] = static_cast<std::uint8_t>(size & 0xFF);
    frame[2] = static_cast<std::uint8_t>(size >> 8);
    if (size > 0) std::memcpy(frame + sim_device::kFrameHeaderSize, payload, size);
    return SendAll(frame, sim_device::kFrameHeaderSize + size);
  }

  bool SendFlag(std::uint8_t type, bool on) {
    const std::uint8_t value = on ? 1 : 0;
    return SendFrame(type, &value, 1);
  }

  bool SendLine(const DCB& dcb) {
    const std::uint8_t payload[sim_device::kLinePayloadSize] = {
        static_cast<std::uint8_t>(dcb.BaudRate & 0xFF),
        static_cast<std::uint8_t>((dcb.BaudRate >> 8) & 0xFF),
        static_cast<std::uint8_t>((dcb.BaudRate >> 16) & 0xFF),
        static_cast<std::uint8_t>((dcb.BaudRate >> 24) & 0xFF),
        dcb.ByteSize,
        dcb.Parity,
        dcb.StopBits};
    return SendFrame(sim_device::kLine, payload, sizeof payload);
  }

  // Parses raw bytes into frames as far as the input queue has room; true when anything moved.
  bool Parse() override {
    std::size_t used = 0;
    const std::size_t available = record_->rawCount;
    while (used < available) {
      if (record_->headerCount < sim_device::kFrameHeaderSize) {
        record_->header[record_->headerCount++] = record_->raw[used++];
        if (record_->headerCount == sim_device::kFrameHeaderSize) {
          record_->frameType = record_->header[0];
          record_->frameLeft = static_cast<std::uint32_t>(record_->header[1]) |
                               (static_cast<std::uint32_t>(record_->header[2]) << 8);
          record_->payloadCount = 0;
          if (record_->frameLeft == 0) EndFrame();
        }
        continue;
      }
      const std::size_t left = std::min<std::size_t>(record_->frameLeft, available - used);
      std::size_t take = left;
      if (record_->frameType == sim_device::kDeviceData) {
        take = QueueInput(record_->raw + used, left);
        if (take == 0) break;  // the queue is full: the rest waits in the socket
      } else {
        for (std::size_t i = 0; i < take; ++i) {
          if (record_->payloadCount < sizeof record_->payload) {
            record_->payload[record_->payloadCount] = record_->raw[used + i];
          }
          ++record_->payloadCount;
        }
      }
      used += take;
      record_->frameLeft -= static_cast<std::uint32_t>(take);
      if (record_->frameLeft == 0) EndFrame();
    }
    if (used > 0) {
      std::memmove(record_->raw, record_->raw + used, available - used);
      record_->rawCount = static_cast<std::uint32_t>(available - used);
    }
    return used > 0;
  }

  void EndFrame() {
    if (record_->frameType == sim_device::kModem && record_->payloadCount >= 1) {
      record_->modemLines = record_->payload[0];
      record_->modemKnown = 1;
    }
    record_->headerCount = 0;
    record_->frameLeft = 0;
    record_->payloadCount = 0;
  }
};

}  // namespace

std::unique_ptr<SerialDriver> MakeSimulatedDriver(int fd, SerialDeviceRecord* record) {
  return std::make_unique<SimulatedDriver>(fd, record);
}

}  // namespace host

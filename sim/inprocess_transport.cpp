#include "inprocess_transport.h"

#include <algorithm>
#include <cstring>

namespace sim {

bool InProcessTransport::Open() {
  if (open_) {
    emulator_.OpenRefused(emulator_.Now());
    return false;
  }
  // What fell due while no port had the adapter open went nowhere.
  due_.clear();
  emulator_.TakeDue(emulator_.Now(), due_);
  due_.clear();
  open_ = true;
  ++connections_;
  emulator_.PortOpened(emulator_.Now());
  return true;
}

void InProcessTransport::Close() {
  open_ = false;
  due_.clear();
  emulator_.PortClosed(emulator_.Now());
}

void InProcessTransport::Line(std::uint32_t baud, std::uint8_t dataBits, std::uint8_t parity,
                              std::uint8_t /*stopBits*/) {
  emulator_.LineFormat(baud, dataBits, parity, emulator_.Now());
}

void InProcessTransport::Dtr(bool on) { emulator_.SetDtr(on, emulator_.Now()); }
void InProcessTransport::Rts(bool on) { emulator_.SetRts(on, emulator_.Now()); }
void InProcessTransport::Break(bool on) { emulator_.SetBreak(on, emulator_.Now()); }

void InProcessTransport::Write(const std::uint8_t* bytes, std::size_t count) {
  emulator_.ReceiveWrite(bytes, count, emulator_.Now());
}

std::size_t InProcessTransport::Read(std::uint8_t* into, std::size_t most) {
  if (due_.size() < most) emulator_.TakeDue(emulator_.Now(), due_);
  const std::size_t count = std::min(most, due_.size());
  if (count > 0) std::memcpy(into, due_.data(), count);
  due_.erase(due_.begin(), due_.begin() + static_cast<std::ptrdiff_t>(count));
  return count;
}

std::int64_t InProcessTransport::MicrosUntilNextByte() {
  if (!due_.empty()) return 0;
  const std::optional<Micros> next = emulator_.NextDue();
  if (!next) return -1;
  return std::max<Micros>(*next - emulator_.Now(), 0);
}

std::uint8_t InProcessTransport::ModemLines() { return emulator_.ModemLines(emulator_.Now()); }

}  // namespace sim

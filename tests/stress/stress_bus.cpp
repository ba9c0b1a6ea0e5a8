/*
 * Builds the data that callers send and the answers they compare with, and reads the clock and the
 * log lines that the checks rest on.
 */
#include "stress_bus.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace stress {

std::vector<sim::Identity> WalkOrder(int port) {
  std::vector<sim::Identity> ids;
  for (int k = 0; k < kDevicesPerBus; ++k) ids.push_back(DeviceId(port, k));
  std::sort(ids.begin(), ids.end(), [](const sim::Identity& a, const sim::Identity& b) {
    for (int n = 0; n < 64; ++n) {
      // Takes the lowest bit of each byte first: a first byte of 0x10 sorts before 0x28, since bit
      // 3 is the first to differ.
      const int bitA = (a[n / 8] >> (n % 8)) & 1;
      const int bitB = (b[n / 8] >> (n % 8)) & 1;
      if (bitA != bitB) return bitA == 0;
    }
    return false;
  });
  return ids;
}

std::vector<std::uint8_t> MemoryRead(int port, int k, std::uint8_t address, std::size_t count) {
  const sim::Identity id = DeviceId(port, k);
  std::vector<std::uint8_t> block;
  block.reserve(11 + count);
  block.push_back(0x55);
  for (const std::uint8_t byte : id) block.push_back(byte);
  block.push_back(0xAA);
  block.push_back(address);
  // The header is 11 bytes, 8 of them the identity; each 0xFF after it holds the place of one
  // answer byte.
  block.resize(11 + count, 0xFF);
  return block;
}

std::vector<std::uint8_t> MemoryReadAnswers(int port, int k, std::uint8_t address,
                                            std::size_t count) {
  // A count of 0 gives the header alone, which comes back as sent.
  std::vector<std::uint8_t> answers = MemoryRead(port, k, address, 0);
  for (std::size_t i = 0; i < count; ++i) {
    answers.push_back(MemoryByte(port, k, (address + i) % sim::kMemorySize));
  }
  return answers;
}

std::int64_t NowMicros() {
  timespec now = {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// On false the event may be partly filled.
bool ParseEvent(const std::string& line, Event& event) {
  std::istringstream in(line);
  std::string kind;
  if (!(in >> kind) || kind.size() != 1) return false;
  event = Event{};
  event.kind = kind[0];
  if (!(in >> event.port >> event.handle)) return false;
  if (event.kind == 'D') {
    // The text keeps the space that follows the handle.
    std::getline(in, event.text);
    return true;
  }
  if (!(in >> event.t0 >> event.t1)) return false;
  if (event.kind != 'G' && !(in >> event.result)) return false;
  if (event.kind == 'O' && !(in >> event.text)) return false;
  return true;
}

}  // namespace stress

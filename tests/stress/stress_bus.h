// What the stress program and its callers agree on: the devices on each emulated adapter and
// their memories, the block that reads a memory, and the lines each caller writes to its log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/device.h"

namespace stress {

constexpr int kFirstPort = 1;
constexpr int kDevicesPerBus = 3;

inline sim::Identity DeviceId(int port, int k) {
  return sim::MakeIdentity(k == 2 ? 0x10 : 0x28, 0x1000u * static_cast<unsigned>(port) +
                                                     0x51u * static_cast<unsigned>(k + 1));
}

inline std::uint8_t MemoryByte(int port, int k, std::size_t i) {
  return static_cast<std::uint8_t>(
      (i * 13 + static_cast<std::size_t>(port) * 41 + static_cast<std::size_t>(k) * 7) ^ 0x5C);
}

// The identities of a port's bus in the order a search walk finds them: of two, the one with a
// 0 at the first bit where they differ, from bit 0 of byte 0 upwards.
std::vector<sim::Identity> WalkOrder(int port);

// Reads `count` bytes of device k's memory from `address`; and what a healthy bus answers.
std::vector<std::uint8_t> MemoryRead(int port, int k, std::uint8_t address, std::size_t count);
std::vector<std::uint8_t> MemoryReadAnswers(int port, int k, std::uint8_t address,
                                            std::size_t count);

// Microseconds on the monotonic clock, the same for every process of the machine.
std::int64_t NowMicros();

// A caller's log, one line per event, each written whole with one write:
//   G port handle t0 t1               a session granted (t0 before the call, t1 after)
//   O port handle t0 t1 result call   a call on it (ZNSetup or a bus call), with its result
//   E port handle t0 t1 result        ZNEndSession
//   D port handle text                the data of a successful call differs from the bus's
struct Event {
  char kind = 0;
  int port = 0;
  std::int32_t handle = 0;
  std::int64_t t0 = 0;
  std::int64_t t1 = 0;
  int result = 0;
  std::string text;  // D: what differs; O: the call's name
};
bool ParseEvent(const std::string& line, Event& event);

}  // namespace stress

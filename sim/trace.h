// What reached the adapter and what it did: every byte received with the mode it was taken in,
// every line event with its time (and, where a state ends, how long it lasted), every answer
// byte, pulses and power-on resets. Times are microseconds since the emulator started.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

using Micros = std::int64_t;

enum class TraceKind : std::uint8_t {
  kByte,     // a byte from the port; `reception` says how the chip took it
  kAnswer,   // a byte towards the port (after faults); `note` names a fault
  kRate,     // the port's line rate (value = baud, length = how long the rate before it lasted;
             // note names a format the chip cannot read)
  kBreak,    // value 1 begins, 0 ends (length = how long it was held)
  kDtr,      // value 1 raised, 0 dropped (on raising, length = how long it was low)
  kRts,      // as kDtr
  kPulse,    // value: 1 strong pull-up, 3 programming voltage begins; 0 back to normal level
  kPowerOn,  // the chip is in its power-on state; note says why
  kNote,     // anything else worth seeing (connections, faults switched, devices changed)
};

enum class Reception : std::uint8_t {
  kCommand,    // taken as a command or configuration byte
  kData,       // taken in data mode (a byte time slot, or half of an escaped 0xE3 pair)
  kTiming,     // the first byte after a power-on reset
  kGarbage,    // arrived at a line rate or format other than the chip's: never understood
  kUnpowered,  // the chip had no power
  kAbsent,     // no adapter on the port (silence, unplugged)
};

struct TraceEntry {
  TraceKind kind = TraceKind::kNote;
  Micros time = 0;
  std::uint8_t byte = 0;
  Reception reception = Reception::kCommand;
  std::uint32_t value = 0;
  Micros length = 0;
  std::string note;
};

const char* ReceptionName(Reception reception);
// One line, e.g. "   1.250 ms  rx 0xC5 timing" or "  61.002 ms  break off (60.001 ms)".
std::string FormatTraceEntry(const TraceEntry& entry);

class Trace {
 public:
  void Add(const TraceEntry& entry);
  // The entries kept (all of them unless a limit made room by dropping the oldest).
  const std::vector<TraceEntry>& entries() const { return entries_; }
  void Clear();
  // Keep at most about `limit` entries (0: no limit), for programs that run for long.
  void set_limit(std::size_t limit) { limit_ = limit; }
  // Entries dropped so far: entries()[i] is entry number dropped() + i since the start.
  std::size_t dropped() const { return dropped_; }
  // All bytes that reached the port side of the adapter, in order, however they were taken.
  std::vector<std::uint8_t> Received() const;
  // Only the bytes taken in this way.
  std::vector<std::uint8_t> Received(Reception reception) const;
  std::vector<std::uint8_t> Answers() const;
  std::string Format() const;

 private:
  std::vector<TraceEntry> entries_;
  std::size_t limit_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace sim

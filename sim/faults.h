// Faults of the answer stream, switched at run time: silence (no adapter answers or even
// listens), answer bytes lost, damaged or replaced at a given position, at the next answer to a
// given byte, or at random with a seed, an extra byte after an answer, and answers late. Positions
// count answer bytes from the moment the fault is set (0 is the next answer). The faults that
// concern the chip or the bus as a whole (unplug and replug, unsolicited bytes, a short, devices
// coming and going) are operations of the Emulator.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace sim {

class Faults {
 public:
  bool silent() const { return silent_; }
  void set_silent(bool silent) { silent_ = silent; }

  void LoseAnswer(std::size_t position);
  // The byte at that position is sent XORed with `mask` (not 0).
  void DamageAnswer(std::size_t position, std::uint8_t mask = 0x5A);
  // Each answer byte is lost (or damaged) with this probability; 0 switches it off.
  void LoseAtRandom(double probability, std::uint32_t seed);
  void DamageAtRandom(double probability, std::uint32_t seed);
  // The answers to each write come late by a random time from 0 to `most` microseconds, drawn
  // afresh for every write; 0 switches it off.
  void LateAtRandom(std::int64_t most, std::uint32_t seed);
  // How late the answers to the write now taken in come (0 unless LateAtRandom is on).
  std::int64_t Lateness();
  void ExtraAfterAnswer(std::size_t position, std::uint8_t extra);
  // The byte at that position is sent as `value`, whatever it was.
  void ReplaceAnswer(std::size_t position, std::uint8_t value);
  // The same, for the next answer to a byte equal to `cause` (e.g. 0xC5, a reset), whenever
  // it comes; `times` answers in a row to that byte are affected.
  void LoseAnswerTo(std::uint8_t cause, int times = 1);
  void DamageAnswerTo(std::uint8_t cause, std::uint8_t mask, int times = 1);
  void ReplaceAnswerTo(std::uint8_t cause, std::uint8_t value, int times = 1);
  void ExtraAfterAnswerTo(std::uint8_t cause, std::uint8_t extra, int times = 1);
  // Everything back to a healthy adapter.
  void Clear();

  // Passes one answer byte through the faults: appends what goes out (nothing, the byte,
  // a damaged byte, or the byte and an extra one) and names the fault in `note`.
  // `cause` is the received byte the answer belongs to.
  void Apply(std::uint8_t answer, std::uint8_t cause, std::vector<std::uint8_t>& out,
             std::string& note);

 private:
  enum class Action : std::uint8_t { kLose, kDamage, kReplace, kExtra };
  struct Planned {
    Action action;
    std::uint8_t value;
  };
  struct ByCause {
    std::uint8_t cause;
    Planned planned;
    int times;
  };
  void PlanFor(std::uint8_t cause, Action action, std::uint8_t value, int times);
  bool silent_ = false;
  std::uint64_t position_ = 0;  // answers passed so far
  std::multimap<std::uint64_t, Planned> planned_;
  std::vector<ByCause> byCause_;
  double loseProbability_ = 0;
  double damageProbability_ = 0;
  std::int64_t latest_ = 0;
  std::mt19937 loseRandom_;
  std::mt19937 damageRandom_;
  std::mt19937 lateRandom_;
};

}  // namespace sim

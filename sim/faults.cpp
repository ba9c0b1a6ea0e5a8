#include "faults.h"

namespace sim {

void Faults::LoseAnswer(std::size_t position) {
  // position_ counts the answers handled so far, which turns the relative position into an
  // absolute one. After 7 answers, 0 means the next one and 2 is stored as 9.
  planned_.insert({position_ + position, {Action::kLose, 0}});
}

void Faults::DamageAnswer(std::size_t position, std::uint8_t mask) {
  // A mask of 0 would change nothing, and Apply() reads 0 as "no damage", so another value takes
  // its place.
  planned_.insert({position_ + position, {Action::kDamage, mask == 0 ? std::uint8_t{0x5A} : mask}});
}

void Faults::ExtraAfterAnswer(std::size_t position, std::uint8_t extra) {
  planned_.insert({position_ + position, {Action::kExtra, extra}});
}

void Faults::ReplaceAnswer(std::size_t position, std::uint8_t value) {
  planned_.insert({position_ + position, {Action::kReplace, value}});
}

void Faults::PlanFor(std::uint8_t cause, Action action, std::uint8_t value, int times) {
  if (times > 0) byCause_.push_back({cause, {action, value}, times});
}

void Faults::LoseAnswerTo(std::uint8_t cause, int times) {
  PlanFor(cause, Action::kLose, 0, times);
}

void Faults::DamageAnswerTo(std::uint8_t cause, std::uint8_t mask, int times) {
  PlanFor(cause, Action::kDamage, mask == 0 ? std::uint8_t{0x5A} : mask, times);
}

void Faults::ReplaceAnswerTo(std::uint8_t cause, std::uint8_t value, int times) {
  PlanFor(cause, Action::kReplace, value, times);
}

void Faults::ExtraAfterAnswerTo(std::uint8_t cause, std::uint8_t extra, int times) {
  PlanFor(cause, Action::kExtra, extra, times);
}

void Faults::LoseAtRandom(double probability, std::uint32_t seed) {
  loseProbability_ = probability;
  // Seeding makes a run repeatable. Loss and damage have separate generators, so turning one on
  // does not shift the other's sequence.
  loseRandom_.seed(seed);
}

void Faults::DamageAtRandom(double probability, std::uint32_t seed) {
  damageProbability_ = probability;
  damageRandom_.seed(seed);
}

void Faults::LateAtRandom(std::int64_t most, std::uint32_t seed) {
  latest_ = most > 0 ? most : 0;
  lateRandom_.seed(seed);
}

std::int64_t Faults::Lateness() {
  if (latest_ == 0) return 0;
  return std::uniform_int_distribution<std::int64_t>(0, latest_)(lateRandom_);
}

void Faults::Clear() {
  silent_ = false;
  planned_.clear();
  byCause_.clear();
  loseProbability_ = 0;
  damageProbability_ = 0;
  latest_ = 0;
}

static bool Happens(double probability, std::mt19937& random) {
  if (probability <= 0) return false;
  return std::uniform_real_distribution<double>(0.0, 1.0)(random) < probability;
}

void Faults::Apply(std::uint8_t answer, std::uint8_t cause, std::vector<std::uint8_t>& out,
                   std::string& note) {
  // Counts every answer, lost ones included.
  const std::uint64_t position = position_++;
  bool lost = Happens(loseProbability_, loseRandom_);
  std::uint8_t damage = Happens(damageProbability_, damageRandom_) ? std::uint8_t{0x5A} : 0;
  bool replaced = false;
  std::uint8_t replacement = 0;
  std::vector<std::uint8_t> extras;
  // If several plans meet on one answer, the last damage mask or replacement wins, while extra
  // bytes add up. A planned mask also overrides a random one.
  const auto take = [&](const Planned& planned) {
    if (planned.action == Action::kLose) lost = true;
    if (planned.action == Action::kDamage) damage = planned.value;
    if (planned.action == Action::kReplace) {
      replaced = true;
      replacement = planned.value;
    }
    if (planned.action == Action::kExtra) extras.push_back(planned.value);
  };
  const auto [first, last] = planned_.equal_range(position);
  for (auto it = first; it != last; ++it) take(it->second);
  planned_.erase(first, last);
  for (ByCause& planned : byCause_) {
    // Every entry for this cause acts on the same answer, and each uses up one of its times.
    if (planned.cause != cause || planned.times <= 0) continue;
    take(planned.planned);
    --planned.times;
  }
  std::erase_if(byCause_, [](const ByCause& planned) { return planned.times <= 0; });
  // Loss beats replacement, and replacement beats damage. Damage flips the mask's bits: 0x41 with
  // 0x5A becomes 0x1B.
  if (lost) {
    note = "fault: answer lost";
  } else if (replaced) {
    out.push_back(replacement);
    note = "fault: answer replaced";
  } else if (damage != 0) {
    out.push_back(static_cast<std::uint8_t>(answer ^ damage));
    note = "fault: answer damaged";
  } else {
    out.push_back(answer);
  }
  // Extra bytes are sent even when the answer itself is lost, so out may hold only them.
  for (std::uint8_t extra : extras) {
    out.push_back(extra);
    note += note.empty() ? "fault: extra byte" : ", extra byte";
  }
}

}  // namespace sim

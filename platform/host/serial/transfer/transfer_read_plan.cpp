// The read plan: a read that its caller waits for looks for its answers when they are due after
// the last write, as late as the answers of its exchange's shape came before.
#include <algorithm>
#include <atomic>
#include <cstdint>

#include "host/serial/transfer/transfer_record.h"
#include "host/time/clock.h"

namespace host::transfer {

namespace {

// A read that its caller waits for looks for its answers when they are due after the last write
// (at the line's rate, and as much later as they came last time). It blocks until shortly
// before then, spins without a system call to the moment, and looks; if they are not all there
// it looks a few more times, shortly one after the other, and only then blocks as before. A
// thread that blocks takes tens of microseconds to wake, a share of an exchange at the fast
// rates; the spin covers that wake-up. While it blocks for its look it does not watch the line
// (unless an interval time-out needs to see each byte come): every answer that came would wake
// it, and they are not all due before then. Answers due further off than the longest plan are
// waited for as before; so an abort from another process, which only a look sees, is seen at
// most that late.
constexpr std::int64_t kLongestPlanMicros = 50000;
constexpr std::int64_t kSpinMicros = 100;
constexpr std::int64_t kLookAgainSoonMicros = 10;
constexpr int kMoreLooks = 4;
// A read that found its answers at its first look may have found them late: the next one
// looks this much earlier, and twice as much earlier again each time that repeats (up to the
// longest), so that a figure far too late, from one exchange that was slow, soon mends.
constexpr std::int64_t kEarlierMicros = 10;
constexpr std::int64_t kMostEarlierMicros = 5000;
// Answers this late are no answers to the write but something else the read waited for.
constexpr std::int64_t kLongestLateMicros = 100000;

// A read's exchange shape: the last write's length and its own (never 0).
std::uint32_t ExchangeShape(const Transfer& transfer) {
  const std::uint32_t written = std::min<std::uint32_t>(
      transfer.device->lastWriteLength.load(std::memory_order_relaxed), 0xFFFF);
  return (written << 16 | std::min<std::uint32_t>(transfer.length, 0xFFFF)) + 1;
}
// How late the answers of this read's shape came, as kept (nullptr: not kept).
SerialObject::AnswersLate* KeptLate(const Transfer& transfer, std::uint32_t shape) {
  for (SerialObject::AnswersLate& kept : transfer.device->answersLate) {
    if (kept.shape.load(std::memory_order_relaxed) == shape) return &kept;
  }
  return nullptr;
}
std::int64_t AnswersLate(const Transfer& transfer) {
  const SerialObject::AnswersLate* kept = KeptLate(transfer, ExchangeShape(transfer));
  return kept != nullptr ? kept->micros.load(std::memory_order_relaxed)
                         : SerialObject::kUnknownMicros;
}

}  // namespace

// A write has gone out whole: when its answers are due at the line's rate.
void NoteWriteEnd(const Transfer& transfer) {
  SerialObject& device = *transfer.device;
  DWORD baud = 0;
  {
    SerialRecordLock lock(device.record());
    baud = device.record()->dcb.BaudRate;
  }
  if (baud == 0 || VirtualClockOn()) {
    device.answersDueMicros.store(SerialObject::kUnknownMicros, std::memory_order_relaxed);
    return;
  }
  const std::int64_t lineMicros =
      (static_cast<std::int64_t>(transfer.length) + 1) * 10'000'000 / baud;
  device.lastWriteLength.store(transfer.length, std::memory_order_relaxed);
  device.answersDueMicros.store(NowMicros() + lineMicros, std::memory_order_relaxed);
}

// When a read's planned look falls (us): its answers' line time after the last write, and as
// late as the answers of its shape came before; kUnknownMicros when it has no plan.
std::int64_t PlannedLook(const Transfer& transfer) {
  constexpr std::int64_t kUnknown = SerialObject::kUnknownMicros;
  if (!transfer.reading || VirtualClockOn()) return kUnknown;
  const std::int64_t due = transfer.device->answersDueMicros.load(std::memory_order_relaxed);
  const std::int64_t late = AnswersLate(transfer);
  return due == kUnknown || late == kUnknown ? kUnknown : due + late;
}

// A read's next look, as its waiter plans it (see kLongestPlanMicros): -1 when it has none
// (it blocks as usual), 0 when it has spun to it (it looks now), or else how long it blocks
// before it spins to it (us). `looks`: the looks it has spun for in this wait so far; `end`:
// the wait's end (ms, -1 for none).
std::int64_t SpinToNextLook(const Transfer& transfer, int& looks, std::int64_t end) {
  if (looks > kMoreLooks) return -1;
  const std::int64_t planned = PlannedLook(transfer);
  if (planned == SerialObject::kUnknownMicros) return -1;
  const std::int64_t now = NowMicros();
  std::int64_t at = std::max(looks == 0 ? planned : now + kLookAgainSoonMicros, now);
  if (end >= 0) at = std::min(at, end * 1000);
  if (transfer.deadline >= 0) at = std::min(at, transfer.deadline * 1000);
  if (at - now > kLongestPlanMicros) return -1;
  if (at - now > kSpinMicros) return at - now - kSpinMicros;
  while (NowMicros() < at) YieldProcessor();
  ++looks;
  return 0;
}

// Whether a read's planned look (as SpinToNextLook makes it) is still to come.
bool PlannedLookAhead(const Transfer& transfer) {
  const std::int64_t planned = PlannedLook(transfer);
  if (planned == SerialObject::kUnknownMicros) return false;
  const std::int64_t ahead = planned - NowMicros();
  return ahead > 0 && ahead <= kLongestPlanMicros;
}

// A read carried to its end by its waiter: how much later than their line time its answers
// were all there. Found at the first look they may have been there a while: the next read
// looks earlier (see kEarlierMicros), and then a later look finds when they come.
void NoteAnswersLate(const Transfer& transfer, int looks) {
  constexpr std::int64_t kUnknown = SerialObject::kUnknownMicros;
  if (!transfer.reading || VirtualClockOn() || transfer.done == 0) return;
  SerialObject& device = *transfer.device;
  const std::int64_t due = device.answersDueMicros.load(std::memory_order_relaxed);
  if (due == kUnknown) return;
  const std::int64_t late = NowMicros() - due;
  if (late > kLongestLateMicros) return;
  const std::uint32_t shape = ExchangeShape(transfer);
  SerialObject::AnswersLate* slot = KeptLate(transfer, shape);
  const std::int64_t before =
      slot != nullptr ? slot->micros.load(std::memory_order_relaxed) : kUnknown;
  if (slot == nullptr) {
    // A shape not kept takes the place of the one kept longest ago.
    const std::uint32_t next = device.nextAnswersLate.fetch_add(1, std::memory_order_relaxed);
    slot = &device.answersLate[next % SerialObject::kExchangeShapesKept];
    slot->shape.store(0, std::memory_order_relaxed);
  }
  std::int64_t earlier = kEarlierMicros;
  std::int64_t kept = late;
  if (looks == 1 && before != kUnknown) {
    earlier = std::max(slot->earlier.load(std::memory_order_relaxed), kEarlierMicros);
    kept = std::min(before, late) - earlier;
    earlier = std::min(earlier * 2, kMostEarlierMicros);
  } else if (looks == 0 && before != kUnknown) {
    // Not found by a planned look: when they came (and a wake-up after), which is no earlier.
    kept = std::min(before, late) - kEarlierMicros;
  }
  slot->micros.store(kept, std::memory_order_relaxed);
  slot->earlier.store(earlier, std::memory_order_relaxed);
  slot->shape.store(shape, std::memory_order_relaxed);
}

}  // namespace host::transfer

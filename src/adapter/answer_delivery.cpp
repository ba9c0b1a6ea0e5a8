// How late an answer may come, and the listening after an exchange's last answer that tells a
// displaced answer from none.
//
// When a read has the answers it asked for, the first of them may be a byte that is no answer
// at all (an unsolicited byte, one more after a priming's set-up answer, one left over from
// before the purge): then every answer after it has moved by one, and the real last answer is
// still on its way when the read returns. The call can tell only by waiting for that answer.
//
// The delivery model. An answer is on the line by its nominal time: the bytes of the string up
// to the one it answers going in one after another, that byte's work on the bus, and the answer
// coming out, each byte taking at most one answer time (the longer of a byte's ten bit times
// and the answer's time slots on the bus). It reaches the input queue later than that by the
// delivery's lateness: a UART hands a byte over after its stop bit, a FIFO after a few character
// times, a USB bridge in bursts at its latency timer, an emulator when its thread gets the
// processor; and the thread that looks may be late itself. What a port's answers always have
// is learned per port and per exchange shape, as a retransmission timer learns round trips:
// every exchange whose answers proved its own tells how long after the nominal time the read had
// them all, and the allowance is the smoothed figure plus four times its smoothed variation.
// What a busy machine adds comes in the scheduler's time slices, rarely but far beyond the
// smoothed figures, and to every port at once: a lateness of a slice's order beyond a port's
// usual one, or a hold of this process's listening thread (a block that ends a slice late, a
// spin or a yield that loses the processor), is kept for the whole process, sinking a little
// with each listening that follows and with time. While one stands alone, an answer may come as
// late beyond its port's usual lateness; where they keep coming, four times as late (the thread
// that delivers it may be passed by for a few slices in a row). An exchange whose own answers
// came a slice late may see the displaced one four times as late. An answer may come that late
// and no later.
//
// The verdict. The call listens until the nominal time of the last answer plus the allowance,
// and never less than one answer time after its read returned, since a byte that has only just
// started on the line is invisible until its stop bit; a hold of its own thread meanwhile makes
// it listen on. Then it looks at the input queue once more, and a byte there fails the
// exchange: the verdict is this exchange's own, never left to the next one.
//
// The wait. The listening blocks (Sleep) in whole milliseconds as far as the system ends such a
// block on time, which it measures: the least lateness of the last few blocks is the timer's
// cost (its slack, a coarse period elsewhere). The rest, at most some 50 us where the wait is
// long enough to block at all, it spins on the performance counter. On a busy machine it does
// not spin at all: a spin would keep the processor from the thread that delivers the answer
// just when it is due, and a block that ends late only makes the listening longer. A byte that
// comes while the thread is blocked stays in the queue for the look at the end, which alone
// decides; a wait that woke on it would end a failing exchange sooner, at the cost of a read
// started and ended on every exchange.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>

#include "adapter/adapter.h"
#include "port/port.h"
#include "shared/shared_state.h"

namespace {

// A byte's ten bit times on the line; nominal slots of normal speed and of overdrive.
constexpr double kBitsPerByte = 10;
constexpr double kSlotMicros = 65;
constexpr double kOverdriveSlotMicros = 10;

// A port without any figure yet listens this long after the nominal time; none listens longer
// than the longest.
constexpr double kUnknownAllowanceMicros = 2000;
constexpr double kLongestAllowanceMicros = 50000;
// Gains of the smoothed lateness and of its variation, and the variation's weight.
constexpr double kLatenessGain = 1.0 / 8;
constexpr double kVariationGain = 1.0 / 4;
constexpr double kVariationWeight = 4;
// A lateness or a hold of a time slice's order, how fast it is forgotten, and how many times as
// late an answer may come while such lateness keeps coming (and after a read that came that
// late).
constexpr double kHeldMicros = 500;
constexpr double kPeakForgetting = 1.0 / 256;
constexpr double kPeakHalfLifeMicros = 2e6;
constexpr double kPeakWeight = 4;

// The latest lateness of a slice's order, as it stood when it came, and how many came lately;
// both sink from there by kPeakForgetting at each listening of the process that followed, or by
// half in each kPeakHalfLifeMicros, whichever sinks them more: fast exchanges forget them after
// as many exchanges as slow ones, slow ones no slower than in a few seconds. One for the
// process, whose threads may listen on several ports at once: its parts written apart make at
// worst one figure that sinks a little sooner or later.
struct Peak {
  std::atomic<double> micros{0};
  std::atomic<double> events{0};
  std::atomic<std::uint64_t> listening{0};  // the listening they came at
  std::atomic<std::int64_t> at{0};          // and the performance counter then
};
std::atomic<std::uint64_t> listenings{0};

// What is left of a figure of the peak at `now`.
double Sunk(const Peak& peak, std::int64_t now, double ticksPerMicro) {
  const std::uint64_t since =
      listenings.load(std::memory_order_relaxed) - peak.listening.load(std::memory_order_relaxed);
  const double byListenings =
      std::pow(1 - kPeakForgetting, static_cast<double>(std::min<std::uint64_t>(since, 1 << 16)));
  const double micros =
      static_cast<double>(now - peak.at.load(std::memory_order_relaxed)) / ticksPerMicro;
  const double byTime = std::exp2(-std::max(micros, 0.0) / kPeakHalfLifeMicros);
  return std::min(byListenings, byTime);
}

void NotePeak(Peak& peak, double late, std::int64_t now, double ticksPerMicro) {
  if (late < kHeldMicros) return;
  const double left = Sunk(peak, now, ticksPerMicro);
  peak.micros.store(std::max(late, left * peak.micros.load(std::memory_order_relaxed)),
                    std::memory_order_relaxed);
  peak.events.store(left * peak.events.load(std::memory_order_relaxed) + 1,
                    std::memory_order_relaxed);
  peak.listening.store(listenings.load(std::memory_order_relaxed), std::memory_order_relaxed);
  peak.at.store(now, std::memory_order_relaxed);
}

// How late an answer may come by the peak: as late as it, where it stands alone, and
// kPeakWeight times as late where such lateness keeps coming: a machine busy all the time.
double PeakAllowance(const Peak& peak, std::int64_t now, double ticksPerMicro) {
  const double left = Sunk(peak, now, ticksPerMicro);
  const double micros = left * peak.micros.load(std::memory_order_relaxed);
  const bool repeated = left * peak.events.load(std::memory_order_relaxed) >= 2;
  return repeated ? kPeakWeight * micros : micros;
}

struct Lateness {
  std::uint32_t shape = 0;  // 0: no figure yet
  std::uint32_t used = 0;   // when it was last used, for the replacement
  double smoothed = 0;      // us after the nominal time (negative: before)
  double variation = 0;
};

double AllowanceOf(const Lateness& kept) {
  return kept.smoothed + kVariationWeight * kept.variation;
}

void Learn(Lateness& kept, std::uint32_t shape, double late) {
  if (kept.shape == 0) {
    kept.shape = shape;
    kept.smoothed = late;
    kept.variation = std::fabs(late) / 2;
    return;
  }
  kept.variation += kVariationGain * (std::fabs(late - kept.smoothed) - kept.variation);
  kept.smoothed += kLatenessGain * (late - kept.smoothed);
}

// Per process, per port (and so used by one session's thread at a time): one figure for every
// exchange of the port, and one for each of the shapes last used (a touch of each kind, a
// search, the last chunks of a few blocks). An exchange listens for the larger allowance of the
// two: the port's has the most samples, the shape's what is particular to it.
constexpr int kShapesKept = 8;
struct PortLateness {
  Lateness port;
  Lateness shapes[kShapesKept];
  std::uint32_t uses = 0;
};
PortLateness lateness[kPortCount];

// Lateness of a slice's order beyond what a port's answers always have, and the holds of this
// process's listening thread, whatever the port: they tell of the machine, and of every port.
Peak held;

// The shape's figure; a shape not kept takes a free place, or the one used longest ago.
Lateness& ShapeLateness(std::int16_t port, std::uint32_t shape) {
  PortLateness& ofPort = lateness[port];
  Lateness* place = &ofPort.shapes[0];
  for (Lateness& kept : ofPort.shapes) {
    if (kept.shape == shape) {
      kept.used = ++ofPort.uses;
      return kept;
    }
    if (place->shape != 0 && (kept.shape == 0 || kept.used < place->used)) place = &kept;
  }
  *place = Lateness{};
  place->used = ++ofPort.uses;
  return *place;
}

// How much later than asked a block of this process ends: the least of the last few blocks,
// which is what the system's timer costs rather than what a busy machine adds now and then. A
// listening that does not block because of that figure blocks all the same now and then, so
// that the figure follows the system.
// These figures too belong to the process.
constexpr int kBlocksKept = 8;
std::atomic<double> blockLate[kBlocksKept] = {};
std::atomic<unsigned> nextBlock{0};
std::atomic<int> blocksForgone{0};
constexpr int kBlockTriedAfter = 64;

double BlockLateMicros() {
  double least = blockLate[0].load(std::memory_order_relaxed);
  for (const std::atomic<double>& late : blockLate) {
    least = std::min(least, late.load(std::memory_order_relaxed));
  }
  return least;
}
// Whether one of the last few blocks ended a time slice late: the machine is busy.
bool BlocksHeld() {
  return std::any_of(std::begin(blockLate), std::end(blockLate), [](const auto& late) {
    return late.load(std::memory_order_relaxed) >= kHeldMicros;
  });
}

// The spin at the end of a wait that blocks, which the block's own lateness eats into.
constexpr double kSpinTailMicros = 50;
// A block may end past the listening's end by this share of the wait, or of an answer time.
constexpr double kOvershootShare = 1.0 / 4;
// A spin looks at the queue this often, and lets another thread that is ready have the
// processor between its looks.
constexpr double kLookEveryMicros = 100;

// The whole milliseconds to block for with `remaining` us to wait, or 0 to spin instead.
DWORD BlockMilliseconds(double remaining, double answerMicros, bool busy) {
  if (busy) {
    return remaining > kSpinTailMicros ? static_cast<DWORD>(std::ceil(remaining / 1000)) : 0;
  }
  const double overshootAllowed = kOvershootShare * std::max(remaining, answerMicros);
  const auto plan = [&](double expectedLate) {
    const double blockable = remaining - expectedLate - kSpinTailMicros;
    if (blockable <= 0) return 0.0;
    double milliseconds = std::ceil(blockable / 1000);
    if (milliseconds * 1000 + expectedLate - remaining > overshootAllowed) milliseconds -= 1;
    return milliseconds;
  };
  double milliseconds = plan(BlockLateMicros());
  if (milliseconds == 0 && plan(0) > 0 &&
      blocksForgone.fetch_add(1, std::memory_order_relaxed) + 1 >= kBlockTriedAfter) {
    blocksForgone.store(0, std::memory_order_relaxed);
    milliseconds = plan(0);
  }
  return static_cast<DWORD>(milliseconds);
}

void Block(DWORD milliseconds, double ticksPerMicro) {
  const std::int64_t before = ExchangeClock();
  Sleep(milliseconds);
  const double late =
      static_cast<double>(ExchangeClock() - before) / ticksPerMicro - milliseconds * 1000.0;
  blockLate[nextBlock.fetch_add(1, std::memory_order_relaxed) % kBlocksKept].store(
      late, std::memory_order_relaxed);
}

// Listens until `end` (performance counter); a step that ends kHeldMicros or more after it
// meant to (a block woken late, a spin or a yield that lost the processor) is a hold, and the
// listening goes on for kPeakWeight times the hold after it, never past `latest`. False as soon
// as a byte is seen in the queue. `busy`: see BlockMilliseconds.
bool QuietUntil(std::int16_t port, std::int64_t end, std::int64_t latest, double answerMicros,
                double ticksPerMicro, bool busy) {
  const auto lookEvery = static_cast<std::int64_t>(kLookEveryMicros * ticksPerMicro);
  std::int64_t after = 0;
  const auto noteHold = [&](std::int64_t meant) {
    const double late = static_cast<double>(after - meant) / ticksPerMicro;
    if (late < kHeldMicros) return;
    NotePeak(held, late, after, ticksPerMicro);
    const auto longer = static_cast<std::int64_t>(kPeakWeight * late * ticksPerMicro);
    end = std::min(std::max(end, after + longer), latest);
  };
  for (;;) {
    const std::int64_t now = ExchangeClock();
    const double remaining = static_cast<double>(end - now) / ticksPerMicro;
    std::int64_t meant = now;  // when the step means to be done
    const DWORD milliseconds = remaining > 0 ? BlockMilliseconds(remaining, answerMicros, busy) : 0;
    if (milliseconds != 0) {
      meant +=
          static_cast<std::int64_t>((milliseconds * 1000.0 + BlockLateMicros()) * ticksPerMicro);
      Block(milliseconds, ticksPerMicro);
    } else if (remaining > 0) {
      // Far shorter than any block the system offers: the counter is watched.
      meant = end - now > lookEvery + lookEvery / 2 ? now + lookEvery : end;
      while (ExchangeClock() < meant) YieldProcessor();
    }
    const std::int64_t lookedAt = ExchangeClock();
    const bool byteCame = BytesWaiting(port) != 0;
    after = ExchangeClock();
    noteHold(meant);
    if (byteCame) return false;
    if (lookedAt >= end) return true;
    const std::int64_t yielded = after;
    Sleep(0);
    after = ExchangeClock();
    noteHold(yielded);
  }
}

}  // namespace

std::int64_t ExchangeClock() {
  LARGE_INTEGER now = {};
  if (!QueryPerformanceCounter(&now)) return 0;
  return now.QuadPart;
}

bool NoFurtherAnswer(std::int16_t port, std::int64_t writtenAt, std::int16_t answeredBytes,
                     std::int16_t slotsPerAnswer) {
  const AdapterStateRecord& adapter = AdapterOf(port);
  const double lineMicros = kBitsPerByte * 1e6 / BaudRateOfCode(adapter.baud);
  const double busMicros =
      slotsPerAnswer * (adapter.speed == 1 ? kOverdriveSlotMicros : kSlotMicros);
  const double answerMicros = std::max(lineMicros, busMicros);
  // Each byte up to the answered one in and worked on, at an answer time each, then the
  // answered one's work and its answer out.
  const double nominal = answeredBytes * answerMicros + busMicros + lineMicros;

  LARGE_INTEGER frequency = {};
  const std::int64_t now = ExchangeClock();
  if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0 || now == 0) {
    // Without the performance counter only whole milliseconds can be told, and nothing learned.
    Sleep(static_cast<DWORD>((nominal + kUnknownAllowanceMicros) / 1000) + 1);
    return BytesWaiting(port) == 0;
  }
  const double ticksPerMicro = static_cast<double>(frequency.QuadPart) / 1e6;
  const std::uint32_t shape = static_cast<std::uint32_t>(adapter.baud) << 24 |
                              static_cast<std::uint32_t>(adapter.speed) << 20 |
                              static_cast<std::uint32_t>(slotsPerAnswer) << 16 |
                              static_cast<std::uint16_t>(answeredBytes);
  Lateness& ofPort = lateness[port].port;
  Lateness& ofShape = ShapeLateness(port, shape);
  const double readAfter = static_cast<double>(now - writtenAt) / ticksPerMicro;
  const double readLate = readAfter - nominal;

  // The port's figures, the shape's where it has any; beyond what the port's answers always
  // have, the machine's recent slices, and this read's own lateness where it came a slice late:
  // the one that may still come may be four times as late.
  const double usual = ofPort.shape == 0 ? 0 : std::max(ofPort.smoothed, 0.0);
  double allowance = ofPort.shape == 0 ? kUnknownAllowanceMicros : AllowanceOf(ofPort);
  if (ofShape.shape != 0) allowance = std::max(allowance, AllowanceOf(ofShape));
  listenings.fetch_add(1, std::memory_order_relaxed);
  const double byPeak = PeakAllowance(held, now, ticksPerMicro);
  const double lateBeyondUsual = readLate - usual;
  allowance = std::max(allowance, usual + byPeak);
  if (lateBeyondUsual >= kHeldMicros) {
    allowance = std::max(allowance, usual + kPeakWeight * lateBeyondUsual);
  }
  allowance = std::clamp(allowance, 0.0, kLongestAllowanceMicros);

  const double listenAfter = std::max(nominal + allowance, readAfter + answerMicros);
  const std::int64_t end = writtenAt + static_cast<std::int64_t>(listenAfter * ticksPerMicro);
  const std::int64_t latest = std::max(
      end,
      writtenAt + static_cast<std::int64_t>((nominal + kLongestAllowanceMicros) * ticksPerMicro));
  const bool busy = BlocksHeld() || byPeak >= kPeakWeight * kHeldMicros;
  if (!QuietUntil(port, end, latest, answerMicros, ticksPerMicro, busy)) return false;
  NotePeak(held, lateBeyondUsual, now, ticksPerMicro);
  Learn(ofPort, 1, readLate);
  Learn(ofShape, shape, readLate);
  return true;
}

#include "limit_model.h"

#include <algorithm>

#include "vestral.h"

namespace bench {
namespace {

constexpr std::uint8_t kToCommandMode = 0xE3;
constexpr std::uint8_t kToDataMode = 0xE1;

// Bus times of the adapter's work, at normal speed and in overdrive.
double ResetMicros(const LineState& line) { return line.speed == 1 ? 130 : 1000; }
double SlotMicros(const LineState& line) { return line.speed == 1 ? 10 : 65; }
std::uint8_t SpeedBits(const LineState& line) { return line.speed == 1 ? 8 : 4; }

// The baud-change pauses: after the change is written, and after the port has followed.
constexpr double kBaudChangePausesMicros = 2 * 5000;

double ByteMicros(std::uint32_t rate) { return 10.0 * 1e6 / rate; }

enum class Kind { kSearch, kBit, kByte };

std::uint32_t RateFor(const LineState& line, Kind kind) {
  if (line.speed != 1) return 9600;
  return kind == Kind::kSearch ? 57600 : 115200;
}

std::uint8_t CodeOfRate(std::uint32_t rate) {
#define VESTRAL_CODE_OF(baudCode, baudRate) \
  if (rate == (baudRate)) return baudCode;
  VESTRAL_BAUD_CODES(VESTRAL_CODE_OF)
#undef VESTRAL_CODE_OF
  return 0;
}

WireByte Unanswered(std::uint8_t value) { return {value, 0, false}; }
WireByte Answered(std::uint8_t value, double busMicros) { return {value, busMicros, true}; }

void SwitchMode(LineState& line, WireExchange& exchange, bool data) {
  if (line.dataMode == data) return;
  exchange.sent.push_back(Unanswered(data ? kToDataMode : kToCommandMode));
  line.dataMode = data;
}

// The change of the adapter's rate and the port's together, when the operation needs another
// rate: the change written, two pauses, then the new rate read back.
void AdjustRate(LineState& line, Kind kind, WirePlan& plan) {
  const std::uint32_t wanted = RateFor(line, kind);
  if (wanted == line.rate) return;
  WireExchange change{line.rate, {}};
  SwitchMode(line, change, false);
  // Answered by the adapter at the old rate, but not read: the purge drops it.
  change.sent.push_back(Unanswered(static_cast<std::uint8_t>(0x71 | CodeOfRate(wanted))));
  plan.exchanges.push_back(change);
  plan.pauseMicros += kBaudChangePausesMicros;
  line.rate = wanted;
  plan.exchanges.push_back({line.rate, {Answered(0x0F, 0)}});
}

bool Escaped(std::uint8_t byte) { return byte == 0xE3; }

// The time one answer of `slots` bus time slots takes to come, for the listening after it.
double AnswerMicros(const LineState& line, int slots) {
  return std::max(ByteMicros(line.rate), slots * SlotMicros(line));
}

}  // namespace

int WireExchange::Answers() const {
  return static_cast<int>(
      std::count_if(sent.begin(), sent.end(), [](const WireByte& byte) { return byte.answered; }));
}

void WirePlan::Append(const WirePlan& other) {
  exchanges.insert(exchanges.end(), other.exchanges.begin(), other.exchanges.end());
  pauseMicros += other.pauseMicros;
}

int WirePlan::BytesSent() const {
  int count = 0;
  for (const WireExchange& exchange : exchanges) count += static_cast<int>(exchange.sent.size());
  return count;
}

int WirePlan::BytesReceived() const {
  int count = 0;
  for (const WireExchange& exchange : exchanges) count += exchange.Answers();
  return count;
}

double ExchangeMicros(const WireExchange& exchange, Limit limit) {
  const double byteMicros = ByteMicros(exchange.rate);
  double arrived = 0;      // the byte being sent has reached the adapter
  double adapterFree = 0;  // the adapter has done the work of the bytes before
  double answerIn = 0;     // the last answer so far has reached the port
  double nominal = 0;      // the last answer's nominal time, as the library counts it
  for (std::size_t i = 0; i < exchange.sent.size(); ++i) {
    const WireByte& byte = exchange.sent[i];
    arrived += byteMicros;
    const double done = std::max(arrived, adapterFree) + byte.busMicros;
    adapterFree = done;
    if (!byte.answered) continue;
    answerIn = std::max(done, answerIn) + byteMicros;
    nominal = static_cast<double>(i + 1) * exchange.quietMicros + byte.busMicros + byteMicros;
  }
  const double end = std::max(arrived, answerIn);
  if (limit == Limit::kWire || exchange.quietMicros == 0) return end;
  return std::max({end, answerIn + exchange.quietMicros, nominal});
}

double LimitMicros(const WirePlan& plan, Limit limit) {
  double total = plan.pauseMicros;
  for (const WireExchange& exchange : plan.exchanges) total += ExchangeMicros(exchange, limit);
  return total;
}

WirePlan PlanReset(LineState& line) {
  WirePlan plan;
  WireExchange reset{line.rate, {}};
  SwitchMode(line, reset, false);
  reset.sent.push_back(Answered(0xC1 | SpeedBits(line), ResetMicros(line)));
  plan.exchanges.push_back(reset);
  return plan;
}

WirePlan PlanTouchBit(LineState& line) {
  WirePlan plan;
  AdjustRate(line, Kind::kBit, plan);
  WireExchange bit{line.rate, {}};
  SwitchMode(line, bit, false);
  bit.sent.push_back(Answered(0x91 | SpeedBits(line), SlotMicros(line)));
  bit.quietMicros = AnswerMicros(line, 1);
  plan.exchanges.push_back(bit);
  return plan;
}

WirePlan PlanTouchByte(LineState& line, std::uint8_t send) {
  WirePlan plan;
  AdjustRate(line, Kind::kByte, plan);
  WireExchange touch{line.rate, {}};
  SwitchMode(line, touch, true);
  touch.sent.push_back(Answered(send, 8 * SlotMicros(line)));
  if (Escaped(send)) touch.sent.push_back(Unanswered(send));
  touch.quietMicros = AnswerMicros(line, 8);
  plan.exchanges.push_back(touch);
  return plan;
}

WirePlan PlanBlock(LineState& line, const std::vector<std::uint8_t>& block, int chunk) {
  WirePlan plan;
  AdjustRate(line, Kind::kByte, plan);
  plan.Append(PlanReset(line));
  std::size_t next = 0;
  WireExchange staged{line.rate, {}};
  SwitchMode(line, staged, true);
  while (next < block.size()) {
    // A chunk ends once it holds the limit or more; every chunk takes at least one byte.
    do {
      const std::uint8_t byte = block[next++];
      if (Escaped(byte)) staged.sent.push_back(Unanswered(byte));
      staged.sent.push_back(Answered(byte, 8 * SlotMicros(line)));
    } while (static_cast<int>(staged.sent.size()) < chunk && next < block.size());
    if (next == block.size()) staged.quietMicros = AnswerMicros(line, 8);
    plan.exchanges.push_back(staged);
    staged.sent.clear();
  }
  return plan;
}

WirePlan PlanSearch(LineState& line) {
  WirePlan plan;
  AdjustRate(line, Kind::kSearch, plan);
  plan.Append(PlanReset(line));
  WireExchange search{line.rate, {}};
  SwitchMode(line, search, true);
  // The command's echo, a byte time slot of its own.
  search.sent.push_back(Answered(0xF0, 8 * SlotMicros(line)));
  SwitchMode(line, search, false);
  search.sent.push_back(Unanswered(0xB1 | SpeedBits(line)));
  SwitchMode(line, search, true);
  // 16 bytes of four identity bits each: a bit, its complement and the direction per bit.
  for (int i = 0; i < 16; ++i) search.sent.push_back(Answered(0, 12 * SlotMicros(line)));
  SwitchMode(line, search, false);
  search.sent.push_back(Unanswered(0xA1 | SpeedBits(line)));
  search.quietMicros = AnswerMicros(line, 12);
  plan.exchanges.push_back(search);
  return plan;
}

WirePlan PlanFullSearch(LineState& line, int devices) {
  WirePlan plan;
  for (int i = 0; i < devices; ++i) plan.Append(PlanSearch(line));
  return plan;
}

}  // namespace bench

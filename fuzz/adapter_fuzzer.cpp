// Feeds the adapter's side: a caller's normal session on COM1 (set-up, then bus operations
// chosen by the input, with time passing between them) while the emulator's answers are lost,
// replaced, damaged or followed by extra bytes as the input says, answer by answer, and while
// the adapter goes silent, is unplugged, has its bus shorted, or sends bytes of its own at
// writes the input chooses; its answers come at once or a byte time apart, as the input says.
// Every result must be one the operation can give, and once the adapter is healthy again a
// normal session must work. Each input is one answer stream: the adapter's answers to one
// session.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "exports/exports.h"
#include "results.h"
#include "world.h"

namespace {

using fuzzing::Expect;
using fuzzing::Finding;
using fuzzing::World;

// Bounds that keep an input's work (not its time, which costs nothing) to about a millisecond.
constexpr int kMostOperations = 16;
constexpr std::size_t kMostPlannedAnswers = 512;
constexpr int kMostEvents = 8;
constexpr std::int32_t kPermanent = 1;

std::uint64_t answerStreams = 0;
std::uint64_t busOperations = 0;

void PrintCounts() {
  std::fprintf(stderr,
               "fuzzing: adapter_fuzzer ran %llu answer streams (inputs) of %llu bus operations\n",
               static_cast<unsigned long long>(answerStreams),
               static_cast<unsigned long long>(busOperations));
}

// Answer by answer from now: passed as they are, lost, replaced, damaged, or followed by an
// extra byte.
void PlanAnswers(FuzzedDataProvider& data, sim::Emulator& adapter) {
  const std::vector<std::uint8_t> plan = data.ConsumeBytes<std::uint8_t>(
      data.ConsumeIntegralInRange<std::size_t>(0, 2 * kMostPlannedAnswers));
  adapter.WithFaults([&](sim::Faults& faults) {
    for (std::size_t i = 0; i + 1 < plan.size(); i += 2) {
      const std::size_t position = i / 2;
      const std::uint8_t value = plan[i + 1];
      switch (plan[i] % 8) {
        case 4:
          faults.LoseAnswer(position);
          break;
        case 5:
          faults.ReplaceAnswer(position, value);
          break;
        case 6:
          faults.DamageAnswer(position, value);
          break;
        case 7:
          faults.ExtraAfterAnswer(position, value);
          break;
        default:
          break;  // most answers pass
      }
    }
  });
}

// Faults of the adapter as a whole, from a write the input chooses: silent or unplugged for
// some writes (from one exchange to many resynchronisations' worth), a short of the bus, or a
// byte the adapter sends unasked.
void PlanEvents(FuzzedDataProvider& data, sim::Emulator& adapter) {
  const int events = data.ConsumeIntegralInRange(0, kMostEvents);
  const std::size_t now = adapter.Writes();
  for (int i = 0; i < events; ++i) {
    const std::size_t from = now + data.ConsumeIntegralInRange<std::size_t>(0, 200);
    const std::size_t until = from + data.ConsumeIntegralInRange<std::size_t>(1, 64);
    const std::uint8_t unsolicited = data.ConsumeIntegral<std::uint8_t>();
    switch (data.ConsumeIntegralInRange(0, 3)) {
      case 0:
        adapter.BeforeWrite(from, [&adapter] { adapter.SetSilent(true); });
        adapter.BeforeWrite(until, [&adapter] { adapter.SetSilent(false); });
        break;
      case 1:
        adapter.BeforeWrite(from, [&adapter] { adapter.Unplug(); });
        adapter.BeforeWrite(until, [&adapter] { adapter.Replug(); });
        break;
      case 2:
        adapter.BeforeWrite(from, [&adapter] { adapter.SetShorted(true); });
        adapter.BeforeWrite(until, [&adapter] { adapter.SetShorted(false); });
        break;
      default:
        adapter.BeforeWrite(from,
                            [&adapter, unsolicited] { adapter.SendUnsolicited({unsolicited}); });
        break;
    }
  }
}

void Operate(FuzzedDataProvider& data, std::int32_t session) {
  World& world = World::Get();
  ++busOperations;
  switch (data.ConsumeIntegralInRange(0, 12)) {
    case 0:
      Expect("ZNSetup", ZNSetup(session), fuzzing::kSetup);
      break;
    case 1:
      Expect("ZNTouchReset", ZNTouchReset(session), fuzzing::kTouchReset);
      break;
    case 2:
      Expect("ZNTouchBit", ZNTouchBit(session, data.ConsumeBool()), fuzzing::kTouchBit);
      break;
    case 3: {
      const std::int32_t result = ZNTouchByte(session, data.ConsumeIntegral<std::uint8_t>());
      if (!(result >= 0 && result <= 255) && !fuzzing::OneOf(result, fuzzing::kTouchByteCodes)) {
        Finding("ZNTouchByte", result);
      }
      break;
    }
    case 4:
    case 5: {
      const bool reset = data.ConsumeBool();
      // Mostly a few chunks; now and then up to the longest block.
      const std::size_t count = data.ConsumeIntegralInRange(0, 7) != 0
                                    ? data.ConsumeIntegralInRange<std::size_t>(0, 40)
                                    : data.ConsumeIntegralInRange<std::size_t>(41, 1013);
      std::vector<std::uint8_t> block =
          world.MemoryRead(data.ConsumeIntegral<std::uint8_t>(), count);
      const auto length = static_cast<std::int32_t>(block.size());
      const std::int32_t result = reset ? ZNBlockIO(session, block.data(), length)
                                        : ZNBlockStream(session, block.data(), length);
      if (result != length &&
          !fuzzing::OneOf(result, reset ? fuzzing::kBlockIOCodes : fuzzing::kBlockStreamCodes)) {
        Finding(reset ? "ZNBlockIO" : "ZNBlockStream", result);
      }
      break;
    }
    case 6:
    case 7: {
      VestralSearchState state = {};
      Expect("ZNFirst", ZNFirst(session, &state), fuzzing::kSearch);
      for (int i = 0; i < 4; ++i) Expect("ZNNext", ZNNext(session, &state), fuzzing::kSearch);
      break;
    }
    case 8: {
      const std::int32_t level = data.PickValueInArray({0, 1, 3});
      const std::int32_t prime = data.ConsumeIntegralInRange(0, 2);
      Expect("ZNMivelLevel", ZNMivelLevel(session, 0, level, prime), fuzzing::kMivelLevel);
      break;
    }
    case 9:
      Expect("ZNProgramPulse", ZNProgramPulse(session), fuzzing::kProgramPulse);
      break;
    case 10:
      Expect("ZNMivelCom", ZNMivelCom(session, 0, data.ConsumeIntegralInRange(0, 2)),
             fuzzing::kMivelCom);
      break;
    case 11: {
      VestralSearchState state = {};
      Expect("ZNSearch", ZNSearch(session, &state, 1, data.ConsumeBool(), 0xEC), fuzzing::kSearch);
      break;
    }
    default:
      // Time passes: a pause, or past the resynchronisation interval (which the next reset
      // then runs into).
      --busOperations;
      world.PassTime(data.PickValueInArray<std::uint32_t>({1, 20, 1000, 1800001}));
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  World::Get();
  std::atexit(PrintCounts);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  ++answerStreams;
  FuzzedDataProvider data(bytes, size);
  World& world = World::Get();
  world.BeginInput(data.ConsumeIntegralInRange(0, 7) < 6 ? 0 : 5);
  sim::Emulator& adapter = world.adapter(fuzzing::kDevicePort);
  // Answers a byte time apart, as on a real line, or at once.
  adapter.SetPacing(data.ConsumeBool());
  std::int32_t flags = kPermanent;
  const std::int32_t session = ZNExtendedStartSession(fuzzing::kDevicePort, 0, &flags);
  if (session == 0) Finding("ZNExtendedStartSession on a free port", session);
  world.Granted(session);

  const int operations = data.ConsumeIntegralInRange(0, kMostOperations);
  PlanEvents(data, adapter);
  PlanAnswers(data, adapter);
  Expect("ZNSetup", ZNSetup(session), fuzzing::kSetup);
  for (int i = 0; i < operations; ++i) Operate(data, session);
  world.EndInput();
  return 0;
}

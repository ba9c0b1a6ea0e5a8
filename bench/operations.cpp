#include "operations.h"

namespace bench {
namespace {

constexpr int kBlockChunk = 16;  // the default line parameters' chunk
constexpr std::int16_t kPresence = 1;

// Select every device, read its memory from address 0: a block the bus answers sensibly.
std::vector<std::uint8_t> BlockOf(int length) {
  std::vector<std::uint8_t> block(static_cast<std::size_t>(length), 0xFF);
  const std::uint8_t head[] = {0xCC, 0xAA, 0x00};
  for (std::size_t i = 0; i < sizeof head && i < block.size(); ++i) block[i] = head[i];
  return block;
}

// A walk over the whole bus: ZNFirst, ZNNext until no further device.
bool FullSearch(Port& port, int devices) {
  VestralSearchState state = {};
  int found = 0;
  for (std::int16_t result = port.library.first(port.session, &state); result == 1;
       result = port.library.next(port.session, &state)) {
    ++found;
    if (found > devices) return false;
  }
  return found == devices;
}

Operation Search(int devices) {
  Operation operation;
  operation.name = "search " + std::to_string(devices);
  operation.unit = "devices/s";
  operation.amount = devices;
  operation.devices = devices;
  // One search settles the rate and the mode; the walk itself starts afresh at each run.
  operation.prepare = [](Port& port) {
    VestralSearchState state = {};
    port.library.first(port.session, &state);
  };
  operation.run = [devices](Port& port) { return FullSearch(port, devices); };
  operation.plan = [devices](LineState& line) { return PlanFullSearch(line, devices); };
  return operation;
}

Operation Block(int length) {
  Operation operation;
  operation.name = "ZNBlockIO " + std::to_string(length);
  operation.unit = "bytes/s";
  operation.amount = length;
  const std::vector<std::uint8_t> block = BlockOf(length);
  const auto run = [block](Port& port) {
    std::vector<std::uint8_t> buffer = block;
    return port.library.blockIO(port.session, buffer.data(),
                                static_cast<std::int32_t>(buffer.size())) ==
           static_cast<std::int16_t>(buffer.size());
  };
  operation.prepare = [run](Port& port) { run(port); };
  operation.run = run;
  operation.plan = [block](LineState& line) { return PlanBlock(line, block, kBlockChunk); };
  return operation;
}

// A touch or a reset: one run leaves the adapter as every run keeps it.
Operation Touch(const char* name, std::function<bool(Port&)> run,
                std::function<WirePlan(LineState&)> plan) {
  Operation operation;
  operation.name = name;
  operation.unit = "operations/s";
  operation.prepare = [run](Port& port) { run(port); };
  operation.run = std::move(run);
  operation.plan = std::move(plan);
  return operation;
}

}  // namespace

std::vector<Operation> AllOperations() {
  std::vector<Operation> operations;
  for (int devices : {1, 8, 64}) operations.push_back(Search(devices));

  Operation reset = Touch(
      "ZNTouchReset", [](Port& port) { return port.library.touchReset(port.session) == kPresence; },
      PlanReset);
  // The reset keeps the rate it finds: that of a byte touch, the fastest of the speed.
  reset.prepare = [](Port& port) {
    port.library.touchByte(port.session, 0xFF);
    port.library.touchReset(port.session);
  };
  reset.planLeadIn = [](LineState& line) { PlanTouchByte(line, 0xFF); };
  operations.push_back(reset);
  // A 1 written reads back as 1: no device pulls the bus low outside a command.
  operations.push_back(Touch(
      "ZNTouchBit", [](Port& port) { return port.library.touchBit(port.session, 1) == 1; },
      PlanTouchBit));
  operations.push_back(Touch(
      "ZNTouchByte", [](Port& port) { return port.library.touchByte(port.session, 0xFF) == 0xFF; },
      [](LineState& line) { return PlanTouchByte(line, 0xFF); }));

  for (int length : {16, 128, 1024}) operations.push_back(Block(length));
  return operations;
}

WirePlan SteadyPlanOf(const Operation& operation, int speed) {
  LineState line;
  line.speed = speed;
  if (operation.planLeadIn) operation.planLeadIn(line);
  return SteadyPlan(line, operation.plan);
}

}  // namespace bench

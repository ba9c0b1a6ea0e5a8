#include "operations.h"

#include <algorithm>
#include <memory>

namespace bench {
namespace {

constexpr int kBlockChunk = 16;  // the default line parameters' chunk
// The benchmark's sensors (emulated_adapter.cpp): family 0x28 at 12 bits with a supply, 20.0
// degrees; a 12-bit conversion takes up to 750 ms.
constexpr double kSensorCelsius = 20.0;
constexpr double kConversionMicros = 750000;

// The identity of the emulated adapter's device `serial` of a family (0x28, a sensor, unless
// said otherwise), then the serial number from its lowest byte, then the CRC.
std::vector<std::uint8_t> SensorIdentity(std::uint64_t serial, std::uint8_t family = 0x28) {
  std::vector<std::uint8_t> id(8, 0);
  id[0] = family;
  for (std::size_t i = 1; i < 7; ++i) id[i] = static_cast<std::uint8_t>(serial >> (8 * (i - 1)));
  id[7] = VesdevCrc8(id.data(), 7);
  return id;
}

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
  for (std::int16_t result = port.library.ZNFirst(port.session, &state); result == VESTRAL_SUCCESS;
       result = port.library.ZNNext(port.session, &state)) {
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
    port.library.ZNFirst(port.session, &state);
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
    return port.library.ZNBlockIO(port.session, buffer.data(),
                                  static_cast<std::int32_t>(buffer.size())) ==
           static_cast<std::int16_t>(buffer.size());
  };
  operation.prepare = [run](Port& port) { run(port); };
  operation.run = run;
  operation.plan = [block](LineState& line) { return PlanBlock(line, block, kBlockChunk); };
  return operation;
}

// The temperatures of the bus's sensors through the device library, in its steady state: the
// records kept from run to run, so that the supply of each, learnt in the first run, is not
// asked again. The limit: the conversion (a reset, then 0xCC and 0x44), its time, and for each
// sensor a reset, 0x55 with its identity and 0xBE, and the 9 bytes of its scratchpad.
Operation Temperatures(int sensors) {
  Operation operation;
  operation.name = "temperatures of " + std::to_string(sensors) + " sensors";
  operation.unit = "sensors/s";
  operation.amount = sensors;
  operation.devices = sensors;
  auto records =
      std::make_shared<std::vector<VesdevTemperature>>(static_cast<std::size_t>(sensors));
  for (int i = 0; i < sensors; ++i) {
    const std::vector<std::uint8_t> id = SensorIdentity(static_cast<std::uint64_t>(i) + 1);
    std::copy(id.begin(), id.end(), (*records)[static_cast<std::size_t>(i)].id);
  }
  const auto run = [records, sensors](Port& port) {
    const int read = port.library.VesdevReadTemperatures(port.session, records->data(), sensors, 0);
    return read == sensors &&
           std::all_of(records->begin(), records->end(), [](const VesdevTemperature& sensor) {
             return sensor.celsius == kSensorCelsius;
           });
  };
  operation.prepare = [run](Port& port) { run(port); };
  operation.run = run;
  operation.plan = [sensors](LineState& line) {
    WirePlan plan = PlanBlock(line, {0xCC, 0x44}, kBlockChunk);
    plan.pauseMicros += kConversionMicros;
    for (int i = 0; i < sensors; ++i) {
      std::vector<std::uint8_t> block = SensorIdentity(static_cast<std::uint64_t>(i) + 1);
      block.insert(block.begin(), 0x55);
      block.push_back(0xBE);
      block.resize(block.size() + 9, 0xFF);
      plan.Append(PlanBlock(line, block, kBlockChunk));
    }
    return plan;
  };
  return operation;
}

// A reset, the device selected, the command bytes, then `reads` read slots of bytes: one block.
WirePlan PlanSelected(LineState& line, const std::vector<std::uint8_t>& id,
                      std::vector<std::uint8_t> command, std::size_t reads) {
  std::vector<std::uint8_t> block = id;
  block.insert(block.begin(), 0x55);
  block.insert(block.end(), command.begin(), command.end());
  block.resize(block.size() + reads, 0xFF);
  return PlanBlock(line, block, kBlockChunk);
}

// One channel of an eight-channel switch, switched on and off in turn through the device
// library. The limit: the registers read (0xF0 from 0x88, 8 bytes and the CRC16), the write
// (0x5A, the latches and their complement, 0xAA and the pins back), the registers read back.
Operation SwitchAChannel() {
  Operation operation;
  operation.name = "switch a channel";
  operation.unit = "switchings/s";
  operation.family = 0x29;
  const std::vector<std::uint8_t> id = SensorIdentity(1, 0x29);
  auto on = std::make_shared<bool>(false);
  const auto run = [id, on](Port& port) {
    *on = !*on;
    VesdevSwitch state{};
    return port.library.VesdevSetSwitch(port.session, id.data(), 0, *on ? 1 : 0, &state) ==
               VESDEV_OK &&
           (state.on & 1) == (*on ? 1 : 0);
  };
  operation.prepare = [run](Port& port) { run(port); };
  operation.run = run;
  operation.plan = [id](LineState& line) {
    const std::vector<std::uint8_t> registers = {0xF0, 0x88, 0x00};
    WirePlan plan = PlanSelected(line, id, registers, 10);
    plan.Append(PlanSelected(line, id, {0x5A, 0xFE, 0x01}, 2));
    plan.Append(PlanSelected(line, id, registers, 10));
    return plan;
  };
  return operation;
}

// The two counters of each of 4 counter devices. The limit: for each counter a read memory
// with counter from its page's last byte (0xA5, the address, that byte, the counter, four zero
// bytes, the CRC16).
Operation ReadCounters(int devices) {
  Operation operation;
  operation.name = "read " + std::to_string(2 * devices) + " counters";
  operation.unit = "counters/s";
  operation.amount = 2 * devices;
  operation.devices = devices;
  operation.family = 0x1D;
  const auto run = [devices](Port& port) {
    for (int serial = 1; serial <= devices; ++serial) {
      const std::vector<std::uint8_t> id = SensorIdentity(static_cast<std::uint64_t>(serial), 0x1D);
      for (const int page : {VESDEV_COUNTER_PAGE_A, VESDEV_COUNTER_PAGE_B}) {
        std::uint32_t count = 1;
        if (port.library.VesdevReadCounter(port.session, id.data(), page, &count) != VESDEV_OK ||
            count != 0) {
          return false;
        }
      }
    }
    return true;
  };
  operation.prepare = [run](Port& port) { run(port); };
  operation.run = run;
  operation.plan = [devices](LineState& line) {
    WirePlan plan;
    for (int serial = 1; serial <= devices; ++serial) {
      const std::vector<std::uint8_t> id = SensorIdentity(static_cast<std::uint64_t>(serial), 0x1D);
      for (const int page : {VESDEV_COUNTER_PAGE_A, VESDEV_COUNTER_PAGE_B}) {
        const int address = page * 32 + 31;
        plan.Append(PlanSelected(
            line, id,
            {0xA5, static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8)},
            11));
      }
    }
    return plan;
  };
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
      "ZNTouchReset",
      [](Port& port) { return port.library.ZNTouchReset(port.session) == VESTRAL_PRESENCE; },
      PlanReset);
  // The reset keeps the rate it finds: that of a byte touch, the fastest of the speed.
  reset.prepare = [](Port& port) {
    port.library.ZNTouchByte(port.session, 0xFF);
    port.library.ZNTouchReset(port.session);
  };
  reset.planLeadIn = [](LineState& line) { PlanTouchByte(line, 0xFF); };
  operations.push_back(reset);
  // A 1 written reads back as 1: no device pulls the bus low outside a command.
  operations.push_back(Touch(
      "ZNTouchBit", [](Port& port) { return port.library.ZNTouchBit(port.session, 1) == 1; },
      PlanTouchBit));
  operations.push_back(Touch(
      "ZNTouchByte",
      [](Port& port) { return port.library.ZNTouchByte(port.session, 0xFF) == 0xFF; },
      [](LineState& line) { return PlanTouchByte(line, 0xFF); }));

  for (int length : {16, 128, 1024}) operations.push_back(Block(length));
  operations.push_back(Temperatures(8));
  operations.push_back(SwitchAChannel());
  operations.push_back(ReadCounters(4));
  return operations;
}

WirePlan SteadyPlanOf(const Operation& operation, int speed) {
  LineState line;
  line.speed = speed;
  if (operation.planLeadIn) operation.planLeadIn(line);
  return SteadyPlan(line, operation.plan);
}

}  // namespace bench

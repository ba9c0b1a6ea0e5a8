// The fault matrix: every bus operation, each of its writes to the adapter (an exchange, or a
// write that is not answered), each fault the emulator makes, beginning just before that write:
// the operation gives one of its documented results (a failure where the fault takes its
// answers away), and once the fault is gone the same operation on the port succeeds again.
// The test prints the matrix it ran.
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "adapter_fixture.h"

namespace {

using adapter_testing::AdapterTest;

struct Operation {
  const char* name;
  std::function<std::int32_t(std::int32_t)> call;
  std::set<std::int32_t> documented;  // besides the healthy result
  // Whether a result is a success: the bytes of a touch or a block are what the bus answers,
  // which depends on where its devices were left.
  std::function<bool(std::int32_t, std::int32_t healthy)> succeeded =
      [](std::int32_t r, std::int32_t h) { return r == h; };
  // Brings the port to where the operation starts from, before each call that is counted.
  std::function<void(std::int32_t)> prepare = [](std::int32_t) {};
};

struct Fault {
  const char* name;
  std::function<void(sim::Emulator&)> begin;
  bool powerCycles;  // the adapter comes back in its power-on state
};

std::vector<Operation> Operations() {
  const std::set<std::int32_t> touch = {0, 1, -12, -13};
  std::vector<Operation> operations = {
      {"ZNSetup", [](std::int32_t s) { return ZNSetup(s); }, {1, 2, 3, -12, -13}},
      {"ZNTouchReset", [](std::int32_t s) { return ZNTouchReset(s); }, {0, 1, 2, 3, -12, -13}},
      {"ZNTouchBit", [](std::int32_t s) { return ZNTouchBit(s, 1); }, touch,
       [](std::int32_t r, std::int32_t) { return r == 0 || r == 1; }},
      {"ZNTouchByte",
       [](std::int32_t s) { return ZNTouchByte(s, 0xFF); },
       {-12},
       [](std::int32_t r, std::int32_t) { return r >= 0 && r <= 255; }},
      {"ZNBlockIO 40",
       [](std::int32_t s) {
         std::vector<std::uint8_t> block(40, 0xFF);
         return std::int32_t{ZNBlockIO(s, block.data(), 40)};
       },
       {-7, -12}},
      {"ZNBlockStream 40",
       [](std::int32_t s) {
         std::vector<std::uint8_t> block(40, 0xFF);
         return std::int32_t{ZNBlockStream(s, block.data(), 40)};
       },
       {-12}},
      {"ZNFirst", [](std::int32_t s) { return ZNFirst(s, nullptr); }, {0, 1, -12, -13}},
      // From the first device on, as a search goes on: where the last row left the search,
      // the walk may have ended, and the next call would start afresh without a write.
      {"ZNNext",
       [](std::int32_t s) { return ZNNext(s, nullptr); },
       {0, 1, -12, -13},
       [](std::int32_t r, std::int32_t h) { return r == h; },
       [](std::int32_t s) { ZNFirst(s, nullptr); }},
      {"ZNFirstAlarm", [](std::int32_t s) { return ZNFirstAlarm(s, nullptr); }, {0, 1, -12, -13}},
      {"ZNMivelLevel 0", [](std::int32_t s) { return ZNMivelLevel(s, 0, 0, 0); }, {-12}},
      {"ZNMivelLevel 1", [](std::int32_t s) { return ZNMivelLevel(s, 0, 1, 0); }, {1, -12}},
      {"ZNMivelLevel 3", [](std::int32_t s) { return ZNMivelLevel(s, 0, 3, 0); }, {3, -12}},
      {"ZNLine write",
       [](std::int32_t s) {
         VestralLineRecord record = {};
         std::memcpy(record.adapterName, "RQ6204", 7);
         record.direction = 1;
         ZNLine(s, &record);  // the parameters in force, written back as they are
         record.direction = 0;
         return std::int32_t{ZNLine(s, &record)};
       },
       {}},
      {"ZNProgramPulse", [](std::int32_t s) { return ZNProgramPulse(s); }, {1, -12}},
      {"ZNMivelCom 1", [](std::int32_t s) { return ZNMivelCom(s, 0, 1); }, {0, 1, -12}},
  };
  return operations;
}

std::vector<Fault> Faults() {
  return {
      {"silence", [](sim::Emulator& e) { e.SetSilent(true); }, true},
      {"lost answer",
       [](sim::Emulator& e) { e.WithFaults([](sim::Faults& f) { f.LoseAnswer(0); }); }, true},
      {"damaged answer",
       [](sim::Emulator& e) { e.WithFaults([](sim::Faults& f) { f.DamageAnswer(0, 0x5A); }); },
       false},
      {"extra byte",
       [](sim::Emulator& e) { e.WithFaults([](sim::Faults& f) { f.ExtraAfterAnswer(0, 0x55); }); },
       false},
      {"unsolicited byte", [](sim::Emulator& e) { e.SendUnsolicited({0x0D}); }, false},
      {"shorted bus", [](sim::Emulator& e) { e.SetShorted(true); }, false},
      {"unplugged", [](sim::Emulator& e) { e.Unplug(); }, true},
  };
}

class FaultMatrix : public AdapterTest, public ::testing::WithParamInterface<std::size_t> {
 protected:
  // An operation may end with a write that is not answered: it has left the port when the
  // call returns, but the adapter may not have taken it in yet. Its count, and a fault that
  // begins at it, wait for that.
  void TakenIn() { ASSERT_TRUE(adapter->Settle()) << "the adapter did not take in the writes"; }
  void Heal() {
    chip().CancelBeforeWrites();
    chip().WithFaults([](sim::Faults& f) { f.Clear(); });
    chip().SetShorted(false);
    if (!chip().Status().present) chip().Replug();
  }
};

// One operation's rows of the matrix per case, so that the operations run side by side.
TEST_P(FaultMatrix, EveryWriteEveryFault) {
  long injected = 0;
  std::string matrix = "operation          write  fault              result  then\n";
  {
    const Operation operation = Operations()[GetParam()];
    SetUpPort();
    operation.prepare(session);
    TakenIn();
    const std::size_t before = chip().Writes();
    const std::int32_t healthy = operation.call(session);
    TakenIn();
    const std::size_t writes = chip().Writes() - before;
    ASSERT_GT(writes, 0u) << operation.name;
    for (std::size_t write = 0; write < writes; ++write) {
      for (const Fault& fault : Faults()) {
        SCOPED_TRACE(std::string(operation.name) + ", write " + std::to_string(write) + ", " +
                     fault.name);
        ASSERT_EQ(ZNSetup(session), 1);
        operation.prepare(session);
        TakenIn();
        bool began = false;
        chip().BeforeWrite(chip().Writes() + write, [&] {
          began = true;
          fault.begin(chip());
        });
        const std::int32_t result = operation.call(session);
        TakenIn();  // the fault has begun, and Heal() ends it
        EXPECT_TRUE(began) << "the operation made fewer writes than on a healthy adapter";
        ++injected;
        // A touch's data is what the bus answered: a damaged answer or a short shows in it.
        EXPECT_TRUE(operation.succeeded(result, healthy) || operation.documented.count(result) != 0)
            << result;
        Heal();
        // Once the fault is gone the same call succeeds. An adapter that went silent or away
        // was power-cycled by the resynchronisation (or by its return) and waits for its timing
        // byte: the first call meets that and resynchronises it (-12), the next succeeds.
        std::string then;
        std::int32_t next = operation.call(session);
        then = std::to_string(next);
        if (!operation.succeeded(next, healthy) && fault.powerCycles) {
          next = operation.call(session);
          then += ", " + std::to_string(next);
        }
        EXPECT_TRUE(operation.succeeded(next, healthy)) << "after the fault: " << then;
        char row[160];
        std::snprintf(row, sizeof row, "%-18s %5zu  %-17s %7d  %s\n", operation.name, write,
                      fault.name, static_cast<int>(result), then.c_str());
        matrix += row;
      }
    }
  }
  std::printf("%s%ld faults injected\n", matrix.c_str(), injected);
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultMatrix,
                         ::testing::Range<std::size_t>(0, Operations().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& which) {
                           std::string name = Operations()[which.param].name;
                           for (char& c : name) {
                             if (c == ' ') c = '_';
                           }
                           return name;
                         });

}  // namespace

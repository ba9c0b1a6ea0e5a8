// The device layer as a caller uses it: libvesdev.so loaded at run time, taking VESTRAL from
// the same folder, on a session of libvestral.so, against the emulated adapter with its
// thermometers and memories. What reached the bus is read from the emulator's trace and its
// devices. ctest runs each case in a process of its own (the libraries attach to the case's
// root when they load).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "sim/socket_transport.h"
#include "vesdev.h"

namespace {

constexpr int kPort = 1;

template <class Function>
Function Symbol(void* library, const char* name) {
  auto* symbol = ::dlsym(library, name);
  if (symbol == nullptr) throw std::runtime_error(std::string("no symbol ") + name);
  return reinterpret_cast<Function>(symbol);
}

sim::Device Sensor(std::uint8_t family, std::uint64_t serial, double celsius, bool busPowered,
                   int bits = 12) {
  sim::Device device = sim::Device::ForFamily(sim::MakeIdentity(family, serial));
  device.set_temperature(celsius);
  device.set_bus_powered(busPowered);
  device.set_resolution(bits);
  return device;
}

VesdevTemperature Record(const sim::Device& device) {
  VesdevTemperature record{};
  std::memcpy(record.id, device.id().data(), 8);
  return record;
}

class Devices : public ::testing::Test {
 protected:
  void Start(const std::vector<sim::Device>& devices, bool pacing = false) {
    char pattern[] = "/tmp/vesdev-test-XXXXXX";
    root_ = ::mkdtemp(pattern);
    ::setenv("VESTRAL_ROOT", root_.c_str(), 1);
    sim::EmulatorConfig config;
    config.chip.pacing = pacing;
    config.bus = sim::Bus();
    for (const sim::Device& device : devices) config.bus.Add(device);
    adapter_ = std::make_unique<sim::SocketAdapter>(root_ + "/adapter.sock", config);
    ASSERT_TRUE(sim::LinkComPort(root_, kPort, adapter_->path()));
    vesdev_ = ::dlopen(VESTRAL_BUILD_DIR "/libvesdev.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(vesdev_, nullptr) << ::dlerror();
    vestral_ = ::dlopen(VESTRAL_BUILD_DIR "/libvestral.so.3", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(vestral_, nullptr) << ::dlerror();
    readTemperatures = Symbol<decltype(&VesdevReadTemperatures)>(vesdev_, "VesdevReadTemperatures");
    setResolution = Symbol<decltype(&VesdevSetResolution)>(vesdev_, "VesdevSetResolution");
    readMemory = Symbol<decltype(&VesdevReadMemory)>(vesdev_, "VesdevReadMemory");
    writeMemory = Symbol<decltype(&VesdevWriteMemory)>(vesdev_, "VesdevWriteMemory");
    writeMemoryReport =
        Symbol<decltype(&VesdevWriteMemoryReport)>(vesdev_, "VesdevWriteMemoryReport");
    family = Symbol<decltype(&VesdevFamily)>(vesdev_, "VesdevFamily");
    familyAt = Symbol<decltype(&VesdevFamilyAt)>(vesdev_, "VesdevFamilyAt");
    readSwitch = Symbol<decltype(&VesdevReadSwitch)>(vesdev_, "VesdevReadSwitch");
    setSwitch = Symbol<decltype(&VesdevSetSwitch)>(vesdev_, "VesdevSetSwitch");
    sampleSwitch = Symbol<decltype(&VesdevSampleSwitch)>(vesdev_, "VesdevSampleSwitch");
    resetActivity = Symbol<decltype(&VesdevResetActivity)>(vesdev_, "VesdevResetActivity");
    readCounter = Symbol<decltype(&VesdevReadCounter)>(vesdev_, "VesdevReadCounter");
    blockIO = Symbol<decltype(&ZNBlockIO)>(vestral_, "ZNBlockIO");
    const auto start =
        Symbol<decltype(&ZNExtendedStartSession)>(vestral_, "ZNExtendedStartSession");
    const auto setUp = Symbol<decltype(&ZNSetup)>(vestral_, "ZNSetup");
    std::int32_t permanent = 1;
    session = start(kPort, 0, &permanent);
    ASSERT_NE(session, 0);
    ASSERT_EQ(setUp(session), 1);
    emulator().ClearTrace();
  }

  void TearDown() override {
    if (session != 0) {
      Symbol<decltype(&ZNClose)>(vestral_, "ZNClose")(session);
      Symbol<decltype(&ZNEndSession)>(vestral_, "ZNEndSession")(session);
    }
    adapter_.reset();
    if (!root_.empty()) std::system(("rm -rf '" + root_ + "'").c_str());
  }

  sim::Emulator& emulator() { return adapter_->emulator(); }
  sim::Device DeviceNow(const sim::Identity& id) {
    return emulator().WithBus([&](sim::Bus& bus) { return *bus.Find(id); });
  }
  // The pulses of strong pull-up in the trace: how long each lasted, in microseconds.
  std::vector<sim::Micros> PullUps() {
    std::vector<sim::Micros> lengths;
    sim::Micros began = -1;
    const sim::Trace trace = emulator().trace();
    for (const sim::TraceEntry& entry : trace.entries()) {
      if (entry.kind != sim::TraceKind::kPulse) continue;
      if (entry.value == 1) began = entry.time;
      if (entry.value == 0 && began >= 0) {
        lengths.push_back(entry.time - began);
        began = -1;
      }
    }
    return lengths;
  }
  std::size_t DataBytes(std::uint8_t byte) {
    const auto data = emulator().trace().Received(sim::Reception::kData);
    return static_cast<std::size_t>(std::count(data.begin(), data.end(), byte));
  }

  std::int32_t session = 0;
  decltype(&VesdevReadTemperatures) readTemperatures = nullptr;
  decltype(&VesdevSetResolution) setResolution = nullptr;
  decltype(&VesdevReadMemory) readMemory = nullptr;
  decltype(&VesdevWriteMemory) writeMemory = nullptr;
  decltype(&VesdevWriteMemoryReport) writeMemoryReport = nullptr;
  decltype(&VesdevFamily) family = nullptr;
  decltype(&VesdevFamilyAt) familyAt = nullptr;
  decltype(&VesdevReadSwitch) readSwitch = nullptr;
  decltype(&VesdevSetSwitch) setSwitch = nullptr;
  decltype(&VesdevSampleSwitch) sampleSwitch = nullptr;
  decltype(&VesdevResetActivity) resetActivity = nullptr;
  decltype(&VesdevReadCounter) readCounter = nullptr;
  decltype(&ZNBlockIO) blockIO = nullptr;

 private:
  std::string root_;
  std::unique_ptr<sim::SocketAdapter> adapter_;
  void* vesdev_ = nullptr;
  void* vestral_ = nullptr;
};

TEST_F(Devices, EveryFamilyInOneConversionWithThePullUpForTheOnePoweredByTheBus) {
  const std::vector<sim::Device> sensors = {
      Sensor(0x28, 0x0A01, 21.5, false),
      Sensor(0x22, 0x0A02, -10.0625, false),
      Sensor(0x10, 0x0A03, 25.8125, false),
      Sensor(0x28, 0x0A04, 30.3, true, 9),
  };
  Start(sensors);
  std::vector<VesdevTemperature> records;
  for (const sim::Device& sensor : sensors) records.push_back(Record(sensor));
  ASSERT_EQ(readTemperatures(session, records.data(), 4, 0), 4);

  // 0x10's finer value (its half degrees say 26.0); the 9-bit sensor's undefined bits masked.
  const double celsius[] = {21.5, -10.0625, 25.8125, 30.5};
  const int resolution[] = {12, 12, 9, 9};
  const int power[] = {VESDEV_POWER_SUPPLY, VESDEV_POWER_SUPPLY, VESDEV_POWER_SUPPLY,
                       VESDEV_POWER_BUS};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].status, VESDEV_OK);
    EXPECT_DOUBLE_EQ(records[i].celsius, celsius[i]);
    EXPECT_EQ(records[i].resolution, resolution[i]);
    EXPECT_EQ(records[i].power, power[i]);
    EXPECT_EQ(DeviceNow(sensors[i].id()).conversions(), 1);
    EXPECT_EQ(DeviceNow(sensors[i].id()).power_losses(), 0);
  }
  // One conversion command; the pull-up held for the longest conversion (750 ms at 12 bits).
  EXPECT_EQ(DataBytes(0x44), 1u);
  const auto pullUps = PullUps();
  ASSERT_EQ(pullUps.size(), 1u);
  EXPECT_GE(pullUps[0], 750000);
  EXPECT_EQ(DataBytes(0xB4), 4u);  // each sensor's supply asked

  // The records kept: nothing asked again, the same readings.
  emulator().ClearTrace();
  ASSERT_EQ(readTemperatures(session, records.data(), 4, 0), 4);
  EXPECT_EQ(DataBytes(0xB4), 0u);
  EXPECT_DOUBLE_EQ(records[2].celsius, 25.8125);
}

TEST_F(Devices, SensorsWithASupplyArePolledWithoutThePullUp) {
  const std::vector<sim::Device> sensors = {Sensor(0x28, 0x0B01, 18.0, false, 11),
                                            Sensor(0x28, 0x0B02, 19.0, false, 10)};
  Start(sensors);
  std::vector<VesdevTemperature> records = {Record(sensors[0]), Record(sensors[1])};
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(readTemperatures(session, records.data(), 2, 0), 2);
  // The longest of the two conversions, 375 ms, was waited for by polling.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(375));
  EXPECT_TRUE(PullUps().empty());
  EXPECT_DOUBLE_EQ(records[0].celsius, 18.0);
  EXPECT_EQ(records[1].resolution, 10);
  // The whole bus was asked for its supply (0xCC 0xB4): every device on it converts.
  const auto data = emulator().trace().Received(sim::Reception::kData);
  const std::uint8_t askAll[] = {0xCC, 0xB4};
  EXPECT_NE(std::search(data.begin(), data.end(), std::begin(askAll), std::end(askAll)),
            data.end());
}

TEST_F(Devices, ACrcFailureIsReadOnceMore) {
  const sim::Device sensor = Sensor(0x28, 0x0C01, 22.0, false);
  // One damaged byte in the first read; or every byte of it and the first of the second.
  for (int damaged : {1, 10}) {
    SCOPED_TRACE(damaged);
    if (session == 0) Start({sensor});
    VesdevTemperature record = Record(sensor);
    record.power = VESDEV_POWER_SUPPLY;
    // The scratchpad's bytes are the answers to the 0xFF bytes that the layer sends.
    emulator().WithFaults([&](sim::Faults& faults) { faults.DamageAnswerTo(0xFF, 0x01, damaged); });
    const int read = readTemperatures(session, &record, 1, 0);
    EXPECT_EQ(read, damaged == 1 ? 1 : 0);
    EXPECT_EQ(record.status, damaged == 1 ? VESDEV_OK : VESDEV_CRC_ERROR);
    if (damaged == 1) {
      EXPECT_DOUBLE_EQ(record.celsius, 22.0);
    }
  }
}

TEST_F(Devices, ASensorThatLeavesBetweenConversionAndReadIsAbsent) {
  const std::vector<sim::Device> sensors = {Sensor(0x28, 0x0D01, 20.0, false),
                                            Sensor(0x28, 0x0D02, 21.0, false)};
  Start(sensors);
  std::vector<VesdevTemperature> records = {Record(sensors[0]), Record(sensors[1])};
  for (VesdevTemperature& record : records) record.power = VESDEV_POWER_SUPPLY;
  // The second sensor goes once the conversion command has reached the bus.
  const std::size_t first = emulator().Writes();
  bool gone = false;
  for (std::size_t write = first; write < first + 400; ++write) {
    emulator().BeforeWrite(write, [&] {
      if (gone || DataBytes(0x44) == 0) return;
      emulator().RemoveDevice(sensors[1].id());
      gone = true;
    });
  }
  EXPECT_EQ(readTemperatures(session, records.data(), 2, 0), 1);
  emulator().CancelBeforeWrites();
  ASSERT_TRUE(gone);
  EXPECT_EQ(records[0].status, VESDEV_OK);
  EXPECT_EQ(records[1].status, VESDEV_ABSENT);
  EXPECT_EQ(records[1].power, VESDEV_POWER_UNKNOWN);
}

TEST_F(Devices, ABusPoweredSensorWithoutThePullUpLosesItsConversion) {
  const sim::Device sensor = Sensor(0x28, 0x0E01, 24.75, true);
  const sim::Device hot = Sensor(0x28, 0x0E02, 85.0, false);
  Start({sensor, hot}, true);
  // Never converted: its power-on value is no reading.
  VesdevTemperature record = Record(sensor);
  ASSERT_EQ(readTemperatures(session, &record, 1, VESDEV_NO_CONVERSION), 0);
  EXPECT_EQ(record.status, VESDEV_NOT_CONVERTED);
  EXPECT_DOUBLE_EQ(record.celsius, 85.0);

  // A conversion started by hand with no pull-up after it: the sensor loses its power.
  unsigned char convert[] = {0xCC, 0x44};
  ASSERT_EQ(blockIO(session, convert, 2), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ASSERT_EQ(readTemperatures(session, &record, 1, VESDEV_NO_CONVERSION), 0);
  EXPECT_EQ(record.status, VESDEV_NOT_CONVERTED);
  EXPECT_EQ(DeviceNow(sensor.id()).power_losses(), 1);

  // Believed to have a supply, it is polled and loses its power again; its power-on value
  // sends it round once more, asked for its supply, with the pull-up this time.
  record.power = VESDEV_POWER_SUPPLY;
  ASSERT_EQ(readTemperatures(session, &record, 1, 0), 1);
  EXPECT_EQ(record.status, VESDEV_OK);
  EXPECT_DOUBLE_EQ(record.celsius, 24.75);
  EXPECT_EQ(record.power, VESDEV_POWER_BUS);
  EXPECT_EQ(DeviceNow(sensor.id()).power_losses(), 2);
  EXPECT_EQ(DeviceNow(sensor.id()).conversions(), 1);

  // A sensor that is at 85.0 degrees shows it after the second conversion as well.
  VesdevTemperature warm = Record(hot);
  ASSERT_EQ(readTemperatures(session, &warm, 1, 0), 1);
  EXPECT_DOUBLE_EQ(warm.celsius, 85.0);
  EXPECT_EQ(DeviceNow(hot.id()).conversions(), 3);  // by hand, then twice
}

TEST_F(Devices, ResolutionIsSetAndCopiedWithThePullUp) {
  const sim::Device sensor = Sensor(0x28, 0x0F01, 20.0625, true);
  const sim::Device old = Sensor(0x10, 0x0F02, 20.0, false);
  Start({sensor, old});
  ASSERT_EQ(setResolution(session, sensor.id().data(), 10), VESDEV_OK);
  EXPECT_EQ(DeviceNow(sensor.id()).resolution(), 10);
  const auto pullUps = PullUps();
  ASSERT_EQ(pullUps.size(), 1u);  // the copy to its EEPROM, powered
  EXPECT_GE(pullUps[0], sim::kCopyMicros);
  EXPECT_EQ(DeviceNow(sensor.id()).power_losses(), 0);
  VesdevTemperature record = Record(sensor);
  ASSERT_EQ(readTemperatures(session, &record, 1, 0), 1);
  EXPECT_EQ(record.resolution, 10);
  EXPECT_DOUBLE_EQ(record.celsius, 20.0);  // to a quarter degree
  EXPECT_EQ(setResolution(session, old.id().data(), 10), VESDEV_NOT_SUPPORTED);
  EXPECT_EQ(setResolution(session, sensor.id().data(), 13), VESDEV_BAD_ARGUMENT);
}

TEST_F(Devices, MemoriesAreWrittenAndReadWithTheirChecks) {
  // No byte of its presence check's block is 0xFF: the fault below hits the reads alone.
  sim::Device memory = sim::Device::ForFamily(sim::MakeIdentity(0x2D, 0x1002));
  memory.set_bus_powered(true);
  const sim::Device big = sim::Device::ForFamily(sim::MakeIdentity(0x23, 0x1002));
  const sim::Device sensor = Sensor(0x28, 0x1003, 20.0, false);
  Start({memory, big, sensor}, true);
  // Across three rows of the scratchpad, with bytes that the adapter link escapes.
  std::vector<std::uint8_t> data = {0xE3, 0x01, 0x02, 0xE3, 0xF3, 0x05, 0x06, 0x07, 0x08, 0x09,
                                    0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0xE3};
  ASSERT_EQ(writeMemory(session, memory.id().data(), 5, data.data(), 20), VESDEV_OK);
  const auto contents = DeviceNow(memory.id()).contents();
  EXPECT_TRUE(std::equal(data.begin(), data.end(), contents.begin() + 5));
  EXPECT_EQ(contents[4], 0xFF);
  EXPECT_EQ(contents[25], 0xFF);
  EXPECT_EQ(PullUps().size(), 4u);  // one copy a row: 5-7, 8-15, 16-23, 24
  EXPECT_EQ(DeviceNow(memory.id()).power_losses(), 0);

  std::vector<std::uint8_t> read(22, 0);
  // A damaged answer makes the two reads differ: a third one settles it.
  emulator().WithFaults([](sim::Faults& faults) { faults.DamageAnswerTo(0xFF, 0x10, 1); });
  ASSERT_EQ(readMemory(session, memory.id().data(), 4, read.data(), 22), VESDEV_OK);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), read.begin() + 1));
  ASSERT_EQ(readMemory(session, big.id().data(), 500, read.data(), 12), VESDEV_OK);
  EXPECT_EQ(read[0], 0xFF);

  const sim::Identity absent = sim::MakeIdentity(0x2D, 0x1004);
  EXPECT_EQ(readMemory(session, absent.data(), 0, read.data(), 4), VESDEV_ABSENT);
  EXPECT_EQ(writeMemory(session, absent.data(), 0, data.data(), 4), VESDEV_ABSENT);
  EXPECT_EQ(readMemory(session, sensor.id().data(), 0, read.data(), 4), VESDEV_NOT_SUPPORTED);
  EXPECT_EQ(readMemory(session, memory.id().data(), 120, read.data(), 9), VESDEV_BAD_ARGUMENT);
  EXPECT_EQ(writeMemory(session, memory.id().data(), 0, nullptr, 1), VESDEV_BAD_ARGUMENT);
}

sim::Device Memory(std::uint8_t family, std::uint64_t serial, std::uint8_t fill) {
  sim::Device memory = sim::Device::ForFamily(sim::MakeIdentity(family, serial));
  memory.set_bus_powered(true);
  std::fill(memory.contents().begin(), memory.contents().end(), fill);
  return memory;
}

std::vector<std::uint8_t> Counting(std::uint8_t first, std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

TEST_F(Devices, MemoriesAreWrittenInThePartsTheyCopy) {
  sim::Device small = Memory(0x2D, 0x2001, 0x11);
  const std::string text = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";
  std::copy(text.begin(), text.end(), small.contents().begin() + 0x18);
  const sim::Device big = Memory(0x23, 0x2002, 0x22);
  Start({small, big}, true);
  struct Case {
    const sim::Device& device;
    std::int32_t address;
    std::vector<std::uint8_t> data;
    int copies;  // 0x2D: one a row touched; 0x23: one a page
  };
  const std::string hello = "Hello";
  for (const Case& c :
       {Case{small, 0x20, std::vector<std::uint8_t>(hello.begin(), hello.end()), 1},
        Case{small, 0x1D, Counting(0x60, 10), 2}, Case{big, 0xEC, Counting(0x80, 40), 2}}) {
    SCOPED_TRACE(c.address);
    std::vector<std::uint8_t> expected = DeviceNow(c.device.id()).contents();
    std::copy(c.data.begin(), c.data.end(), expected.begin() + c.address);
    const int copiesBefore = DeviceNow(c.device.id()).copies();
    VesdevWriteReport report{};
    ASSERT_EQ(writeMemoryReport(session, c.device.id().data(), c.address, c.data.data(),
                                static_cast<std::int32_t>(c.data.size()), &report),
              VESDEV_OK);
    EXPECT_EQ(report.verified, static_cast<std::int32_t>(c.data.size()));
    EXPECT_EQ(report.at, -1);
    // The bytes around it in its rows are as they were.
    EXPECT_EQ(DeviceNow(c.device.id()).contents(), expected);
    EXPECT_EQ(DeviceNow(c.device.id()).copies() - copiesBefore, c.copies);
  }
  EXPECT_EQ(DeviceNow(small.id()).power_losses(), 0);
}

TEST_F(Devices, AWriteThatDoesNotHoldStopsThereAndSaysWhat) {
  // Each case on a memory of its own; the noise flips a bit of a byte on its way to the bus.
  const sim::Device refused = Memory(0x2D, 0x3001, 0x11);
  const sim::Device untaken = Memory(0x2D, 0x3002, 0x11);
  const sim::Device differing = Memory(0x2D, 0x3003, 0x11);
  const sim::Device differedOnce = Memory(0x2D, 0x3004, 0x11);
  Start({refused, untaken, differing, differedOnce}, true);
  const std::vector<std::uint8_t> data = Counting(0x30, 24);  // three rows
  constexpr std::uint8_t kRowEnd = 0x07;                      // a whole row's end and status
  struct Case {
    const char* what;
    const sim::Device& device;
    std::function<void(sim::Emulator&)> fault;
    std::int32_t status;
    std::int32_t stopped;
    std::int32_t verified;  // and where the first byte that does not hold is
    int copies;
    std::size_t rowsWritten;
  };
  const std::vector<Case> cases = {
      {"the second row's copy refused: its authorization damaged", refused,
       [](sim::Emulator& e) {
         e.WithBus([](sim::Bus& bus) { bus.NoiseOnWrites(kRowEnd, 0x01, 1, 1); });
       },
       VESDEV_VERIFY_FAILED, VESDEV_STOPPED_COPY, 8, 1, 1},
      {"copies confirmed and not taken", untaken,
       [&](sim::Emulator& e) {
         e.WithBus([&](sim::Bus& bus) { bus.Find(untaken.id())->set_write_protected(true); });
       },
       VESDEV_VERIFY_FAILED, VESDEV_STOPPED_MEMORY, 0, 3, 0},
      {"the second row's scratchpad wrong twice", differing,
       [&](sim::Emulator& e) {
         e.WithBus([&](sim::Bus& bus) { bus.NoiseOnWrites(data[9], 0x10, 2); });
       },
       VESDEV_VERIFY_FAILED, VESDEV_STOPPED_SCRATCHPAD, 8, 1, 1},
      {"the second row's scratchpad wrong once", differedOnce,
       [&](sim::Emulator& e) {
         e.WithBus([&](sim::Bus& bus) { bus.NoiseOnWrites(data[9], 0x10, 1); });
       },
       VESDEV_OK, VESDEV_STOPPED_NOWHERE, 24, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const sim::Identity id = c.device.id();
    for (const std::uint8_t byte : id) ASSERT_TRUE(byte != kRowEnd && byte != data[9]);
    c.fault(emulator());
    VesdevWriteReport report{};
    EXPECT_EQ(writeMemoryReport(session, id.data(), 0, data.data(), 24, &report), c.status);
    EXPECT_EQ(report.stopped, c.stopped);
    EXPECT_EQ(report.verified, c.verified);
    const sim::Device now = DeviceNow(id);
    EXPECT_EQ(now.copies(), c.copies);
    // The rows after the one that did not hold were never written.
    const std::size_t written = 8 * c.rowsWritten;
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(written),
                           now.contents().begin()));
    EXPECT_TRUE(std::all_of(now.contents().begin() + static_cast<std::ptrdiff_t>(written),
                            now.contents().begin() + 24, [](std::uint8_t b) { return b == 0x11; }));
    if (c.status == VESDEV_OK) continue;
    // What it expected there and what it found.
    EXPECT_EQ(report.at, c.verified);
    ASSERT_EQ(report.count, 16);
    EXPECT_TRUE(std::equal(report.expected, report.expected + 16, data.begin() + c.verified));
    EXPECT_TRUE(
        std::all_of(report.found, report.found + 16, [](std::uint8_t b) { return b == 0x11; }));
  }
}

TEST_F(Devices, AShortedBusIsAShortInEveryCall) {
  const sim::Device sensor = Sensor(0x28, 0x4001, 20.0, false);
  const sim::Device memory = Memory(0x2D, 0x4002, 0xFF);
  Start({sensor, memory});
  // The short comes after the set-up.
  emulator().SetShorted(true);
  std::vector<VesdevTemperature> records = {Record(sensor), Record(memory)};
  EXPECT_EQ(readTemperatures(session, records.data(), 2, 0), VESDEV_BUS_SHORTED);
  EXPECT_EQ(records[0].status, VESDEV_SHORTED);
  EXPECT_EQ(records[1].status, VESDEV_NOT_SUPPORTED);
  std::uint8_t bytes[4] = {1, 2, 3, 4};
  EXPECT_EQ(readMemory(session, memory.id().data(), 0, bytes, 4), VESDEV_BUS_SHORTED);
  EXPECT_EQ(writeMemory(session, memory.id().data(), 0, bytes, 4), VESDEV_BUS_SHORTED);
  EXPECT_EQ(setResolution(session, sensor.id().data(), 10), VESDEV_BUS_SHORTED);
  // Gone again: the sensor reads.
  emulator().SetShorted(false);
  EXPECT_EQ(readTemperatures(session, records.data(), 1, 0), 1);
}

TEST_F(Devices, FamilyTableAndCallFailures) {
  Start({Sensor(0x28, 0x1101, 20.0, false)});
  VesdevFamilyInfo info{};
  ASSERT_EQ(family(0x2D, &info), 1);
  EXPECT_EQ(info.kind, VESDEV_KIND_MEMORY);
  EXPECT_EQ(info.memoryBytes, 128);
  EXPECT_STREQ(info.name, "EEPROM, 1 kbit (4 pages of 32 bytes)");
  EXPECT_EQ(family(0x01, &info), 0);
  EXPECT_EQ(info.kind, VESDEV_KIND_UNKNOWN);
  EXPECT_EQ(family(256, &info), VESDEV_BAD_ARGUMENT);
  std::vector<int> codes;
  for (int i = 0; familyAt(i, &info) == 1; ++i) codes.push_back(info.family);
  EXPECT_EQ(codes, (std::vector<int>{0x10, 0x1D, 0x22, 0x23, 0x28, 0x29, 0x2D, 0x3A}));

  VesdevTemperature record = Record(Sensor(0x28, 0x1101, 20.0, false));
  EXPECT_EQ(readTemperatures(session + 0x100000, &record, 1, 0), -200);
  EXPECT_EQ(record.status, VESDEV_BUS_ERROR);
  EXPECT_EQ(record.busResult, -200);

  // A bus with no device on it: ZNBlockIO's reset finds none, and the sensor is absent. An
  // adapter that has gone silent gives ZNBlockIO the same result, but it is a failure, not a
  // reading of an empty bus: the sensor's exchange failed, and the memory's call.
  const sim::Device memory = sim::Device::ForFamily(sim::MakeIdentity(0x2D, 0x1102));
  std::uint8_t read[4] = {};
  emulator().RemoveDevice(Sensor(0x28, 0x1101, 20.0, false).id());
  EXPECT_EQ(readTemperatures(session, &record, 1, 0), 0);
  EXPECT_EQ(record.status, VESDEV_ABSENT);
  EXPECT_EQ(readMemory(session, memory.id().data(), 0, read, 4), VESDEV_ABSENT);
  emulator().SetSilent(true);
  EXPECT_EQ(readTemperatures(session, &record, 1, 0), 0);
  EXPECT_EQ(record.status, VESDEV_BUS_ERROR);
  EXPECT_EQ(record.busResult, -12);
  EXPECT_EQ(readMemory(session, memory.id().data(), 0, read, 4), -12);
  emulator().SetSilent(false);

  record.id[3] ^= 1;  // its CRC no longer holds
  EXPECT_EQ(readTemperatures(session, &record, 1, 0), VESDEV_BAD_ARGUMENT);
  EXPECT_EQ(readTemperatures(session, nullptr, 1, 0), VESDEV_BAD_ARGUMENT);
}

// --- Switches and counters ---

sim::Device Switch(std::uint8_t family, std::uint64_t serial, const std::string& attributes = "") {
  sim::Device device(sim::Identity{});
  char text[64];
  std::snprintf(text, sizeof text, "%02X:%llX%s", family, static_cast<unsigned long long>(serial),
                attributes.c_str());
  if (!sim::ParseDevice(text, device)) throw std::runtime_error(text);
  return device;
}

bool Contains(const std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>& part) {
  return std::search(data.begin(), data.end(), part.begin(), part.end()) != data.end();
}

TEST_F(Devices, ASwitchedChannelIsWrittenWithItsComplementAndReadBack) {
  // A channel of each family, turned on then off again, the other channels left as they were.
  struct Case {
    std::uint8_t family;
    int channel;
    std::uint8_t latchesBefore;
  };
  const Case cases[] = {{0x3A, 0, 0xFF}, {0x3A, 1, 0xFE}, {0x29, 0, 0xFF}, {0x29, 5, 0x7F}};
  std::vector<sim::Device> devices;
  for (const Case& c : cases) {
    char latches[16];
    std::snprintf(latches, sizeof latches, ":latches=%02X", c.latchesBefore);
    devices.push_back(Switch(c.family, 0x100 + devices.size(), latches));
  }
  Start(devices);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    const sim::Identity id = devices[i].id();
    const std::uint8_t mask = c.family == 0x3A ? 0x03 : 0xFF;
    const auto bit = static_cast<std::uint8_t>(1u << c.channel);
    for (const int on : {1, 0}) {
      emulator().ClearTrace();
      VesdevSwitch state{};
      ASSERT_EQ(setSwitch(session, id.data(), c.channel, on, &state), VESDEV_OK);
      const std::uint8_t latches =
          static_cast<std::uint8_t>((on != 0 ? c.latchesBefore & ~bit : c.latchesBefore | bit));
      EXPECT_EQ(DeviceNow(id).latches() & mask, latches & mask);
      EXPECT_EQ(DeviceNow(id).pins() & bit, on != 0 ? 0 : bit);
      EXPECT_EQ(state.latches, latches & mask);
      EXPECT_EQ(state.on, ~latches & mask);
      EXPECT_EQ(state.channels, c.family == 0x3A ? 2 : 8);
      // What reached the bus: the write with the byte and its complement.
      const auto written = static_cast<std::uint8_t>(c.family == 0x3A ? (0xFC | latches) : latches);
      EXPECT_TRUE(Contains(emulator().trace().Received(sim::Reception::kData),
                           {0x5A, written, static_cast<std::uint8_t>(~written)}));
      VesdevSwitch read{};
      ASSERT_EQ(readSwitch(session, id.data(), &read), VESDEV_OK);
      EXPECT_EQ(std::memcmp(&read, &state, sizeof read), 0);
    }
  }
}

TEST_F(Devices, AWriteThatDoesNotTakeIsAFailure) {
  // A stuck switch confirms the write and keeps its latches; a load that holds an off channel's
  // pin low is no failure, an on channel's pin that stays high would be.
  const std::vector<sim::Device> devices = {Switch(0x3A, 0x201, ":stuck"),
                                            Switch(0x29, 0x202, ":stuck"),
                                            Switch(0x29, 0x203, ":held=04")};
  Start(devices);
  for (const sim::Device& device : {devices[0], devices[1]}) {
    VesdevSwitch state{};
    EXPECT_EQ(setSwitch(session, device.id().data(), 0, 1, &state), VESDEV_VERIFY_FAILED);
    EXPECT_EQ(state.on, 0);  // what it read back
    EXPECT_EQ(DeviceNow(device.id()).latches() & 1, 1);
  }
  VesdevSwitch state{};
  EXPECT_EQ(setSwitch(session, devices[2].id().data(), 2, 0, &state), VESDEV_OK);
  EXPECT_EQ(state.pins, 0xFB);
  EXPECT_EQ(state.latches, 0xFF);
}

TEST_F(Devices, SwitchAndCounterChecksAreReadOnceMoreThenFail) {
  // One damaged check is read again and passes; checks that stay damaged are CRC errors, and
  // leave the caller's record as it was.
  std::vector<sim::Device> devices;
  for (const char* fault : {":badcrc=1", ":badcrc"}) {
    devices.push_back(Switch(0x3A, 0x300 + devices.size(), fault));
    devices.push_back(Switch(0x29, 0x300 + devices.size(), fault));
    devices.push_back(Switch(0x1D, 0x300 + devices.size(), std::string(":counts=9,4") + fault));
  }
  Start(devices);
  for (const int damaged : {1, -1}) {
    SCOPED_TRACE(damaged);
    const std::size_t first = damaged == 1 ? 0 : 3;
    const int expected = damaged == 1 ? VESDEV_OK : VESDEV_CRC_ERROR;
    for (std::size_t i = first; i < first + 2; ++i) {
      VesdevSwitch state{};
      state.channels = 99;
      EXPECT_EQ(readSwitch(session, devices[i].id().data(), &state), expected) << i;
      EXPECT_EQ(state.channels, damaged == 1 ? (i == first ? 2 : 8) : 99) << i;
      emulator().WithBus(
          [&](sim::Bus& bus) { bus.Find(devices[i].id())->set_damaged_checks(damaged); });
      std::uint8_t pins[40] = {};
      EXPECT_EQ(sampleSwitch(session, devices[i].id().data(), pins, 40), expected) << i;
      EXPECT_EQ(pins[0], damaged == 1 ? (i == first ? 3 : 0xFF) : 0) << i;
    }
    std::uint32_t count = 77;
    EXPECT_EQ(readCounter(session, devices[first + 2].id().data(), 14, &count), expected);
    EXPECT_EQ(count, damaged == 1 ? 9u : 77u);
  }
}

TEST_F(Devices, CountersFollowThePulsesOnTheirInputs) {
  const std::vector<sim::Device> devices = {Switch(0x1D, 0x401, ":counts=4294967290,0")};
  Start(devices);
  const sim::Identity id = devices[0].id();
  emulator().WithBus([&](sim::Bus& bus) {
    bus.Find(id)->Pulse(0, 3);
    bus.Find(id)->Pulse(1, 1000);
  });
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  ASSERT_EQ(readCounter(session, id.data(), VESDEV_COUNTER_PAGE_A, &a), VESDEV_OK);
  ASSERT_EQ(readCounter(session, id.data(), VESDEV_COUNTER_PAGE_B, &b), VESDEV_OK);
  EXPECT_EQ(a, 4294967293u);
  EXPECT_EQ(b, 1000u);
  // Read from the page's last byte: 0xA5 and the address 0x1DF.
  EXPECT_TRUE(Contains(emulator().trace().Received(sim::Reception::kData), {0xA5, 0xDF, 0x01}));
}

TEST_F(Devices, SwitchAndCounterCallsRefuseWhatTheyCannotDo) {
  const std::vector<sim::Device> devices = {Switch(0x3A, 0x501), Switch(0x1D, 0x502),
                                            Sensor(0x28, 0x503, 20.0, false)};
  Start(devices);
  const sim::Identity absent = sim::MakeIdentity(0x29, 0x5FF);
  const sim::Identity twoChannels = devices[0].id();
  VesdevSwitch state{};
  std::uint32_t count = 0;
  std::uint8_t pins[4];
  // Nothing to send for these: no bus traffic at all.
  struct Refused {
    int result;
    int expected;
  };
  const Refused refused[] = {
      {setSwitch(session, twoChannels.data(), 2, 1, &state), VESDEV_BAD_ARGUMENT},
      {setSwitch(session, twoChannels.data(), 0, 2, &state), VESDEV_BAD_ARGUMENT},
      {readSwitch(session, twoChannels.data(), nullptr), VESDEV_BAD_ARGUMENT},
      {sampleSwitch(session, twoChannels.data(), pins, 0), VESDEV_BAD_ARGUMENT},
      {readCounter(session, devices[1].id().data(), 16, &count), VESDEV_BAD_ARGUMENT},
      {readSwitch(session, devices[1].id().data(), &state), VESDEV_NOT_SUPPORTED},
      {readCounter(session, twoChannels.data(), 14, &count), VESDEV_NOT_SUPPORTED},
      {setSwitch(session, devices[2].id().data(), 0, 1, &state), VESDEV_NOT_SUPPORTED},
      {resetActivity(session, twoChannels.data()), VESDEV_NOT_SUPPORTED},
  };
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    EXPECT_EQ(refused[i].result, refused[i].expected) << i;
  }
  EXPECT_TRUE(emulator().trace().Received(sim::Reception::kData).empty());
  // An absent switch: absent, for a read and for a write alike.
  EXPECT_EQ(readSwitch(session, absent.data(), &state), VESDEV_ABSENT);
  EXPECT_EQ(setSwitch(session, absent.data(), 0, 1, &state), VESDEV_ABSENT);
  const sim::Identity absentCounter = sim::MakeIdentity(0x1D, 0x5FE);
  EXPECT_EQ(readCounter(session, absentCounter.data(), 14, &count), VESDEV_ABSENT);
}

TEST_F(Devices, ActivityLatchesShowAChangeUntilReset) {
  const std::vector<sim::Device> devices = {Switch(0x29, 0x601)};
  Start(devices);
  const sim::Identity id = devices[0].id();
  emulator().WithBus([&](sim::Bus& bus) { bus.Find(id)->set_held_low(0x10); });
  VesdevSwitch state{};
  ASSERT_EQ(readSwitch(session, id.data(), &state), VESDEV_OK);
  EXPECT_EQ(state.pins, 0xEF);
  EXPECT_EQ(state.activity, 0x10);
  ASSERT_EQ(resetActivity(session, id.data()), VESDEV_OK);
  ASSERT_EQ(readSwitch(session, id.data(), &state), VESDEV_OK);
  EXPECT_EQ(state.activity, 0x00);
  // 40 samples: two runs of 32 with their CRC16s, the pins in each.
  std::uint8_t pins[40];
  ASSERT_EQ(sampleSwitch(session, id.data(), pins, 40), VESDEV_OK);
  EXPECT_TRUE(
      std::all_of(std::begin(pins), std::end(pins), [](std::uint8_t p) { return p == 0xEF; }));
}

}  // namespace

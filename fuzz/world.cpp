#include "world.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "exports/exports.h"
#include "host/shared_section.h"
#include "port/port.h"
#include "results.h"
#include "shared/library_entry.h"
#include "shared/shared_state.h"

namespace fuzzing {
namespace {

constexpr std::int32_t kPermanent = 1;

// The per-process records as the library left them at load, before any call: what a process
// that loads it afresh has.
struct ProcessRecords {
  PortRecordEntry portRecord[kPortCount];
  std::uint64_t timerStart;
  std::uint64_t countsPerMs;
  std::int16_t extraCheck;
  std::int16_t extraCheckCount;
  LineParametersRecord lineParameters;
};

ProcessRecords TakeRecords() {
  ProcessRecords records = {};
  std::memcpy(records.portRecord, PortRecord, sizeof PortRecord);
  records.timerStart = timerStart;
  records.countsPerMs = countsPerMs;
  records.extraCheck = extraCheck;
  records.extraCheckCount = extraCheckCount;
  records.lineParameters = shared.LineParameters;
  return records;
}

const ProcessRecords& InitialRecords() {
  static const ProcessRecords records = TakeRecords();
  return records;
}

// Of two identities, the one with a 0 at the first bit where they differ (from bit 0 of byte 0
// upwards) comes first in a walk.
bool WalkBefore(const sim::Identity& a, const sim::Identity& b) {
  for (int n = 0; n < 64; ++n) {
    const int bitA = (a[n / 8] >> (n % 8)) & 1;
    const int bitB = (b[n / 8] >> (n % 8)) & 1;
    if (bitA != bitB) return bitA == 0;
  }
  return false;
}

void Check(bool holds, const char* what, std::int32_t result) {
  if (!holds) Finding(what, result);
}

}  // namespace

[[noreturn]] void Finding(const char* what, std::int32_t result) {
  std::fprintf(stderr, "\n==fuzzing== %s gave %d, which it may not\n", what,
               static_cast<int>(result));
  std::fflush(stderr);
  std::abort();
}

World& World::Get() {
  static World* world = new World();  // never destroyed: the library may unload after statics
  return *world;
}

World::World() {
  InitialRecords();
  char pattern[] = "/tmp/vestral-fuzz-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  root_ = pattern;
  ::setenv("VESTRAL_ROOT", root_.c_str(), 1);
  ::setenv("VESTRAL_HOST_VESFIL", VESTRAL_FUZZ_VESFIL, 1);

  deviceBus_ = sim::DefaultBus();
  int k = 0;
  for (sim::Device& device : deviceBus_.devices()) {
    for (std::size_t i = 0; i < sim::kMemorySize; ++i) {
      device.memory()[i] =
          static_cast<std::uint8_t>((i * 7 + static_cast<std::size_t>(k) * 31) ^ 0xA5);
    }
    ++k;
  }
  sim::EmulatorConfig withDevices;
  withDevices.bus = deviceBus_;
  sim::EmulatorConfig withoutDevices;
  withoutDevices.bus = sim::Bus();
  devices_ = std::make_unique<sim::SocketAdapter>(root_ + "/com1.sock", withDevices);
  empty_ = std::make_unique<sim::SocketAdapter>(root_ + "/com2.sock", withoutDevices);
  // Every other port names a device that is not there, so that no port of the machine is ever
  // opened.
  for (int n = 0; n < kPortCount; ++n) {
    const std::string target = n == kDevicePort  ? devices_->path()
                               : n == kEmptyPort ? empty_->path()
                                                 : root_ + "/no-such-device";
    if (!sim::LinkComPort(root_, n, target)) std::abort();
  }
  devices_->emulator().SetTraceLimit(4096);
  empty_->emulator().SetTraceLimit(4096);
}

sim::Emulator& World::adapter(int port) {
  return port == kEmptyPort ? empty_->emulator() : devices_->emulator();
}

std::size_t World::Writes() { return devices_->emulator().Writes() + empty_->emulator().Writes(); }

void World::BeginInput(int logLevel) {
  std::ofstream registry(root_ + "/registry.reg", std::ios::trunc);
  registry << "Windows Registry Editor Version 5.00\n\n";
  if (logLevel > 0) {
    registry << "[HKEY_LOCAL_MACHINE\\Software\\Korvane\\Dorvik ZARN]\n"
             << "\"DebugLevel\"=\"" << logLevel << "\"\n"
             << "\"DebugFile\"=\"" << root_ << "/vestral.log\"\n";
  }
  registry.close();
  std::ofstream(root_ + "/vestral.log", std::ios::trunc).close();
  HostAttachSharedSection(&shared, sizeof shared);
  DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
  attached_ = true;
}

void World::EndInput() {
  RestoreAdapters();
  for (const std::int32_t session : granted_) ZNEndSession(session);
  granted_.clear();
  // A caller's line parameters hold for everybody after it; a normal caller has the defaults.
  shared.LineParameters = InitialRecords().lineParameters;
  CheckNormalSession();
  UnloadLibrary();

  // A device goes with its last handle, which a transfer's thread may hold a moment longer;
  // the next input starts once its record is gone, so that nothing of this input runs on.
  const auto released = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (DeviceRecordsLeft() && std::chrono::steady_clock::now() < released) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // The next input starts with adapters just powered on, once they have seen the port close.
  for (sim::SocketAdapter* adapter : {devices_.get(), empty_.get()}) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (adapter->connected() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    adapter->emulator().PowerOnReset("next input");
    adapter->emulator().ClearTrace();
  }
}

bool World::DeviceRecordsLeft() const {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(root_ + "/serial", error)) {
    if (entry.path().filename() != ".lock") return true;
  }
  return false;
}

void World::RestoreAdapters() {
  for (sim::SocketAdapter* adapter : {devices_.get(), empty_.get()}) {
    sim::Emulator& emulator = adapter->emulator();
    emulator.CancelBeforeWrites();
    emulator.WithFaults([](sim::Faults& faults) { faults.Clear(); });
    emulator.SetShorted(false);
    if (!emulator.Status().present) emulator.Replug();
    emulator.SetRevision(sim::ChipConfig().revision);
    emulator.SetProgramVoltage(sim::ChipConfig().programVoltage);
    emulator.SetPacing(false);
  }
  devices_->emulator().WithBus([&](sim::Bus& bus) { bus = deviceBus_; });
  empty_->emulator().WithBus([](sim::Bus& bus) { bus = sim::Bus(); });
}

std::vector<std::uint8_t> World::MemoryRead(std::uint8_t address, std::size_t count) const {
  const sim::Identity& id = deviceBus_.devices().front().id();
  std::vector<std::uint8_t> block = {0x55};
  block.insert(block.end(), id.begin(), id.end());
  block.push_back(0xAA);
  block.push_back(address);
  block.insert(block.end(), count, 0xFF);
  return block;
}

std::vector<std::uint8_t> World::MemoryReadAnswers(std::uint8_t address, std::size_t count) const {
  std::vector<std::uint8_t> answers = MemoryRead(address, 0);
  const auto& memory = deviceBus_.devices().front().memory();
  for (std::size_t i = 0; i < count; ++i)
    answers.push_back(memory[(address + i) % sim::kMemorySize]);
  return answers;
}

void World::CheckNormalSession() {
  std::int32_t flags = kPermanent;
  const std::int32_t session = ZNExtendedStartSession(kDevicePort, 0, &flags);
  Check(session != 0, "after the input, ZNExtendedStartSession", session);
  const std::int16_t setup = ZNSetup(session);
  Check(setup == 1, "after the input, ZNSetup on a healthy adapter", setup);
  const std::int16_t reset = ZNTouchReset(session);
  Check(reset == 1, "after the input, ZNTouchReset on a healthy adapter", reset);

  const std::int16_t found = ZNFirst(session, nullptr);
  Check(found == 1, "after the input, ZNFirst on a healthy adapter", found);
  sim::Identity first = deviceBus_.devices().front().id();
  for (const sim::Device& device : deviceBus_.devices()) {
    if (WalkBefore(device.id(), first)) first = device.id();
  }
  Check(std::memcmp(PortRecord[kDevicePort].romId, first.data(), first.size()) == 0,
        "after the input, ZNFirst's identity", found);

  std::vector<std::uint8_t> block = MemoryRead(3, 12);
  const std::int16_t length =
      ZNBlockIO(session, block.data(), static_cast<std::int32_t>(block.size()));
  Check(length == static_cast<std::int16_t>(block.size()), "after the input, ZNBlockIO", length);
  Check(block == MemoryReadAnswers(3, 12), "after the input, ZNBlockIO's answers", length);
  const std::int16_t ended = ZNEndSession(session);
  Check(ended == 1, "after the input, ZNEndSession", ended);
}

// What a process's exit does (the library's unload), and then what a process that loads the
// library again would find that an exit would have taken away: its handles and events, its
// handle of the session mutex, its per-process records. The sibling-library binding stays: a
// new process makes the same one at its first search.
void World::UnloadLibrary() {
  if (!attached_) return;
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
  HostDetachSharedSection();
  attached_ = false;
  for (std::int16_t port = 0; port < kPortCount; ++port) {
    if (unregisteredPortHandle[port] != nullptr) CloseHandle(unregisteredPortHandle[port]);
    unregisteredPortHandle[port] = nullptr;
    ClosePortEvents(port);
  }
  if (sessionMutex != nullptr) CloseHandle(sessionMutex);
  sessionMutex = nullptr;
  sessionMutexCreated = 0;
  const ProcessRecords& initial = InitialRecords();
  std::memcpy(PortRecord, initial.portRecord, sizeof PortRecord);
  timerStart = initial.timerStart;
  countsPerMs = initial.countsPerMs;
  extraCheck = initial.extraCheck;
  extraCheckCount = initial.extraCheckCount;
}

}  // namespace fuzzing

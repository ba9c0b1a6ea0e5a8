#include "world.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "exports/exports.h"
#include "host/process/handles.h"
#include "host/serial/inprocess/serial_inprocess.h"
#include "host/system/in_memory.h"
#include "host/system/shared_section.h"
#include "host/time/clock.h"
#include "log/debug_log.h"
#include "port/port.h"
#include "results.h"
#include "shared/library_entry.h"
#include "shared/shared_state.h"
#include "sim/socket_transport.h"

namespace fuzzing {
namespace {

constexpr std::int32_t kPermanent = 1;
constexpr char kLogName[] = "vestral-fuzz.log";
// Enough of the adapters' traces to show what led to a finding; the checks need none of it.
constexpr std::size_t kTraceLimit = 256;

// The saved start: the shared section and the per-process records as the library has them
// before its first attach in a process, what a process that loads it afresh, alone, finds.
// The sibling-library binding is not among them: the library keeps it for the process's life,
// and a new process makes the same one at its first search.
struct SavedStart {
  SharedRecords shared;
  PortRecordEntry portRecord[kPortCount];
  PortEventsEntry portEvents[kPortCount];
  HANDLE unregisteredPortHandle[kPortCount];
  std::uint64_t timerStart;
  std::uint64_t countsPerMs;
  std::int32_t logLevel;
  char logPath[sizeof ::logPath];
  FILE* logFile;
  HANDLE sessionMutex;
  std::uint8_t sessionMutexCreated;
  std::int16_t extraCheck;
  std::int16_t extraCheckCount;
};

SavedStart Save() {
  SavedStart saved = {};
  std::memcpy(&saved.shared, &shared, sizeof shared);
  std::memcpy(saved.portRecord, PortRecord, sizeof PortRecord);
  std::memcpy(saved.portEvents, PortEvents, sizeof PortEvents);
  std::memcpy(saved.unregisteredPortHandle, unregisteredPortHandle, sizeof unregisteredPortHandle);
  saved.timerStart = timerStart;
  saved.countsPerMs = countsPerMs;
  saved.logLevel = logLevel;
  std::memcpy(saved.logPath, logPath, sizeof logPath);
  saved.logFile = logFile;
  saved.sessionMutex = sessionMutex;
  saved.sessionMutexCreated = sessionMutexCreated;
  saved.extraCheck = extraCheck;
  saved.extraCheckCount = extraCheckCount;
  return saved;
}

const SavedStart& Saved() {
  static const SavedStart* saved = new SavedStart(Save());
  return *saved;
}

void Restore(const SavedStart& saved) {
  std::memcpy(&shared, &saved.shared, sizeof shared);
  std::memcpy(PortRecord, saved.portRecord, sizeof PortRecord);
  std::memcpy(PortEvents, saved.portEvents, sizeof PortEvents);
  std::memcpy(unregisteredPortHandle, saved.unregisteredPortHandle, sizeof unregisteredPortHandle);
  timerStart = saved.timerStart;
  countsPerMs = saved.countsPerMs;
  logLevel = saved.logLevel;
  std::memcpy(logPath, saved.logPath, sizeof logPath);
  logFile = saved.logFile;
  sessionMutex = saved.sessionMutex;
  sessionMutexCreated = saved.sessionMutexCreated;
  extraCheck = saved.extraCheck;
  extraCheckCount = saved.extraCheckCount;
}

std::string Registry(int logLevel) {
  std::string text = "Windows Registry Editor Version 5.00\n\n";
  if (logLevel > 0) {
    text += "[HKEY_LOCAL_MACHINE\\Software\\Korvane\\Dorvik ZARN]\n\"DebugLevel\"=\"" +
            std::to_string(logLevel) + "\"\n\"DebugFile\"=\"" + kLogName + "\"\n";
  }
  return text;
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

namespace {
World* made = nullptr;  // once World::Get() has made it
}  // namespace

[[noreturn]] void Finding(const char* what, std::int32_t result) {
  std::fprintf(stderr, "\n==fuzzing== %s gave %d, which it may not\n", what,
               static_cast<int>(result));
  if (made != nullptr) made->ShowWhatLedHere();
  std::fflush(stderr);
  std::abort();
}

World& World::Get() {
  static World* world = new World();  // never destroyed: the library may unload after statics
  made = world;
  return *world;
}

void World::ShowWhatLedHere() {
  for (const int port : {kDevicePort, kEmptyPort}) {
    const Adapter& adapter = port == kDevicePort ? devices_ : empty_;
    if (!adapter.emulator) continue;
    std::fprintf(stderr, "==fuzzing== the last of COM%d's trace:\n%s", port,
                 adapter.emulator->FormatTrace().c_str());
  }
  const std::string log = host::MemoryFileText();
  if (!log.empty()) {
    std::fprintf(stderr, "==fuzzing== the end of the debug log:\n%s\n",
                 log.substr(log.size() > 8192 ? log.size() - 8192 : 0).c_str());
  }
}

World::World() {
  Saved();
  char pattern[] = "/tmp/vestral-fuzz-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  root_ = pattern;
  ::setenv("VESTRAL_ROOT", root_.c_str(), 1);
  ::setenv("VESTRAL_HOST_VESFIL", VESTRAL_FUZZ_VESFIL, 1);
  host::SetVirtualClock(true);
  host::SetMemoryFile(kLogName);

  deviceBus_ = sim::DefaultBus();
  int k = 0;
  for (sim::Device& device : deviceBus_.devices()) {
    for (std::size_t i = 0; i < sim::kMemorySize; ++i) {
      device.memory()[i] =
          static_cast<std::uint8_t>((i * 7 + static_cast<std::size_t>(k) * 31) ^ 0xA5);
    }
    ++k;
  }
  // Every other port names a device that is not there, so that no port of the machine is ever
  // opened.
  for (int n = 0; n < kPortCount; ++n) {
    if (!sim::LinkComPort(root_, n, root_ + "/no-such-device")) std::abort();
  }
  // The shared section stays attached for the process's life: each input gets its saved start
  // by copy, without the files and locks of a detach and an attach.
  HostAttachSharedSection(&shared, sizeof shared);
  handlesAtStart_ = host::OpenHandleCount();
}

void World::PassTime(std::uint32_t ms) { host::AdvanceVirtualClock(std::int64_t{ms} * 1000); }

void World::PassTimeUntilBeforeWrap(std::uint32_t ms) {
  constexpr std::int64_t kWrap = std::int64_t{1} << 32;
  const std::int64_t tick = host::VirtualMicros() / 1000 % kWrap;
  const std::int64_t wanted = kWrap - ms;
  if (tick < wanted) PassTime(static_cast<std::uint32_t>(wanted - tick));
}

sim::Emulator& World::adapter(int port) {
  return port == kEmptyPort ? *empty_.emulator : *devices_.emulator;
}

std::size_t World::Writes() { return devices_.emulator->Writes() + empty_.emulator->Writes(); }

// Fresh adapters, as just powered on, on the host's clock and in this process. They go at the
// end of the input, with everything else the input allocated: an input that leaves more
// allocated than it found is one that LeakSanitizer looks at.
void World::PowerOnAdapters() {
  for (const int port : {kDevicePort, kEmptyPort}) {
    Adapter& adapter = port == kDevicePort ? devices_ : empty_;
    sim::EmulatorConfig config;
    config.bus = port == kDevicePort ? deviceBus_ : sim::Bus();
    config.clock = &host::NowMicros;
    adapter.emulator = std::make_unique<sim::Emulator>(config);
    adapter.emulator->SetTraceLimit(kTraceLimit);
    adapter.transport = std::make_unique<sim::InProcessTransport>(*adapter.emulator);
    host::PlugInProcessSerialDevice(port, adapter.transport.get());
  }
}

void World::BeginInput(int logLevel) {
  host::SetVirtualMicros(static_cast<std::int64_t>(kStartTick) * 1000);
  PowerOnAdapters();
  Restore(Saved());
  host::SetRegistryInMemory(Registry(logLevel));
  host::ClearMemoryFile();
  DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
  attached_ = true;
}

void World::EndInput() {
  RestoreAdapters();
  for (const std::int32_t session : granted_) ZNEndSession(session);
  granted_.clear();
  granted_.shrink_to_fit();
  // A caller's line parameters hold for everybody after it; a normal caller has the defaults.
  shared.LineParameters = Saved().shared.LineParameters;
  CheckNormalSession();
  UnloadLibrary();
  for (const int port : {kDevicePort, kEmptyPort}) {
    host::PlugInProcessSerialDevice(port, nullptr);
    Adapter& adapter = port == kDevicePort ? devices_ : empty_;
    adapter.transport.reset();
    adapter.emulator.reset();
  }
}

void World::RestoreAdapters() {
  for (Adapter* adapter : {&devices_, &empty_}) {
    sim::Emulator& emulator = *adapter->emulator;
    emulator.CancelBeforeWrites();
    emulator.WithFaults([](sim::Faults& faults) { faults.Clear(); });
    emulator.SetShorted(false);
    if (!emulator.Status().present) emulator.Replug();
    emulator.SetRevision(sim::ChipConfig().revision);
    emulator.SetProgramVoltage(sim::ChipConfig().programVoltage);
    emulator.SetPacing(false);
  }
  devices_.emulator->WithBus([&](sim::Bus& bus) { bus = deviceBus_; });
  empty_.emulator->WithBus([](sim::Bus& bus) { bus = sim::Bus(); });
  // Answers still on the wire when the input ended (those of an exchange that gave up on them,
  // paced at a slow rate) come after the faults have gone: the line is let go quiet first, as a
  // caller that comes along later finds it, and what came is dropped as a purge would.
  for (Adapter* adapter : {&devices_, &empty_}) {
    sim::Emulator& emulator = *adapter->emulator;
    while (const std::optional<sim::Micros> due = emulator.NextDue()) {
      if (*due > emulator.Now()) host::AdvanceVirtualClock(*due - emulator.Now());
      emulator.TakeDue(emulator.Now());
    }
  }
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
  const std::int32_t setup = ZNSetup(session);
  Check(setup == 1, "after the input, ZNSetup on a healthy adapter", setup);
  const std::int32_t reset = ZNTouchReset(session);
  Check(reset == 1, "after the input, ZNTouchReset on a healthy adapter", reset);

  const std::int32_t found = ZNFirst(session, nullptr);
  Check(found == 1, "after the input, ZNFirst on a healthy adapter", found);
  sim::Identity first = deviceBus_.devices().front().id();
  for (const sim::Device& device : deviceBus_.devices()) {
    if (WalkBefore(device.id(), first)) first = device.id();
  }
  Check(std::memcmp(PortRecord[kDevicePort].romId, first.data(), first.size()) == 0,
        "after the input, ZNFirst's identity", found);

  std::vector<std::uint8_t> block = MemoryRead(3, 12);
  const std::int32_t length =
      ZNBlockIO(session, block.data(), static_cast<std::int32_t>(block.size()));
  Check(length == static_cast<std::int16_t>(block.size()), "after the input, ZNBlockIO", length);
  Check(block == MemoryReadAnswers(3, 12), "after the input, ZNBlockIO's answers", length);
  const std::int32_t ended = ZNEndSession(session);
  Check(ended == 1, "after the input, ZNEndSession", ended);
}

// What a process's exit does (the library's unload), and then what the exit would take away
// besides: its handles of the port events and of the session mutex, the serial handles of a
// process without a row. Then nothing the library opened may be left open: a handle it lost
// would stay open in a process that goes on (the port with it).
void World::UnloadLibrary() {
  if (!attached_) return;
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
  attached_ = false;
  for (std::int16_t port = 0; port < kPortCount; ++port) {
    if (unregisteredPortHandle[port] != nullptr) CloseHandle(unregisteredPortHandle[port]);
    unregisteredPortHandle[port] = nullptr;
    ClosePortEvents(port);
  }
  if (sessionMutex != nullptr) CloseHandle(sessionMutex);
  sessionMutex = nullptr;
  const std::size_t handles = host::OpenHandleCount();
  Check(handles == handlesAtStart_, "after the unload, the count of open handles",
        static_cast<std::int32_t>(handles));
  Check(!devices_.transport->open() && !empty_.transport->open(),
        "after the unload, a port left open", 1);
}

}  // namespace fuzzing

// What the fuzz targets share: the library in this process, on virtual time, over two emulated
// adapters that are devices of this process (COM1 with devices, COM2 on an empty bus; every
// other port names no device), brought back to a saved start before every input, so that a
// finding reproduces from its input alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/emulator.h"
#include "sim/inprocess_transport.h"

namespace fuzzing {

constexpr int kDevicePort = 1;
constexpr int kEmptyPort = 2;

// The tick count an input starts at: three days after boot.
constexpr std::uint32_t kStartTick = 259200000;

class World {
 public:
  // Made once per fuzzing process.
  static World& Get();

  // Starts the input from the saved start (the shared section and the process's records as a
  // process that loads the library first has them, adapters just powered on, the tick count at
  // kStartTick), then attaches the library with the debug log at this level (0: none).
  void BeginInput(int logLevel);
  // Every session an input was granted, to be ended before the next input.
  void Granted(std::int32_t session) { granted_.push_back(session); }
  // Makes both adapters healthy, ends the input's sessions, and checks that a caller's normal
  // session on COM1 works (aborting when it does not); then unloads the library, and checks
  // that nothing it opened is left open.
  void EndInput();

  // Time passes: `ms` milliseconds, or until `ms` before the tick count wraps.
  void PassTime(std::uint32_t ms);
  void PassTimeUntilBeforeWrap(std::uint32_t ms);

  sim::Emulator& adapter(int port);
  // On a finding: the end of both adapters' traces and of the debug log, on standard error.
  void ShowWhatLedHere();
  // Writes that reached both adapters so far.
  std::size_t Writes();

  // The block that reads `count` bytes of the memory of COM1's first device from `address`, and
  // the answers a healthy adapter gives to it.
  std::vector<std::uint8_t> MemoryRead(std::uint8_t address, std::size_t count) const;
  std::vector<std::uint8_t> MemoryReadAnswers(std::uint8_t address, std::size_t count) const;

 private:
  struct Adapter {
    std::unique_ptr<sim::Emulator> emulator;
    std::unique_ptr<sim::InProcessTransport> transport;
  };

  World();
  void PowerOnAdapters();
  void RestoreAdapters();
  void CheckNormalSession();
  void UnloadLibrary();

  std::string root_;
  Adapter devices_;
  Adapter empty_;
  sim::Bus deviceBus_;
  std::vector<std::int32_t> granted_;
  std::size_t handlesAtStart_ = 0;
  bool attached_ = false;
};

}  // namespace fuzzing

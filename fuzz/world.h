// What the fuzz targets share: the library in this process, over a system root of its own with
// two emulated adapters (COM1 with devices, COM2 on an empty bus; every other port names no
// device), brought back to a known state before every input, so that a finding reproduces from
// its input alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/socket_transport.h"

namespace fuzzing {

constexpr int kDevicePort = 1;
constexpr int kEmptyPort = 2;

class World {
 public:
  // Made once per fuzzing process.
  static World& Get();

  // Attaches the library afresh, as the first process to load it, with the debug log at this
  // level (0: none).
  void BeginInput(int logLevel);
  // Every session an input was granted, to be ended before the next input.
  void Granted(std::int32_t session) { granted_.push_back(session); }
  // Makes both adapters healthy, ends the input's sessions, and checks that a caller's normal
  // session on COM1 works (aborting when it does not); then unloads the library.
  void EndInput();

  sim::Emulator& adapter(int port);
  // Writes that reached both adapters so far.
  std::size_t Writes();

  // The block that reads `count` bytes of the memory of COM1's first device from `address`, and
  // the answers a healthy adapter gives to it.
  std::vector<std::uint8_t> MemoryRead(std::uint8_t address, std::size_t count) const;
  std::vector<std::uint8_t> MemoryReadAnswers(std::uint8_t address, std::size_t count) const;

 private:
  World();
  void RestoreAdapters();
  void CheckNormalSession();
  void UnloadLibrary();
  bool DeviceRecordsLeft() const;

  std::string root_;
  std::unique_ptr<sim::SocketAdapter> devices_;
  std::unique_ptr<sim::SocketAdapter> empty_;
  sim::Bus deviceBus_;
  std::vector<std::int32_t> granted_;
  bool attached_ = false;
};

}  // namespace fuzzing

// The emulator on a pseudo-terminal, for Wine and any program that opens a tty. The program
// opens the terminal's slave side; the emulator reads the bytes from the master and the line
// rate and format from the terminal's settings (tcgetattr on the master reports the slave's).
// A terminal carries no break and no DTR or RTS, so the adapter is always powered there, and a
// power-on reset is recognised by a rule of the line rate instead:
//   the port's rate drops to 9600 while the chip runs at another rate.
// That is what the library's own power-on reset does first (the port goes to 9600 before the
// break or the power drop). When both already run at 9600 nothing is needed: the probe's
// leading 0xE3 brings the chip back to command mode. Bytes read together are one write; the
// rate in force when the bytes were read is the rate they were sent at (a writer that changes
// the rate pauses before it writes again).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "emulator.h"

namespace sim {

class PtyTransport {
 public:
  // Opens a new pseudo-terminal (raw, 9600 baud); `link`, when given, becomes a symbolic link
  // to its slave. Throws std::runtime_error when it cannot.
  PtyTransport(Emulator& emulator, const std::string& link = "");
  ~PtyTransport();
  PtyTransport(const PtyTransport&) = delete;
  PtyTransport& operator=(const PtyTransport&) = delete;

  void Start();
  void Stop();
  // The slave's path, e.g. /dev/pts/7.
  const std::string& slave() const { return slave_; }

 private:
  void Run();
  void ReadSettings(Micros now);

  Emulator& emulator_;
  std::string slave_;
  std::string link_;
  int master_ = -1;
  int slaveKeeper_ = -1;  // keeps the terminal alive between the program's opens
  int wake_ = -1;
  std::uint32_t rate_ = 0;
  bool formatOk_ = true;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class PtyAdapter {
 public:
  explicit PtyAdapter(const EmulatorConfig& config = {}, const std::string& link = "");
  Emulator& emulator() { return *emulator_; }
  Emulator* operator->() { return emulator_.get(); }
  const std::string& slave() const { return transport_->slave(); }

 private:
  std::unique_ptr<Emulator> emulator_;
  std::unique_ptr<PtyTransport> transport_;
};

}  // namespace sim

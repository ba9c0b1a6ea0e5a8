// One emulated SK4410R adapter: the chip, the bus behind it, its trace and faults, and the
// queue of answer bytes on their way to the port. Transports feed it from their thread; tests
// look at it and change it from theirs: every public function takes the emulator's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "bus.h"
#include "chip.h"
#include "faults.h"
#include "trace.h"

namespace sim {

// Microseconds of some monotonic clock: where an emulator takes its time from.
using TimeSource = Micros (*)();

struct EmulatorConfig {
  ChipConfig chip;
  Bus bus = DefaultBus();
  // The steady clock when null; a process that runs on a clock of its own (the host layer's
  // virtual time) gives it here, so that the emulator's time and pacing follow that clock.
  TimeSource clock = nullptr;
};

struct ChipStatus {
  ChipMode mode;
  std::uint32_t rate;
  BusLevel level;
  bool accelerator;
  bool overdrive;
  bool awaitingTimingByte;
  bool powered;
  bool present;
  std::array<std::uint8_t, 8> parameters;
};

class Emulator {
 public:
  explicit Emulator(const EmulatorConfig& config = {});
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Microseconds since the emulator was made (by its clock: the steady clock unless the
  // config named another).
  Micros Now() const;

  // --- the port side (transports) ---
  // One write of the port: its bytes, then the end of the write.
  void ReceiveWrite(const std::uint8_t* bytes, std::size_t count, Micros at);
  void ReceiveWrite(const std::vector<std::uint8_t>& bytes) {
    ReceiveWrite(bytes.data(), bytes.size(), Now());
  }
  void LineFormat(std::uint32_t baud, std::uint8_t dataBits, std::uint8_t parity, Micros at);
  void SetDtr(bool on, Micros at);
  void SetRts(bool on, Micros at);
  void SetBreak(bool on, Micros at);
  // The port closed: its DTR and RTS are gone. `why` goes to the trace.
  void PortClosed(Micros at, const char* why = "port closed");
  void PortOpened(Micros at);
  // Another open of the port was refused: the port has the adapter open already.
  void OpenRefused(Micros at);
  // Answer bytes due by `now`, in order (answers for a port at another rate are dropped).
  std::vector<std::uint8_t> TakeDue(Micros now);
  // The same, appended to `bytes` (a caller that takes often keeps one buffer).
  void TakeDue(Micros now, std::vector<std::uint8_t>& bytes);
  std::optional<Micros> NextDue() const;
  // The rate the port is set to.
  std::uint32_t PortRate() const;
  // Modem lines as seen by the port (bit 0 DSR: high while the adapter is powered).
  std::uint8_t ModemLines(Micros now) const;
  // Woken on every answer queued (transports wait on their own file descriptors instead).
  void set_output_hook(void (*hook)(void*), void* context);

  // For an emulator without a transport (a transport would take the answers itself): one
  // write, then every answer it produced, whatever its due time.
  std::vector<std::uint8_t> Exchange(const std::vector<std::uint8_t>& bytes);

  // --- the test side ---
  Trace trace() const;
  // The entries from number `first` (counted since the start) on, for following a growing
  // trace; `next` becomes the number after the last one returned.
  std::vector<TraceEntry> TraceFrom(std::size_t first, std::size_t& next) const;
  void SetTraceLimit(std::size_t limit);
  std::string FormatTrace() const;
  void ClearTrace();
  std::vector<std::uint8_t> Received() const;
  // Waits until the trace holds at least `count` received bytes; false on time-out.
  bool WaitForReceived(std::size_t count, std::chrono::milliseconds limit) const;
  // Waits until `condition` holds of the trace, asking it again whenever the trace grows
  // (a transport's thread took a write or a line event, a test changed something); false on
  // time-out. The condition runs under the emulator's lock: it must not call the emulator.
  bool WaitForTrace(const std::function<bool(const Trace&)>& condition,
                    std::chrono::milliseconds limit) const;
  ChipStatus Status() const;
  // Pulses begun at this level since the emulator was made, whether or not the trace keeps them.
  std::size_t Pulses(BusLevel level) const;
  // Writes of the port taken in so far (one per data frame of the socket transport).
  std::size_t Writes() const;
  // Runs `action` just before write number `write` (counted as Writes() counts) is taken in,
  // so that a fault can begin at a given exchange of an operation. The action may call this
  // emulator.
  void BeforeWrite(std::size_t write, std::function<void()> action);
  // Drops the actions that have not run yet.
  void CancelBeforeWrites();

  // Runs `change` on the bus under the lock (devices coming and going, short, alarms, memory).
  template <class Change>
  auto WithBus(Change change) {
    std::lock_guard<std::mutex> lock(mutex_);
    Note("bus changed by the test");
    return change(bus_);
  }
  template <class Change>
  auto WithFaults(Change change) {
    std::lock_guard<std::mutex> lock(mutex_);
    Note("faults changed by the test");
    return change(faults_);
  }
  void SetSilent(bool silent);
  void SetShorted(bool shorted);
  // The bus shorts once `resets` more bus resets are done (a short that comes while a program
  // uses the bus: 1 lets the adapter set-up's reset through).
  void ShortAfterResets(int resets);
  void AddDevice(const Device& device);
  bool RemoveDevice(const Identity& id);
  bool SetAlarm(const Identity& id, bool alarm);
  std::vector<Identity> Devices() const;
  // The adapter leaves the port (no answers, DSR low) and comes back in its power-on state.
  void Unplug();
  void Replug();
  // Bytes the adapter sends without being asked, at once.
  void SendUnsolicited(const std::vector<std::uint8_t>& bytes);
  // The power-on state now, as a break or a power drop would give it (`why` goes to the trace).
  void PowerOnReset(const char* why);
  void SetPacing(bool pacing);
  void SetRevision(std::uint8_t revision);
  void SetProgramVoltage(bool available);

 private:
  void Note(const std::string& text);
  void Queue(const std::vector<Answer>& answers);
  void DropQueue(const char* why);
  void Notify();

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  TimeSource clock_;
  Micros epoch_;
  Bus bus_;
  Trace trace_;
  Faults faults_;
  Chip chip_;
  std::uint32_t portRate_ = 9600;
  Micros portRateSince_ = 0;
  bool formatOk_ = true;
  bool present_ = true;
  std::vector<Answer> queue_;
  std::size_t writes_ = 0;
  std::map<std::size_t, std::function<void()>> beforeWrite_;
  void (*outputHook_)(void*) = nullptr;
  void* outputContext_ = nullptr;
};

}  // namespace sim

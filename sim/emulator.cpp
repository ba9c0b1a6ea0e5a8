/*
 * Carries bytes between a serial port and the emulated chip. A write goes through ReceiveWrite to
 * the chip byte by byte; the chip's answers pass the faults in Queue and wait in one list, ordered
 * by due time, until TakeDue hands them to the port. Line events, resets and faults act on the
 * same chip and can empty that list. One non-recursive mutex guards this state, so the private
 * helpers Note, Queue, DropQueue and Notify count on their caller holding it. Waiting tests are
 * woken by a condition variable, transports by the output hook.
 */
#include "emulator.h"

#include <algorithm>
#include <cstdio>

namespace sim {

namespace {

// The default time source. The steady clock does not jump when the system time is set, so due
// times stay comparable.
Micros SteadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Members are initialized in the order the class declares them: clock_ must precede epoch_, which
// calls it, and bus_ and trace_ precede chip_, which is given their addresses. Those addresses
// stay good because the class cannot be copied.
Emulator::Emulator(const EmulatorConfig& config)
    : clock_(config.clock != nullptr ? config.clock : &SteadyMicros),
      epoch_(clock_()),
      bus_(config.bus),
      chip_(config.chip, &bus_, &trace_) {
  chip_.PowerOnReset(0, "start");
}

// Takes no lock, since clock_ and epoch_ do not change after construction; that lets methods
// already holding the mutex call it.
Micros Emulator::Now() const { return clock_() - epoch_; }

// Wakes the waiting tests but does not call the output hook; callers that need the transport woken
// also call Notify.
void Emulator::Note(const std::string& text) {
  TraceEntry entry;
  entry.kind = TraceKind::kNote;
  entry.time = Now();
  entry.note = text;
  trace_.Add(entry);
  changed_.notify_all();
}

// The hook runs with the mutex held, so it must not call back into a method that locks it; it
// should just signal the transport.
void Emulator::Notify() {
  changed_.notify_all();
  if (outputHook_ != nullptr) outputHook_(outputContext_);
}

// Both fields change under one lock, so Notify cannot pair a new hook with an old context. A null
// hook turns the call off.
void Emulator::set_output_hook(void (*hook)(void*), void* context) {
  std::lock_guard<std::mutex> lock(mutex_);
  outputHook_ = hook;
  outputContext_ = context;
}

// Applies lateness and byte faults, then appends to queue_ with due times that do not decrease,
// which TakeDue and NextDue rely on. Lateness is asked for once per batch, and not for an empty
// one, so all answers of a write share it.
void Emulator::Queue(const std::vector<Answer>& answers) {
  std::vector<std::uint8_t> out;
  std::string note;
  const Micros late = answers.empty() ? 0 : faults_.Lateness();
  if (late != 0) {
    char text[48];
    std::snprintf(text, sizeof text, "fault: answers late by %.3f ms",
                  static_cast<double>(late) / 1000);
    Note(text);
  }
  // Answers leave in order: one made late holds back those after it.
  Micros earliest = queue_.empty() ? 0 : queue_.back().due;
  for (Answer answer : answers) {
    // With the last queued byte due at 900 and no lateness, an answer due at 500 moves to 900.
    // With 50 of lateness, one due at 1000 moves to 1050, and the next cannot leave before that.
    answer.due = std::max(answer.due + late, earliest);
    earliest = answer.due;
    out.clear();
    note.clear();
    // A fault can turn one answer into no bytes, one or several. Several share the due time, rate
    // and cause, and just the first carries the note. A lost answer still holds back those after
    // it, since earliest has already moved.
    faults_.Apply(answer.byte, answer.cause, out, note);
    if (out.empty()) {
      TraceEntry entry;
      entry.kind = TraceKind::kNote;
      entry.time = answer.due;
      entry.byte = answer.byte;
      char text[48];
      std::snprintf(text, sizeof text, "answer 0x%02X lost (fault)", answer.byte);
      entry.note = text;
      trace_.Add(entry);
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
      TraceEntry entry;
      entry.kind = TraceKind::kAnswer;
      entry.time = answer.due;
      entry.byte = out[i];
      entry.value = answer.rate;
      entry.note = i == 0 ? note : "";
      trace_.Add(entry);
      queue_.push_back({out[i], answer.due, answer.rate, answer.cause});
    }
  }
}

// An empty queue leaves no trace entry. The count is noted before the clear, while it is still
// known.
void Emulator::DropQueue(const char* why) {
  if (queue_.empty()) return;
  Note(std::to_string(queue_.size()) + " answer bytes not sent: " + why);
  queue_.clear();
}

void Emulator::ReceiveWrite(const std::uint8_t* bytes, std::size_t count, Micros at) {
  std::function<void()> before;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Numbering starts at 0, and the count goes up before the action runs: inside the action for
    // write 3, Writes() returns 4.
    const auto found = beforeWrite_.find(writes_++);
    if (found != beforeWrite_.end()) {
      before = std::move(found->second);
      beforeWrite_.erase(found);
    }
  }
  // Runs between two locked sections because the action may call this emulator, which would
  // deadlock under the mutex. What it changes, such as silence or unplugging, already applies to
  // this write's bytes.
  if (before) before();
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Answer> answers;
  answers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // An unplugged or silent adapter does not hear the byte: the trace shows it as absent and the
    // chip's state is not touched by it.
    if (!present_ || faults_.silent()) {
      TraceEntry entry;
      entry.kind = TraceKind::kByte;
      entry.time = at;
      entry.byte = bytes[i];
      entry.reception = Reception::kAbsent;
      trace_.Add(entry);
      continue;
    }
    chip_.Receive(bytes[i], portRate_, formatOk_, at, answers);
  }
  chip_.EndOfWrite(at);
  Queue(answers);
  Notify();
}

// The far-off time makes every queued byte due, including any left from earlier, but TakeDue still
// drops answers whose rate differs from the port's.
std::vector<std::uint8_t> Emulator::Exchange(const std::vector<std::uint8_t>& bytes) {
  ReceiveWrite(bytes.data(), bytes.size(), Now());
  return TakeDue(kForever);
}

// Queued answers stay as they are; their rate is compared with the port's when they are taken. The
// length must be worked out before portRateSince_ is overwritten.
void Emulator::LineFormat(std::uint32_t baud, std::uint8_t dataBits, std::uint8_t parity,
                          Micros at) {
  std::lock_guard<std::mutex> lock(mutex_);
  TraceEntry entry;
  entry.kind = TraceKind::kRate;
  entry.time = at;
  entry.value = baud;
  entry.length = at - portRateSince_;  // how long the previous rate was in force
  portRate_ = baud;
  portRateSince_ = at;
  formatOk_ = dataBits == 8 && parity == 0;
  if (!formatOk_) {
    entry.note = std::to_string(dataBits) + " data bits, parity " + std::to_string(parity) +
                 ": not the chip's format";
  }
  trace_.Add(entry);
  Notify();
}

void Emulator::SetDtr(bool on, Micros at) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A true result means the line change reset the chip, so answers from before the reset must not
  // reach the port.
  if (chip_.SetDtr(on, at)) DropQueue("power-on reset");
  Notify();
}

void Emulator::SetRts(bool on, Micros at) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (chip_.SetRts(on, at)) DropQueue("power-on reset");
  Notify();
}

void Emulator::SetBreak(bool on, Micros at) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (chip_.SetBreak(on, at)) DropQueue("power-on reset");
  Notify();
}

// Puts the port back to 9600 with a valid format, so a transport has to report its own settings
// through LineFormat after this call.
void Emulator::PortOpened(Micros at) {
  std::lock_guard<std::mutex> lock(mutex_);
  TraceEntry entry;
  entry.time = at;
  entry.note = "port opened";
  trace_.Add(entry);
  portRate_ = 9600;
  portRateSince_ = at;
  formatOk_ = true;
  changed_.notify_all();
}

void Emulator::OpenRefused(Micros at) {
  std::lock_guard<std::mutex> lock(mutex_);
  TraceEntry entry;
  entry.time = at;
  entry.note = "another open refused: the port is open";
  trace_.Add(entry);
  changed_.notify_all();
}

void Emulator::PortClosed(Micros at, const char* why) {
  std::lock_guard<std::mutex> lock(mutex_);
  TraceEntry entry;
  entry.time = at;
  entry.note = why;
  trace_.Add(entry);
  // Emptied first, so the trace gives the closing as the reason; the results of the line changes
  // below can then be ignored, as nothing is left to drop.
  DropQueue("port closed");
  chip_.SetBreak(false, at);
  chip_.SetDtr(false, at);
  chip_.SetRts(false, at);
  changed_.notify_all();
}

std::vector<std::uint8_t> Emulator::TakeDue(Micros now) {
  std::vector<std::uint8_t> bytes;
  TakeDue(now, bytes);
  return bytes;
}

void Emulator::TakeDue(Micros now, std::vector<std::uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t taken = 0;
  // Stopping at the first byte not yet due is enough because the queue is in due order.
  for (; taken < queue_.size() && queue_[taken].due <= now; ++taken) {
    const Answer& answer = queue_[taken];
    // An answer sent at 9600 to a port now at 19200 is noted as lost, yet still counts as taken,
    // so the erase below removes it.
    if (answer.rate != portRate_) {
      char text[64];
      std::snprintf(text, sizeof text, "answer 0x%02X lost: port listens at %u", answer.byte,
                    portRate_);
      Note(text);
      continue;
    }
    bytes.push_back(answer.byte);
  }
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(taken));
}

std::optional<Micros> Emulator::NextDue() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  return queue_.front().due;
}

std::uint32_t Emulator::PortRate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return portRate_;
}

// Needs both the adapter plugged in and the chip powered; Status reports these two separately.
std::uint8_t Emulator::ModemLines(Micros now) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return present_ && chip_.Powered(now) ? 0x01 : 0x00;
}

Trace Emulator::trace() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return trace_;
}

// Numbers keep counting past dropped entries. With 100 dropped and 50 kept, next becomes 150;
// first 120 starts at index 20 and returns 30 entries, while first 40 starts at the oldest one
// kept.
std::vector<TraceEntry> Emulator::TraceFrom(std::size_t first, std::size_t& next) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto& entries = trace_.entries();
  next = trace_.dropped() + entries.size();
  const std::size_t start = first > trace_.dropped() ? first - trace_.dropped() : 0;
  if (start >= entries.size()) return {};
  return {entries.begin() + static_cast<std::ptrdiff_t>(start), entries.end()};
}

void Emulator::SetTraceLimit(std::size_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  trace_.set_limit(limit);
}

void Emulator::PowerOnReset(const char* why) {
  std::lock_guard<std::mutex> lock(mutex_);
  DropQueue("power-on reset");
  chip_.PowerOnReset(Now(), why);
  Notify();
}

std::string Emulator::FormatTrace() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return trace_.Format();
}

void Emulator::ClearTrace() {
  std::lock_guard<std::mutex> lock(mutex_);
  trace_.Clear();
}

std::vector<std::uint8_t> Emulator::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return trace_.Received();
}

// Counts what the trace holds now, not a running total, so clearing the trace starts the count
// again. Returns at once if the count is already reached.
bool Emulator::WaitForReceived(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return trace_.Received().size() >= count; });
}

bool Emulator::WaitForTrace(const std::function<bool(const Trace&)>& condition,
                            std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return condition(trace_); });
}

ChipStatus Emulator::Status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // One reading of the clock serves both level and powered, so the two describe the same moment.
  const Micros now = Now();
  ChipStatus status{};
  status.mode = chip_.mode();
  status.rate = chip_.rate();
  status.level = chip_.level(now);
  status.accelerator = chip_.accelerator();
  status.overdrive = chip_.overdrive();
  status.awaitingTimingByte = chip_.awaitingTimingByte();
  status.powered = chip_.Powered(now);
  status.present = present_;
  for (int i = 0; i < 8; ++i) status.parameters[i] = chip_.parameter(i);
  return status;
}

std::size_t Emulator::Pulses(BusLevel level) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return chip_.pulses(level);
}

std::size_t Emulator::Writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

// A second action for the same number replaces the first, and one for a number already passed does
// not run. Writes() gives the number of the next write.
void Emulator::BeforeWrite(std::size_t write, std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mutex_);
  beforeWrite_[write] = std::move(action);
}

// An action that ReceiveWrite has already taken out of the map still runs.
void Emulator::CancelBeforeWrites() {
  std::lock_guard<std::mutex> lock(mutex_);
  beforeWrite_.clear();
}

// Going silent also discards answers already queued; bytes written from then on are traced as
// absent until silence ends.
void Emulator::SetSilent(bool silent) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.set_silent(silent);
  Note(silent ? "fault: adapter silent" : "adapter answers again");
  if (silent) DropQueue("adapter silent");
}

void Emulator::SetShorted(bool shorted) {
  std::lock_guard<std::mutex> lock(mutex_);
  bus_.set_shorted(shorted);
  Note(shorted ? "fault: bus shorted" : "bus short removed");
}

void Emulator::ShortAfterResets(int resets) {
  std::lock_guard<std::mutex> lock(mutex_);
  bus_.ShortAfterResets(resets);
  Note("fault: bus shorts after " + std::to_string(resets) + " more resets");
}

void Emulator::AddDevice(const Device& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  bus_.Add(device);
  Note("device " + FormatIdentity(device.id()) + " arrives");
}

bool Emulator::RemoveDevice(const Identity& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Note("device " + FormatIdentity(id) + " leaves");
  return bus_.Remove(id);
}

bool Emulator::SetAlarm(const Identity& id, bool alarm) {
  std::lock_guard<std::mutex> lock(mutex_);
  Device* device = bus_.Find(id);
  if (device == nullptr) return false;
  device->set_alarm(alarm);
  return true;
}

std::vector<Identity> Emulator::Devices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Identity> ids;
  for (const Device& device : bus_.devices()) ids.push_back(device.id());
  return ids;
}

// The chip keeps its state while unplugged; Replug is what resets it. The port's rate and format
// are left alone by both.
void Emulator::Unplug() {
  std::lock_guard<std::mutex> lock(mutex_);
  present_ = false;
  Note("fault: adapter unplugged");
  DropQueue("adapter unplugged");
  Notify();
}

void Emulator::Replug() {
  std::lock_guard<std::mutex> lock(mutex_);
  present_ = true;
  Note("adapter plugged in again");
  chip_.PowerOnReset(Now(), "replugged");
  Notify();
}

// These bytes skip the fault handling in Queue but join the same list, so their due time is raised
// to that of the last queued byte to keep the order. They carry the chip's rate, and a port at
// another rate loses them.
void Emulator::SendUnsolicited(const std::vector<std::uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  Micros due = Now();
  if (!queue_.empty()) due = std::max(due, queue_.back().due);
  for (std::uint8_t byte : bytes) {
    TraceEntry entry;
    entry.kind = TraceKind::kAnswer;
    entry.time = due;
    entry.byte = byte;
    entry.value = chip_.rate();
    entry.note = "unsolicited (fault)";
    trace_.Add(entry);
    queue_.push_back({byte, due, chip_.rate(), 0});
  }
  Notify();
}

void Emulator::SetPacing(bool pacing) {
  std::lock_guard<std::mutex> lock(mutex_);
  chip_.set_pacing(pacing);
}

void Emulator::SetRevision(std::uint8_t revision) {
  std::lock_guard<std::mutex> lock(mutex_);
  chip_.set_revision(revision);
}

void Emulator::SetProgramVoltage(bool available) {
  std::lock_guard<std::mutex> lock(mutex_);
  chip_.set_program_voltage(available);
}

}  // namespace sim

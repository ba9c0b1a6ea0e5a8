// ReadFile, WriteFile and GetOverlappedResult on serial handles. With an OVERLAPPED a transfer
// is pending at once (ERROR_IO_PENDING): what it can do at once it does before the call
// returns (a write the device takes whole, a read whose bytes have come), and the rest is
// carried out by a thread of the host layer, as the device would, which then completes the
// record and sets its event. COMMTIMEOUTS bound it as on Windows. A transfer works on buffers
// of its own: the caller's buffer and OVERLAPPED are written once, at completion, under the
// completion lock, and never after that.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "host/serial/serial_device.h"
#include "host/serial/sim/sim_device_protocol.h"
#include "host/sync/events.h"
#include "host/time/clock.h"

namespace host {
namespace {

// Values of OVERLAPPED.Internal, as Windows keeps the transfer's status there.
constexpr ULONG_PTR kStatusSuccess = 0;
constexpr ULONG_PTR kStatusPending = 0x103;
constexpr ULONG_PTR kStatusCancelled = 0xC0000120;
constexpr ULONG_PTR kStatusFailed = 0xC0000001;

// How often a waiting transfer looks again at what it cannot poll for (an abort by another
// process, DSR, input that another process pumped into the shared queue).
constexpr std::int64_t kLookAgainMs = 5;

// A read that its caller waits for looks for its answers when they are due after the last write
// (at the line's rate, and as much later as they came last time). It blocks until shortly
// before then, spins without a system call to the moment, and looks; if they are not all there
// it looks a few more times, shortly one after the other, and only then blocks as before. A
// thread that blocks takes tens of microseconds to wake, a share of an exchange at the fast
// rates; the spin covers that wake-up. While it blocks for its look it does not watch the line
// (unless an interval time-out needs to see each byte come): every answer that came would wake
// it, and they are not all due before then. Answers due further off than the longest plan are
// waited for as before; so an abort from another process, which only a look sees, is seen at
// most that late.
constexpr std::int64_t kLongestPlanMicros = 50000;
constexpr std::int64_t kSpinMicros = 100;
constexpr std::int64_t kLookAgainSoonMicros = 10;
constexpr int kMoreLooks = 4;
// A read that found its answers at its first look may have found them late: the next one
// looks this much earlier, and twice as much earlier again each time that repeats (up to the
// longest), so that a figure far too late, from one exchange that was slow, soon mends.
constexpr std::int64_t kEarlierMicros = 10;
constexpr std::int64_t kMostEarlierMicros = 5000;
// Answers this late are no answers to the write but something else the read waited for.
constexpr std::int64_t kLongestLateMicros = 100000;

// The test knob VESTRAL_HOST_SERIAL_COMPLETION_DELAY_MS (see win32_host.h).
std::int64_t CompletionDelayMs() {
  const char* text = std::getenv("VESTRAL_HOST_SERIAL_COMPLETION_DELAY_MS");
  if (text == nullptr) return 0;
  const long value = std::strtol(text, nullptr, 10);
  return value > 0 ? value : 0;
}

// Wake descriptors that no wake-up was written to, kept for the next transfers: a transfer that
// makes and closes one costs two system calls.
constexpr std::size_t kSpareWakeFds = 8;

// Never destroyed: the library's unload may close handles after static destructors ran.
std::mutex& SpareWakeFdLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::vector<int>& SpareWakeFds() {
  static auto* spares = new std::vector<int>;
  return *spares;
}

// A child made by fork() shares the parent's descriptors: it must not wake through them.
void ForgetSpareWakeFdsInChild() {
  for (const int fd : SpareWakeFds()) ::close(fd);
  SpareWakeFds().clear();
  new (&SpareWakeFdLock()) std::mutex;  // a thread of the parent may have held it
}

int TakeWakeFd() {
  {
    std::lock_guard<std::mutex> guard(SpareWakeFdLock());
    [[maybe_unused]] static const int forkHandled =
        ::pthread_atfork(nullptr, nullptr, &ForgetSpareWakeFdsInChild);
    if (!SpareWakeFds().empty()) {
      const int fd = SpareWakeFds().back();
      SpareWakeFds().pop_back();
      return fd;
    }
  }
  return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// A descriptor that was written to may still hold the count: it goes.
void ReleaseWakeFd(int fd, bool written) {
  if (!written) {
    std::lock_guard<std::mutex> guard(SpareWakeFdLock());
    if (SpareWakeFds().size() < kSpareWakeFds) {
      SpareWakeFds().push_back(fd);
      return;
    }
  }
  ::close(fd);
}

struct Transfer : EventWork, std::enable_shared_from_this<Transfer> {
  std::shared_ptr<SerialObject> device;
  bool reading = false;
  BYTE* callerBuffer = nullptr;  // a read's destination, written at completion only
  std::vector<BYTE> data;        // a write's bytes, or what a read has collected
  DWORD length = 0;
  DWORD done = 0;
  OVERLAPPED* overlapped = nullptr;  // nullptr for a synchronous transfer
  std::shared_ptr<EventObject> event;
  std::int64_t deadline = -1;  // ms, -1 for none
  DWORD intervalMs = 0;        // 0 for none
  bool returnAtOnce = false;   // read what is there and end
  std::uint32_t abortsAtStart = 0;
  std::int64_t completionDelayMs = 0;
  std::atomic<bool> abortLocal{false};
  // Made when a thread takes the transfer on, before any waiter can see it; read by aborts
  // under the completion lock. A wake-up is written only while a pause polls it (`pausing`):
  // a pause about to come sees the abort or the end first.
  int wakeFd = -1;
  std::atomic<int> pausing{0};
  std::atomic<bool> wakeWritten{false};
  // Set by a waiter that leaves the transfer to its thread: the thread's pause sees it as it
  // sees an abort or the end, and the thread looks again at once.
  std::atomic<bool> handedBack{false};
  ULONG_PTR status = kStatusPending;
  std::atomic<bool> finished{false};  // set under the completion lock
  // Held by whoever carries the transfer on at the moment: a thread of the host layer, or a
  // waiter for its event. A thread that finds waiters at it (`assisting`) leaves it to them;
  // the last of them hands it back to a thread (`threadHasIt`) if it leaves before the end.
  std::mutex runLock;
  int assisting = 0;
  bool threadHasIt = false;
  // Between its looks: whether poll() on the descriptor tells of what the transfer waits for,
  // whether the line has hung up, and when a read's last byte came.
  bool pollDevice = true;
  bool hungUp = false;
  std::int64_t lastByte = -1;

  ~Transfer() {
    if (wakeFd >= 0) ReleaseWakeFd(wakeFd, wakeWritten.load());
  }
  // Called once what it tells of is recorded (abortLocal, finished, handedBack), or when the
  // deadline a pause waits for anyway has passed.
  void Wake() {
    if (wakeFd < 0) return;  // no thread waits for it yet: it looks before it waits
    if (pausing.load() == 0) return;
    wakeWritten.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd, &one, sizeof one);
  }
  Carried CarryOn(std::int64_t milliseconds, EventObject* event) override;
  void Unattended() override;
};

// Never destroyed: the library's unload may close handles after static destructors ran.
std::mutex& CompletionLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::condition_variable& Completed() {
  static auto* completed = new std::condition_variable;
  return *completed;
}
// A vector rather than a list: a transfer that starts costs no allocation of a node.
std::vector<std::shared_ptr<Transfer>>& Pending() {
  static auto* pending = new std::vector<std::shared_ptr<Transfer>>;
  return *pending;
}

std::uint32_t AbortCounter(const SerialDeviceRecord* record, bool reading) {
  return reading ? record->readAborts : record->writeAborts;
}

// What a pause saw: whether the descriptor has hung up (and will not tell of anything again),
// whether the event's descriptor was readable, and whether nothing at all happened (the time
// ran out).
struct Seen {
  bool hungUp = false;
  bool eventSet = false;
  bool quiet = false;
  // The pause was shorter than its caller asked: the transfer has a look of its own due first
  // (its deadline, the end of its interval, its look again).
  bool cut = false;
};

// Waits for the descriptor (fd -1: none), a wake-up, the event's descriptor (-1: none), or the
// time (us). `byThread`: the pause is the transfer's thread's, which a hand-back ends too.
Seen Pause(Transfer& transfer, int fd, short events, std::int64_t micros, int eventFd = -1,
           bool byThread = false) {
  pollfd watched[3] = {{transfer.wakeFd, POLLIN, 0}, {fd, events, 0}, {eventFd, POLLIN, 0}};
  micros = std::max<std::int64_t>(micros, 0);
  // Counted as pausing before the last look at what a wake-up would tell: a Wake() that comes
  // after that look sees the pause and writes.
  transfer.pausing.fetch_add(1);
  int ready = 1;
  if (!transfer.abortLocal.load() && !transfer.finished.load() &&
      !(byThread && transfer.handedBack.load())) {
    // Whole milliseconds, as the looks and time-outs come, wait in poll() as they always have;
    // only the short waits before a read's planned look need finer times.
    if (micros % 1000 == 0) {
      ready =
          ::poll(watched, 3, static_cast<int>(std::min<std::int64_t>(micros / 1000, INT32_MAX)));
    } else {
      const timespec timeout = {static_cast<time_t>(micros / 1000000),
                                static_cast<long>(micros % 1000000) * 1000};
      ready = ::ppoll(watched, 3, &timeout, nullptr);
    }
  }
  transfer.pausing.fetch_sub(1);
  if ((watched[0].revents & POLLIN) != 0) {
    std::uint64_t drained = 0;
    [[maybe_unused]] const ssize_t got = ::read(transfer.wakeFd, &drained, sizeof drained);
    // The thread's pause and a waiter's may poll the descriptor at once: the other is woken too.
    transfer.Wake();
  }
  return {fd >= 0 && (watched[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0,
          (watched[2].revents & POLLIN) != 0, ready == 0};
}

// How long to wait before looking again; the deadline and interval are met on time.
std::int64_t NextLook(const Transfer& transfer, std::int64_t now, std::int64_t lastByte) {
  std::int64_t wait = kLookAgainMs;
  if (transfer.deadline >= 0) wait = std::min(wait, transfer.deadline - now);
  if (transfer.intervalMs != 0 && lastByte >= 0) {
    wait = std::min(wait, lastByte + static_cast<std::int64_t>(transfer.intervalMs) - now);
  }
  return std::max<std::int64_t>(wait, 0);
}

// True when an abort ended it: this process's (purge, close) or another holder's purge.
bool Aborted(Transfer& transfer) {
  if (transfer.abortLocal.load()) return true;
  SerialRecordLock lock(transfer.device->record());
  return AbortCounter(transfer.device->record(), transfer.reading) != transfer.abortsAtStart;
}

// What a read can do now: the status that ended it, or kStatusPending while it waits.
// `askDevice`: false to take only what is queued already.
ULONG_PTR StepRead(Transfer& transfer, bool askDevice) {
  SerialDriver& driver = transfer.device->driver();
  SerialDeviceRecord* record = transfer.device->record();
  std::size_t took = 0;
  bool aborted = transfer.abortLocal.load();
  bool failed = false;
  {
    SerialRecordLock lock(record);
    aborted = aborted || AbortCounter(record, true) != transfer.abortsAtStart;
    if (!aborted && (askDevice || driver.TakesFromRecord())) {
      if (askDevice) driver.Pump();
      took =
          driver.TakeInput(transfer.data.data() + transfer.done, transfer.length - transfer.done);
    }
    transfer.pollDevice = driver.CanPollInput() && !transfer.hungUp;
    failed = driver.Failed();
  }
  if (aborted) return kStatusCancelled;
  transfer.done += static_cast<DWORD>(took);
  const std::int64_t now = NowMs();
  if (took > 0) transfer.lastByte = now;
  if (transfer.done == transfer.length) return kStatusSuccess;
  // Nothing more can come: the read fails now rather than at its time-out.
  if (failed) return kStatusFailed;
  if (transfer.returnAtOnce) return kStatusSuccess;
  if (transfer.deadline >= 0 && now >= transfer.deadline) return kStatusSuccess;
  if (transfer.intervalMs != 0 && transfer.lastByte >= 0 &&
      now - transfer.lastByte >= static_cast<std::int64_t>(transfer.intervalMs)) {
    return kStatusSuccess;
  }
  return kStatusPending;
}

// A write has gone out whole: when its answers are due at the line's rate.
void NoteWriteEnd(const Transfer& transfer) {
  SerialObject& device = *transfer.device;
  DWORD baud = 0;
  {
    SerialRecordLock lock(device.record());
    baud = device.record()->dcb.BaudRate;
  }
  if (baud == 0 || VirtualClockOn()) {
    device.answersDueMicros.store(SerialObject::kUnknownMicros, std::memory_order_relaxed);
    return;
  }
  const std::int64_t lineMicros =
      (static_cast<std::int64_t>(transfer.length) + 1) * 10'000'000 / baud;
  device.lastWriteLength.store(transfer.length, std::memory_order_relaxed);
  device.answersDueMicros.store(NowMicros() + lineMicros, std::memory_order_relaxed);
}

// What a write can do now: it transmits while the device takes bytes.
ULONG_PTR StepWrite(Transfer& transfer) {
  SerialDriver& driver = transfer.device->driver();
  SerialDeviceRecord* record = transfer.device->record();
  for (;;) {
    long sent = 0;
    bool aborted = transfer.abortLocal.load();
    bool heldByDsr = false;
    {
      SerialRecordLock lock(record);
      aborted = aborted || AbortCounter(record, false) != transfer.abortsAtStart;
      if (!aborted && transfer.done < transfer.length) {
        // Under DSR flow control nothing goes out while the device holds DSR low.
        if (record->dcb.fOutxDsrFlow != 0) {
          driver.Pump();
          heldByDsr = (driver.ModemLines() & sim_device::kModemDsr) == 0;
        }
        if (!heldByDsr) {
          sent = driver.Transmit(transfer.data.data() + transfer.done,
                                 transfer.length - transfer.done);
        }
      }
      transfer.pollDevice = !heldByDsr && driver.CanPollOutput();
    }
    if (aborted) return kStatusCancelled;
    if (sent < 0) {
      SetLastError(ERROR_GEN_FAILURE);
      return kStatusFailed;
    }
    transfer.done += static_cast<DWORD>(sent);
    if (transfer.done == transfer.length) {
      NoteWriteEnd(transfer);
      return kStatusSuccess;
    }
    // The write time-out ends it with what has gone out: a completed transfer of fewer bytes.
    if (transfer.deadline >= 0 && NowMs() >= transfer.deadline) return kStatusSuccess;
    if (sent == 0) return kStatusPending;
  }
}

ULONG_PTR Step(Transfer& transfer, bool askDevice = true) {
  return transfer.reading ? StepRead(transfer, askDevice) : StepWrite(transfer);
}

// What a transfer waits for until it may get further: its descriptor, a wake-up, or its next
// look (and, for a waiter, the end of its wait: `limit`, -1 for none). Taken while it is held,
// so that the wait itself needs nothing of it that others may change.
struct Look {
  int fd;
  short events;
  std::int64_t micros;
};

Look NextLookOf(const Transfer& transfer, std::int64_t limitMicros = -1) {
  Look look = {transfer.pollDevice ? transfer.device->fd() : -1,
               static_cast<short>(transfer.reading ? POLLIN : POLLOUT),
               NextLook(transfer, NowMs(), transfer.reading ? transfer.lastByte : -1) * 1000};
  if (limitMicros >= 0) look.micros = std::min(look.micros, limitMicros);
  return look;
}

// In virtual time a transfer waits exactly until something can change: its deadline, the end
// of its interval, the next byte its device has due, the waiter's limit (us, -1 for none); or,
// waiting for what only a look tells (DSR, a device that cannot say when it answers), until its
// next look. The microseconds to let pass.
std::int64_t VirtualWait(Transfer& transfer, std::int64_t limitMicros) {
  constexpr std::int64_t kLook = kLookAgainMs * 1000;
  constexpr std::int64_t kNever = INT64_MAX;
  const std::int64_t now = VirtualMicros();
  std::int64_t wait = kLook;
  if (transfer.reading) {
    std::int64_t due = -1;
    {
      SerialRecordLock lock(transfer.device->record());
      due = transfer.device->driver().MicrosUntilInput();
    }
    if (due == kNoInputComing) {
      wait = kNever;
    } else if (due >= 0) {
      wait = due;
    }
  }
  if (transfer.deadline >= 0) wait = std::min(wait, transfer.deadline * 1000 - now);
  if (transfer.reading && transfer.intervalMs != 0 && transfer.lastByte >= 0) {
    wait = std::min(wait, (transfer.lastByte + transfer.intervalMs) * 1000 - now);
  }
  if (limitMicros >= 0) wait = std::min(wait, limitMicros);
  // Nothing can end it but a wait that never ends: it looks as often as in real time.
  if (wait == kNever) wait = kLook;
  return std::max<std::int64_t>(wait, 1);
}

// Waits as the look says, at most `limitMicros` (-1: no limit), without the transfer held, and
// takes it again. What it saw: among it, whether the waiter's event (nullptr: none) was set.
// `byThread` as for Pause; `planned`: a read's wait for its planned look, all of `limitMicros`
// without watching the line.
Seen AwaitProgress(Transfer& transfer, std::unique_lock<std::mutex>& running, bool byThread,
                   EventObject* event = nullptr, std::int64_t limitMicros = -1,
                   bool planned = false) {
  if (VirtualClockOn()) {
    AdvanceVirtualClock(VirtualWait(transfer, limitMicros));
    return {};
  }
  const Look look = planned ? Look{-1, 0, limitMicros} : NextLookOf(transfer, limitMicros);
  running.unlock();
  const int eventFd = event != nullptr ? event->BeginPoll() : -1;
  Seen seen = Pause(transfer, look.fd, look.events, look.micros, eventFd, byThread);
  seen.cut = limitMicros >= 0 && look.micros < limitMicros;
  if (event != nullptr) event->EndPoll();
  running.lock();
  // A line that has hung up (a pseudo-terminal without its other side) would wake poll at
  // once for ever: then the transfer only looks again from time to time.
  if (transfer.reading) transfer.hungUp = seen.hungUp;
  return seen;
}

// The test knob: the transfer ends that much later, unless it is aborted meanwhile.
ULONG_PTR DelayCompletion(Transfer& transfer, ULONG_PTR status) {
  const std::int64_t end = NowMs() + transfer.completionDelayMs;
  for (std::int64_t now = NowMs(); now < end; now = NowMs()) {
    if (Aborted(transfer)) return kStatusCancelled;
    Pause(transfer, -1, 0, std::min(end - now, kLookAgainMs) * 1000);
  }
  return Aborted(transfer) ? kStatusCancelled : status;
}

void Complete(const std::shared_ptr<Transfer>& transfer, ULONG_PTR status) {
  std::lock_guard<std::mutex> guard(CompletionLock());
  if (transfer->reading && transfer->done > 0) {
    std::memcpy(transfer->callerBuffer, transfer->data.data(), transfer->done);
  }
  transfer->status = status;
  if (OVERLAPPED* overlapped = transfer->overlapped) {
    overlapped->InternalHigh = transfer->done;
    std::atomic_ref<ULONG_PTR>(overlapped->Internal).store(status, std::memory_order_release);
    if (transfer->event) transfer->event->Set();
  }
  transfer->finished = true;
  std::erase(Pending(), transfer);
  Completed().notify_all();
}

void Finish(const std::shared_ptr<Transfer>& transfer, ULONG_PTR status) {
  if (status != kStatusCancelled && transfer->completionDelayMs > 0) {
    status = DelayCompletion(*transfer, status);
  }
  Complete(transfer, status);
  // Out of every list now: the device may go with its last handle, not with this thread.
  transfer->device.reset();
}

void Run(const std::shared_ptr<Transfer>& transfer) {
  std::unique_lock<std::mutex> running(transfer->runLock);
  for (;;) {
    if (transfer->finished) return;
    if (transfer->assisting > 0) {
      transfer->threadHasIt = false;
      return;
    }
    transfer->handedBack = false;
    const ULONG_PTR status = Step(*transfer);
    if (status != kStatusPending) {
      Finish(transfer, status);
      return;
    }
    AwaitProgress(*transfer, running, true);
  }
}

// A read's exchange shape: the last write's length and its own (never 0).
std::uint32_t ExchangeShape(const Transfer& transfer) {
  const std::uint32_t written = std::min<std::uint32_t>(
      transfer.device->lastWriteLength.load(std::memory_order_relaxed), 0xFFFF);
  return (written << 16 | std::min<std::uint32_t>(transfer.length, 0xFFFF)) + 1;
}
// How late the answers of this read's shape came, as kept (nullptr: not kept).
SerialObject::AnswersLate* KeptLate(const Transfer& transfer, std::uint32_t shape) {
  for (SerialObject::AnswersLate& kept : transfer.device->answersLate) {
    if (kept.shape.load(std::memory_order_relaxed) == shape) return &kept;
  }
  return nullptr;
}
std::int64_t AnswersLate(const Transfer& transfer) {
  const SerialObject::AnswersLate* kept = KeptLate(transfer, ExchangeShape(transfer));
  return kept != nullptr ? kept->micros.load(std::memory_order_relaxed)
                         : SerialObject::kUnknownMicros;
}

// When a read's planned look falls (us): its answers' line time after the last write, and as
// late as the answers of its shape came before; kUnknownMicros when it has no plan.
std::int64_t PlannedLook(const Transfer& transfer) {
  constexpr std::int64_t kUnknown = SerialObject::kUnknownMicros;
  if (!transfer.reading || VirtualClockOn()) return kUnknown;
  const std::int64_t due = transfer.device->answersDueMicros.load(std::memory_order_relaxed);
  const std::int64_t late = AnswersLate(transfer);
  return due == kUnknown || late == kUnknown ? kUnknown : due + late;
}

// A read's next look, as its waiter plans it (see kLongestPlanMicros): -1 when it has none
// (it blocks as usual), 0 when it has spun to it (it looks now), or else how long it blocks
// before it spins to it (us). `looks`: the looks it has spun for in this wait so far; `end`:
// the wait's end (ms, -1 for none).
std::int64_t SpinToNextLook(const Transfer& transfer, int& looks, std::int64_t end) {
  if (looks > kMoreLooks) return -1;
  const std::int64_t planned = PlannedLook(transfer);
  if (planned == SerialObject::kUnknownMicros) return -1;
  const std::int64_t now = NowMicros();
  std::int64_t at = std::max(looks == 0 ? planned : now + kLookAgainSoonMicros, now);
  if (end >= 0) at = std::min(at, end * 1000);
  if (transfer.deadline >= 0) at = std::min(at, transfer.deadline * 1000);
  if (at - now > kLongestPlanMicros) return -1;
  if (at - now > kSpinMicros) return at - now - kSpinMicros;
  while (NowMicros() < at) YieldProcessor();
  ++looks;
  return 0;
}

// Whether a read's planned look (as SpinToNextLook makes it) is still to come.
bool PlannedLookAhead(const Transfer& transfer) {
  const std::int64_t planned = PlannedLook(transfer);
  if (planned == SerialObject::kUnknownMicros) return false;
  const std::int64_t ahead = planned - NowMicros();
  return ahead > 0 && ahead <= kLongestPlanMicros;
}

// A read carried to its end by its waiter: how much later than their line time its answers
// were all there. Found at the first look they may have been there a while: the next read
// looks earlier (see kEarlierMicros), and then a later look finds when they come.
void NoteAnswersLate(const Transfer& transfer, int looks) {
  constexpr std::int64_t kUnknown = SerialObject::kUnknownMicros;
  if (!transfer.reading || VirtualClockOn() || transfer.done == 0) return;
  SerialObject& device = *transfer.device;
  const std::int64_t due = device.answersDueMicros.load(std::memory_order_relaxed);
  if (due == kUnknown) return;
  const std::int64_t late = NowMicros() - due;
  if (late > kLongestLateMicros) return;
  const std::uint32_t shape = ExchangeShape(transfer);
  SerialObject::AnswersLate* slot = KeptLate(transfer, shape);
  const std::int64_t before =
      slot != nullptr ? slot->micros.load(std::memory_order_relaxed) : kUnknown;
  if (slot == nullptr) {
    // A shape not kept takes the place of the one kept longest ago.
    const std::uint32_t next = device.nextAnswersLate.fetch_add(1, std::memory_order_relaxed);
    slot = &device.answersLate[next % SerialObject::kExchangeShapesKept];
    slot->shape.store(0, std::memory_order_relaxed);
  }
  std::int64_t earlier = kEarlierMicros;
  std::int64_t kept = late;
  if (looks == 1 && before != kUnknown) {
    earlier = std::max(slot->earlier.load(std::memory_order_relaxed), kEarlierMicros);
    kept = std::min(before, late) - earlier;
    earlier = std::min(earlier * 2, kMostEarlierMicros);
  } else if (looks == 0 && before != kUnknown) {
    // Not found by a planned look: when they came (and a wake-up after), which is no earlier.
    kept = std::min(before, late) - kEarlierMicros;
  }
  slot->micros.store(kept, std::memory_order_relaxed);
  slot->earlier.store(earlier, std::memory_order_relaxed);
  slot->shape.store(shape, std::memory_order_relaxed);
}

bool StartThread(const std::shared_ptr<Transfer>& transfer, bool prompt);
void HurryThreads();

EventWork::Carried Transfer::CarryOn(std::int64_t milliseconds, EventObject* waited) {
  // The knob's late completion is the thread's to make, never a waiter's.
  if (completionDelayMs > 0) return Carried::kNotCarried;
  const std::shared_ptr<Transfer> self = shared_from_this();
  const std::int64_t end = milliseconds < 0 ? -1 : NowMs() + milliseconds;
  std::unique_lock<std::mutex> running(runLock);
  if (finished) return Carried::kNotCarried;
  ++assisting;
  Carried carried = Carried::kGoesOn;
  int looks = 0;
  // Looked at as it started, its answers not due yet: the first look is the planned one.
  bool lookNow = !PlannedLookAhead(*this);
  // Some of its answers have come: the rest are not all there before the planned look.
  bool answersCome = false;
  for (;;) {
    // A wait never ends without a look at its end.
    if (lookNow || (end >= 0 && NowMs() >= end)) {
      const DWORD before = done;
      const ULONG_PTR result = Step(*this);
      if (result != kStatusPending) {
        if (result == kStatusSuccess) NoteAnswersLate(*this, looks);
        Finish(self, result);
        carried = Carried::kEnded;
        break;
      }
      answersCome = answersCome || done > before;
    }
    lookNow = true;
    const std::int64_t now = NowMs();
    if (end >= 0 && now >= end) break;
    std::int64_t block = SpinToNextLook(*this, looks, end);
    if (block == 0) continue;
    // Blocked until shortly before its look, with nothing come meanwhile, it spins to the look.
    bool untilLook = block > 0;
    if (end >= 0 && (block < 0 || block > (end - now) * 1000)) {
      block = (end - now) * 1000;
      untilLook = false;
    }
    const bool planned = untilLook && answersCome && intervalMs == 0;
    const Seen seen = AwaitProgress(*this, running, false, waited, block, planned);
    if (finished) {
      carried = Carried::kNotCarried;
      break;
    }
    // Set from elsewhere: the wait is over, and the transfer goes on without it.
    if (seen.eventSet) break;
    // Nothing came before its look: it goes on to it (only an abort from elsewhere, which
    // nothing polls for, needs a look now). A pause cut short for a look of the transfer's own
    // (an interval's end, say) looks now.
    if (untilLook && seen.quiet && !seen.cut) lookNow = Aborted(*this);
  }
  --assisting;
  // In virtual time no thread takes it back: it waits for the next waiter (or an abort).
  const bool handBack =
      carried == Carried::kGoesOn && assisting == 0 && !threadHasIt && !VirtualClockOn();
  const bool threadWaits = threadHasIt;
  if (handBack) threadHasIt = true;
  running.unlock();
  if (handBack) {
    if (!StartThread(self, true)) Finish(self, kStatusFailed);
  } else if (threadWaits) {
    // Its thread goes on with it, or back to wait for the next transfer. One that has not
    // taken it off the queue yet is hurried to it.
    if (carried == Carried::kGoesOn) handedBack = true;
    Wake();
    if (carried == Carried::kGoesOn) HurryThreads();
  }
  return carried;
}

// A wait that found the event unset and did not wait: a thread carries the transfer on now.
void Transfer::Unattended() {
  if (!finished) HurryThreads();
}

// The descriptor through which aborts and late deadlines wake the thread that carries the
// transfer out; false when none could be had.
bool GiveWakeFd(Transfer& transfer) {
  const int fd = TakeWakeFd();
  if (fd < 0) return false;
  std::lock_guard<std::mutex> guard(CompletionLock());
  transfer.wakeFd = fd;
  return true;
}

// The threads that carry out the overlapped transfers that could not end at once. A thread
// takes one transfer at a time and, when it has done it, waits for the next, so that no
// transfer waits for a thread to be made. All are ended and joined when the module unloads,
// so that no thread runs in code that is about to be unmapped.
//
// A transfer whose caller will wait for its event is carried on by that wait, and nearly always
// ends in it: waking a thread for it costs the caller a system call and the thread a few, for
// nothing. Such a transfer is queued without a wake-up when a thread keeps watch: while
// transfers are coming, one idle thread looks at the queue every kWatchMs, and takes on what
// is there (what a waiter carries it leaves to the waiter). A transfer nobody waits for is so
// taken on at most kWatchMs late; a wait that does not carry it (GetOverlappedResult, an
// abort) hurries a thread to it. A second without transfers, and the watch ends.
class TransferThreads {
 public:
  // False when no thread could be had for it. `prompt`: a thread takes it on now, rather than
  // at the watch's next look.
  bool Start(const std::shared_ptr<Transfer>& transfer, bool prompt) {
    std::lock_guard<std::mutex> guard(lock_);
    // What has ended meanwhile (a waiter carried it) needs no thread.
    std::erase_if(queue_, [](const std::weak_ptr<Transfer>& queued) {
      const std::shared_ptr<Transfer> live = queued.lock();
      return !live || live->finished.load();
    });
    queue_.push_back(transfer);
    lastStart_ = std::chrono::steady_clock::now();
    // Every queued transfer needs a thread of its own: it may wait for as long as its time-out.
    if (idle_ >= queue_.size()) {
      if (prompt || watching_ == 0) work_.notify_one();
      return true;
    }
    try {
      threads_.emplace_back([this] { Serve(); });
    } catch (...) {
      queue_.pop_back();
      return false;
    }
    return true;
  }

  // A thread to what is queued, now.
  void Hurry() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!queue_.empty()) work_.notify_one();
  }

  void EndAll() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      ending_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  static constexpr std::chrono::milliseconds kWatchMs{kLookAgainMs};
  static constexpr std::chrono::seconds kWatchLasts{1};

  void Serve() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      ++idle_;
      while (queue_.empty() && !ending_) {
        const bool watch =
            watching_ == 0 && std::chrono::steady_clock::now() - lastStart_ < kWatchLasts;
        if (!watch) {
          work_.wait(guard);
          continue;
        }
        ++watching_;
        work_.wait_for(guard, kWatchMs);
        --watching_;
      }
      --idle_;
      if (queue_.empty()) return;
      std::shared_ptr<Transfer> transfer = queue_.front().lock();
      queue_.pop_front();
      if (!transfer) continue;
      // The rest is another thread's: this one may be held by this transfer for long.
      if (!queue_.empty()) work_.notify_one();
      guard.unlock();
      Run(transfer);
      transfer.reset();
      guard.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable work_;
  // Weak: a transfer that its waiter carried to the end goes (and its wake descriptor back to
  // the spares) without waiting for a thread to take it off the queue.
  std::list<std::weak_ptr<Transfer>> queue_;
  std::size_t idle_ = 0;
  std::size_t watching_ = 0;
  std::chrono::steady_clock::time_point lastStart_;
  std::list<std::thread> threads_;
  bool ending_ = false;
};

// Never destroyed: the library's unload may close handles after static destructors ran.
TransferThreads& Threads() {
  static auto* threads = new TransferThreads;
  return *threads;
}

bool StartThread(const std::shared_ptr<Transfer>& transfer, bool prompt) {
  return Threads().Start(transfer, prompt);
}
void HurryThreads() { Threads().Hurry(); }

void SetTimeouts(Transfer& transfer, const COMMTIMEOUTS& timeouts) {
  std::uint64_t total = 0;
  if (transfer.reading) {
    const DWORD interval = timeouts.ReadIntervalTimeout;
    const DWORD multiplier = timeouts.ReadTotalTimeoutMultiplier;
    const DWORD constant = timeouts.ReadTotalTimeoutConstant;
    if (interval == MAXDWORD && multiplier == 0 && constant == 0) {
      transfer.returnAtOnce = true;
      return;
    }
    if (interval == MAXDWORD && multiplier == MAXDWORD && constant != 0 && constant != MAXDWORD) {
      // Ends at the first byte, or at the constant when none comes.
      transfer.intervalMs = 1;
      total = constant;
    } else {
      transfer.intervalMs = interval == MAXDWORD ? 0 : interval;
      total = static_cast<std::uint64_t>(multiplier) * transfer.length + constant;
    }
  } else {
    total = static_cast<std::uint64_t>(timeouts.WriteTotalTimeoutMultiplier) * transfer.length +
            timeouts.WriteTotalTimeoutConstant;
  }
  // Beyond a year is as good as none, and keeps the sum in range.
  constexpr std::uint64_t kLongestMs = 366ull * 24 * 3600 * 1000;
  if (total != 0)
    transfer.deadline = NowMs() + static_cast<std::int64_t>(std::min(total, kLongestMs));
}

BOOL StartTransfer(bool reading, HANDLE file, BYTE* readBuffer, const BYTE* writeData, DWORD length,
                   LPDWORD transferred, LPOVERLAPPED overlapped) {
  std::shared_ptr<SerialObject> device = FindHandleOf<SerialObject>(file, ObjectKind::Serial);
  if (!device) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (length > 0 && (reading ? readBuffer == nullptr : writeData == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (overlapped == nullptr && transferred == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto transfer = std::make_shared<Transfer>();
  transfer->device = device;
  transfer->reading = reading;
  transfer->length = length;
  transfer->overlapped = overlapped;
  // The knob's late completion is a thread's to make: virtual time has no threads for it.
  transfer->completionDelayMs = VirtualClockOn() ? 0 : CompletionDelayMs();
  try {
    if (reading) {
      transfer->callerBuffer = readBuffer;
      transfer->data.resize(length);
    } else if (length > 0) {
      transfer->data.assign(writeData, writeData + length);
    }
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  COMMTIMEOUTS timeouts = {};
  {
    SerialRecordLock lock(device->record());
    timeouts = device->record()->timeouts;
    transfer->abortsAtStart = AbortCounter(device->record(), reading);
  }
  SetTimeouts(*transfer, timeouts);

  if (overlapped == nullptr) {
    if (!GiveWakeFd(*transfer)) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    {
      // Listed, so that a purge or close from another thread ends it too.
      std::lock_guard<std::mutex> guard(CompletionLock());
      Pending().push_back(transfer);
    }
    Run(transfer);
    *transferred = transfer->done;
    if (transfer->status == kStatusSuccess) return TRUE;
    SetLastError(transfer->status == kStatusCancelled ? ERROR_OPERATION_ABORTED
                                                      : ERROR_GEN_FAILURE);
    return FALSE;
  }

  if (overlapped->hEvent != nullptr) {
    transfer->event = FindEvent(overlapped->hEvent);
    if (!transfer->event) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // The event tells of this transfer from now on, as Windows resets it when a transfer starts.
    transfer->event->Reset();
  }
  if (transferred != nullptr) *transferred = 0;
  overlapped->InternalHigh = 0;
  std::atomic_ref<ULONG_PTR>(overlapped->Internal).store(kStatusPending, std::memory_order_release);
  {
    std::lock_guard<std::mutex> guard(CompletionLock());
    Pending().push_back(transfer);
  }
  // What the device allows at once is done here, without a thread: a write that it takes
  // whole, a read whose bytes are there. The knob's late completion is the thread's to make.
  // A read whose answers are not due yet, and whose waiter will look for them when they are,
  // takes only what is queued: the device has not had the time to send them.
  if (transfer->completionDelayMs == 0) {
    const bool answersAhead =
        transfer->event && !transfer->returnAtOnce && PlannedLookAhead(*transfer);
    const ULONG_PTR status = Step(*transfer, !answersAhead);
    if (status != kStatusPending) {
      Finish(transfer, status);
      SetLastError(ERROR_IO_PENDING);
      return FALSE;
    }
  }
  if (VirtualClockOn()) {
    // No thread in virtual time: whoever waits for the transfer carries it on (a wait for its
    // event, GetOverlappedResult, an abort), as the time it would take passes at once.
    if (transfer->event) transfer->event->SetWork(transfer);
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }
  transfer->threadHasIt = true;
  // A waiter for a manual-reset event carries it on (the knob's late completion excepted; a
  // wait for an automatic one does not); without one, a thread takes it on now.
  const bool waited = transfer->event != nullptr && transfer->event->manualReset() &&
                      transfer->completionDelayMs == 0;
  if (!GiveWakeFd(*transfer) || !StartThread(transfer, !waited)) {
    Complete(transfer, kStatusFailed);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  // A wait for the event carries the transfer on, so that its end wakes the waiter at once.
  if (transfer->event) transfer->event->SetWork(transfer);
  SetLastError(ERROR_IO_PENDING);
  return FALSE;
}

// Aborts the pending transfers that match and waits until each has completed.
template <class Matches>
void AbortAndWait(Matches matches) {
  std::unique_lock<std::mutex> guard(CompletionLock());
  std::vector<std::shared_ptr<Transfer>> aborted;
  for (const std::shared_ptr<Transfer>& transfer : Pending()) {
    if (!matches(*transfer)) continue;
    transfer->abortLocal.store(true);
    transfer->Wake();
    aborted.push_back(transfer);
  }
  if (!aborted.empty()) HurryThreads();
  if (VirtualClockOn()) {
    // Nobody else carries them on: each ends here, on its abort.
    guard.unlock();
    for (const std::shared_ptr<Transfer>& transfer : aborted) transfer->CarryOn(-1, nullptr);
    guard.lock();
  }
  Completed().wait(guard, [&] {
    return std::all_of(
        aborted.begin(), aborted.end(),
        [](const std::shared_ptr<Transfer>& transfer) { return transfer->finished.load(); });
  });
}

// At unload (or exit) every transfer still pending is aborted and the threads are joined.
__attribute__((destructor)) void EndTransfersAtUnload() {
  AbortAndWait([](const Transfer&) { return true; });
  Threads().EndAll();
  std::lock_guard<std::mutex> guard(SpareWakeFdLock());
  for (const int fd : SpareWakeFds()) ::close(fd);
  SpareWakeFds().clear();
}

// GetOverlappedResult in virtual time: a transfer that is waited for, or whose time-out has
// passed, is carried on to its end here. False when it is not waited for and still has time.
bool CarryOnInVirtualTime(OVERLAPPED* overlapped, bool wait) {
  std::shared_ptr<Transfer> transfer;
  {
    std::lock_guard<std::mutex> guard(CompletionLock());
    for (const std::shared_ptr<Transfer>& pending : Pending()) {
      if (pending->overlapped == overlapped) transfer = pending;
    }
  }
  if (!transfer) return true;
  if (!wait && (transfer->deadline < 0 || NowMs() < transfer->deadline)) return false;
  transfer->CarryOn(-1, nullptr);
  return true;
}

}  // namespace

void AbortTransfersOf(const SerialObject* device) {
  AbortAndWait([device](const Transfer& transfer) { return transfer.device.get() == device; });
}

void AbortDeviceTransfers(const SerialDeviceKey& key, bool reads, bool writes) {
  AbortAndWait([&](const Transfer& transfer) {
    return transfer.device->key() == key && (transfer.reading ? reads : writes);
  });
}

}  // namespace host

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED overlapped) {
  return host::StartTransfer(true, file, static_cast<BYTE*>(buffer), nullptr, bytesToRead,
                             bytesRead, overlapped);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped) {
  return host::StartTransfer(false, file, nullptr, static_cast<const BYTE*>(buffer), bytesToWrite,
                             bytesWritten, overlapped);
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred,
                         BOOL wait) {
  if (overlapped == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!host::FindHandleOf<host::SerialObject>(file, host::ObjectKind::Serial)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::atomic_ref<ULONG_PTR> internal(overlapped->Internal);
  if (host::VirtualClockOn() && internal.load(std::memory_order_acquire) == host::kStatusPending) {
    if (!host::CarryOnInVirtualTime(overlapped, wait != FALSE)) {
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
  }
  if (internal.load(std::memory_order_acquire) == host::kStatusPending) {
    std::unique_lock<std::mutex> guard(host::CompletionLock());
    const auto ours = [overlapped](const std::shared_ptr<host::Transfer>& transfer) {
      return transfer->overlapped == overlapped;
    };
    if (!wait) {
      // A device ends a transfer at its total time-out exactly; a thread on a busy machine
      // may wake a little later. Past its deadline the transfer is over, as on Windows, so it
      // is waited for (the completion-delay knob excepted, which makes it overrun on purpose).
      const auto found = std::find_if(host::Pending().begin(), host::Pending().end(), ours);
      if (found == host::Pending().end() || (*found)->completionDelayMs > 0 ||
          (*found)->deadline < 0 || host::NowMs() < (*found)->deadline) {
        guard.unlock();
        if (internal.load(std::memory_order_acquire) == host::kStatusPending) {
          // Asked after rather than waited for: a thread carries it on from now.
          host::HurryThreads();
          SetLastError(ERROR_IO_INCOMPLETE);
          return FALSE;
        }
      } else {
        (*found)->Wake();
        host::HurryThreads();
      }
    }
    if (guard.owns_lock()) {
      if (wait) host::HurryThreads();
      host::Completed().wait(guard, [&] {
        return std::none_of(host::Pending().begin(), host::Pending().end(), ours);
      });
    }
    // A record that no transfer of this process ever had pending waits for nothing.
    if (internal.load(std::memory_order_acquire) == host::kStatusPending) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  const ULONG_PTR status = internal.load(std::memory_order_acquire);
  if (bytesTransferred != nullptr) *bytesTransferred = static_cast<DWORD>(overlapped->InternalHigh);
  if (status == host::kStatusSuccess) return TRUE;
  SetLastError(status == host::kStatusCancelled ? ERROR_OPERATION_ABORTED : ERROR_GEN_FAILURE);
  return FALSE;
}

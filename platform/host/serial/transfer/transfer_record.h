// What the rooms of the serial transfer share (serial_transfer.cpp has the Win32 calls): the
// record of one pending ReadFile or WriteFile, its statuses, and the operations each room
// offers the others.
#pragma once

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "host/serial/serial_device.h"
#include "host/sync/events.h"

namespace host::transfer {

// Values of OVERLAPPED.Internal, as Windows keeps the transfer's status there.
constexpr ULONG_PTR kStatusSuccess = 0;
constexpr ULONG_PTR kStatusPending = 0x103;
constexpr ULONG_PTR kStatusCancelled = 0xC0000120;
constexpr ULONG_PTR kStatusFailed = 0xC0000001;

// How often a waiting transfer looks again at what it cannot poll for (an abort by another
// process, DSR, input that another process pumped into the shared queue).
constexpr std::int64_t kLookAgainMs = 5;

struct Transfer;

// The wake descriptors (transfer_wake.cpp).
void ReleaseWakeFd(int fd, bool written);
bool GiveWakeFd(Transfer& transfer);
void CloseSpareWakeFds();
// Held across a fork (transfer_fork.cpp).
std::mutex& SpareWakeFdLock();
void ForgetSpareWakeFdsInChild();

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

// The completion lock, the condition that a transfer has completed, and the transfers of this
// process still pending (transfer_run.cpp).
std::mutex& CompletionLock();
std::condition_variable& Completed();
std::vector<std::shared_ptr<Transfer>>& Pending();

std::uint32_t AbortCounter(const SerialDeviceRecord* record, bool reading);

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

// The steps (transfer_step.cpp): what a transfer can do now, kStatusPending while it waits.
// `askDevice`: false to take only what is queued already.
ULONG_PTR Step(Transfer& transfer, bool askDevice = true);
bool Aborted(Transfer& transfer);

// The waits (transfer_wait.cpp).
Seen AwaitProgress(Transfer& transfer, std::unique_lock<std::mutex>& running, bool byThread,
                   EventObject* event = nullptr, std::int64_t limitMicros = -1,
                   bool planned = false);
ULONG_PTR DelayCompletion(Transfer& transfer, ULONG_PTR status);

// The end of a transfer and its run on a thread of the host layer (transfer_run.cpp).
void Complete(const std::shared_ptr<Transfer>& transfer, ULONG_PTR status);
void Finish(const std::shared_ptr<Transfer>& transfer, ULONG_PTR status);
void Run(const std::shared_ptr<Transfer>& transfer);

// The read plan (transfer_read_plan.cpp).
void NoteWriteEnd(const Transfer& transfer);
std::int64_t SpinToNextLook(const Transfer& transfer, int& looks, std::int64_t end);
bool PlannedLookAhead(const Transfer& transfer);
void NoteAnswersLate(const Transfer& transfer, int looks);

// The threads (transfer_threads.cpp).
bool StartThread(const std::shared_ptr<Transfer>& transfer, bool prompt);
void HurryThreads();
void EndThreads();
std::mutex& ThreadsLock();
void ForgetThreadsInChild();

// Makes a child of fork() let go of its parent's threads and transfers (transfer_fork.cpp).
void WatchForForks();

}  // namespace host::transfer

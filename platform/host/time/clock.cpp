#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "host/serial/inprocess/serial_inprocess.h"
#include "host/system/system_root.h"
#include "host/time/clock.h"
#include "host/win32_host.h"

namespace host {

namespace {

constexpr char kOffsetFile[] = "clock_offset";
constexpr char kSharedOffsetFile[] = "clock_offset.shared";

// The text file, as SetClockOffset or a person wrote it; 0 without one.
std::int64_t ReadOffsetFile(const std::string& root) {
  const int fd = ::open((root + "/" + kOffsetFile).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[32] = {};
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return 0;
  return std::strtoll(text, nullptr, 10);
}

// The offset as every process under a root reads it on each tick, without a system call: one
// word in a file that each maps. It is made whole under another name and linked into place, so
// that nobody maps it short, and starts from the text file.
std::int64_t* MapSharedOffset(const std::string& root, bool* writable) {
  const std::string path = root + "/" + kSharedOffsetFile;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    const std::string temporary = path + ".new." + std::to_string(::getpid());
    const int made = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (made >= 0) {
      const std::int64_t seed = ReadOffsetFile(root);
      const bool written = ::write(made, &seed, sizeof seed) == static_cast<ssize_t>(sizeof seed);
      ::close(made);
      if (written) ::link(temporary.c_str(), path.c_str());
      ::unlink(temporary.c_str());
    }
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  int protection = PROT_READ | PROT_WRITE;
  if (fd < 0) {
    // Another account's root, open to read only: the offset is still followed.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    protection = PROT_READ;
  }
  if (fd < 0) return nullptr;
  struct stat status = {};
  void* mapped = MAP_FAILED;
  if (::fstat(fd, &status) == 0 && status.st_size >= static_cast<off_t>(sizeof(std::int64_t))) {
    mapped = ::mmap(nullptr, sizeof(std::int64_t), protection, MAP_SHARED, fd, 0);
  }
  ::close(fd);
  if (mapped == MAP_FAILED) return nullptr;
  *writable = (protection & PROT_WRITE) != 0;
  return static_cast<std::int64_t*>(mapped);
}

// The mapping for the current root (tests give each case a root of its own). Never destroyed:
// the library's unload may read the clock after the static destructors ran.
struct SharedOffset {
  std::string root;
  std::int64_t* word = nullptr;  // nullptr: none could be had; the text file is read instead
  bool writable = false;
};

std::mutex& SharedOffsetLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

SharedOffset& SharedOffsetFor(const std::string& root) {
  static auto* shared = new SharedOffset;
  if (shared->root != root || shared->root.empty()) {
    if (shared->word != nullptr) ::munmap(shared->word, sizeof(std::int64_t));
    shared->root = root;
    shared->writable = false;
    shared->word = MapSharedOffset(root, &shared->writable);
  }
  return *shared;
}

}  // namespace

std::int64_t ClockOffset() {
  std::lock_guard<std::mutex> guard(SharedOffsetLock());
  const std::string root = SystemRoot();
  const SharedOffset& shared = SharedOffsetFor(root);
  if (shared.word == nullptr) return ReadOffsetFile(root);
  return std::atomic_ref<std::int64_t>(*shared.word).load(std::memory_order_relaxed);
}

void SetClockOffset(std::int64_t milliseconds) {
  std::lock_guard<std::mutex> guard(SharedOffsetLock());
  const std::string root = SystemRoot();
  // The text file too, for whoever reads it, and for a process that cannot map the word.
  const std::string path = root + "/" + kOffsetFile;
  const std::string temporary = path + ".new." + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const std::string text = std::to_string(milliseconds) + "\n";
    const bool written =
        ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    // Renamed into place, so that a reader never sees half a number.
    if (written) ::rename(temporary.c_str(), path.c_str());
  }
  const SharedOffset& shared = SharedOffsetFor(root);
  if (shared.word != nullptr && shared.writable) {
    std::atomic_ref<std::int64_t>(*shared.word).store(milliseconds, std::memory_order_relaxed);
  }
}

// A yield lets the other side run: in virtual time the only other side is the devices of the
// process, so it lasts until the next byte of theirs falls due, and at most a time slice, as a
// yield on a busy machine may. A caller that yields in a loop while it watches for an answer
// thus sees each byte as it comes, without a loop turn for every few microseconds of its wait.
std::int64_t VirtualYieldMicros() {
  constexpr std::int64_t kTimeSliceMicros = 1000;
  const std::int64_t next = MicrosUntilNextInProcessByte();
  return next < 0 ? kTimeSliceMicros : std::min(next, kTimeSliceMicros);
}

}  // namespace host

namespace {

std::int64_t MonotonicNanoseconds() {
  timespec now = {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

constexpr std::int64_t kPerformanceFrequency = 10000000;  // 100 ns counts, as Windows commonly has

bool NoPerformanceCounter() { return std::getenv("VESTRAL_HOST_NO_PERFORMANCE_COUNTER") != nullptr; }

// In virtual time a read of the tick count or of the performance counter lets this much pass,
// as a read takes time: a caller that waits by reading the clock over and over gets there.
constexpr std::int64_t kVirtualReadMicros = 10;

std::int64_t VirtualRead() {
  host::AdvanceVirtualClock(kVirtualReadMicros);
  return host::VirtualMicros();
}

}  // namespace

std::int64_t host::NowMs() {
  if (VirtualClockOn()) return VirtualMicros() / 1000;
  return MonotonicNanoseconds() / 1000000;
}

std::int64_t host::NowMicros() {
  if (VirtualClockOn()) return VirtualMicros();
  return MonotonicNanoseconds() / 1000;
}

DWORD GetTickCount() {
  if (host::VirtualClockOn()) {
    return static_cast<DWORD>(static_cast<std::uint64_t>(VirtualRead() / 1000));
  }
  const std::int64_t ms = MonotonicNanoseconds() / 1000000 + host::ClockOffset();
  return static_cast<DWORD>(static_cast<std::uint64_t>(ms));
}

// Virtual time always has its counter (the knob is for tests in real time), and it is asked
// first: a caller that waits by reading the counter over and over reads it thousands of times
// an exchange, where a look at the environment each time would cost more than the rest.
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (!host::VirtualClockOn() && NoPerformanceCounter()) {
    frequency->QuadPart = 0;
    return FALSE;
  }
  frequency->QuadPart = kPerformanceFrequency;
  return TRUE;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (host::VirtualClockOn()) {
    count->QuadPart = VirtualRead() * (kPerformanceFrequency / 1000000);
    return TRUE;
  }
  if (NoPerformanceCounter()) {
    count->QuadPart = 0;
    return FALSE;
  }
  count->QuadPart = MonotonicNanoseconds() / (1000000000 / kPerformanceFrequency);
  return TRUE;
}

// A spin's turn in virtual time: four reads of the counter's worth.
constexpr std::int64_t kVirtualSpinMicros = 4 * kVirtualReadMicros;

void YieldProcessorInVirtualTime() {
  if (host::VirtualClockOn()) host::AdvanceVirtualClock(kVirtualSpinMicros);
}

void Sleep(DWORD milliseconds) {
  if (host::VirtualClockOn()) {
    host::AdvanceVirtualClock(milliseconds == 0 ? host::VirtualYieldMicros()
                                                : static_cast<std::int64_t>(milliseconds) * 1000);
    return;
  }
  // Sleep(0) gives up the rest of the time slice and returns at once when no other thread is
  // ready, as on Windows; a sleep of no time would instead last the timer slack (some 50 us),
  // which a caller that listens for a byte in a loop of Sleep(0) cannot afford.
  if (milliseconds == 0) {
    ::sched_yield();
    return;
  }
  timespec remaining = {static_cast<time_t>(milliseconds / 1000),
                        static_cast<long>(milliseconds % 1000) * 1000000};
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

// The wake descriptors: an eventfd per transfer carried by a thread, through which an abort, a
// hand-back or the end wakes the pause that polls it.
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "host/serial/transfer/transfer_record.h"

namespace host::transfer {

namespace {

// Wake descriptors that no wake-up was written to, kept for the next transfers: a transfer that
// makes and closes one costs two system calls.
constexpr std::size_t kSpareWakeFds = 8;

std::vector<int>& SpareWakeFds() {
  static auto* spares = new std::vector<int>;
  return *spares;
}

int TakeWakeFd() {
  {
    std::lock_guard<std::mutex> guard(SpareWakeFdLock());
    if (!SpareWakeFds().empty()) {
      const int fd = SpareWakeFds().back();
      SpareWakeFds().pop_back();
      return fd;
    }
  }
  return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

}  // namespace

// Never destroyed: the library's unload may close handles after static destructors ran.
std::mutex& SpareWakeFdLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

// A child made by fork() shares the parent's descriptors: it must not wake through them.
void ForgetSpareWakeFdsInChild() {
  for (const int fd : SpareWakeFds()) ::close(fd);
  SpareWakeFds().clear();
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

// The descriptor through which aborts and late deadlines wake the thread that carries the
// transfer out; false when none could be had.
bool GiveWakeFd(Transfer& transfer) {
  const int fd = TakeWakeFd();
  if (fd < 0) return false;
  std::lock_guard<std::mutex> guard(CompletionLock());
  transfer.wakeFd = fd;
  return true;
}

void CloseSpareWakeFds() {
  std::lock_guard<std::mutex> guard(SpareWakeFdLock());
  for (const int fd : SpareWakeFds()) ::close(fd);
  SpareWakeFds().clear();
}

}  // namespace host::transfer

// A child made by fork() has one thread, the one that forked: the threads that carry this
// process's transfers out, and any waiter that carries one on, stay in the parent. So the child
// forgets those threads, ends its copies of the parent's transfers as aborted (as Windows
// aborts the transfers of a thread that has gone) and lets go of the wake descriptors it
// shares with the parent: its unload and its calls wait for nothing that only the parent's
// threads would do. The locks of these records are held across the fork, so that the child's
// copies are whole.
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "host/serial/transfer/transfer_record.h"

namespace host::transfer {
namespace {

// In the order the transfers take them.
void BeforeFork() {
  CompletionLock().lock();
  ThreadsLock().lock();
  SpareWakeFdLock().lock();
}

void AfterForkInParent() {
  SpareWakeFdLock().unlock();
  ThreadsLock().unlock();
  CompletionLock().unlock();
}

// The child's copies of the parent's transfers, kept for ever: what the parent's threads held
// of them (a reference, a run lock) stays held.
std::vector<std::shared_ptr<Transfer>>& ParentsTransfers() {
  static auto* transfers = new std::vector<std::shared_ptr<Transfer>>;
  return *transfers;
}

void AfterForkInChild() {
  ForgetThreadsInChild();
  ForgetSpareWakeFdsInChild();
  new (&Completed()) std::condition_variable;  // its waiters are the parent's
  const std::vector<std::shared_ptr<Transfer>> parents = Pending();
  AfterForkInParent();
  for (const std::shared_ptr<Transfer>& transfer : parents) {
    if (transfer->wakeFd >= 0) ::close(transfer->wakeFd);  // the parent's thread polls it
    transfer->wakeFd = -1;
    Complete(transfer, kStatusCancelled);
    transfer->device.reset();
    ParentsTransfers().push_back(transfer);
  }
}

}  // namespace

void WatchForForks() {
  [[maybe_unused]] static const int watching =
      ::pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
}

}  // namespace host::transfer

// The threads of the host layer that carry out the overlapped transfers.
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "host/serial/transfer/transfer_record.h"

namespace host::transfer {

namespace {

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

  std::mutex& lock() { return lock_; }

  // In a child made by fork(), lock_ held: the threads are the parent's and not there, so they
  // are never joined (nor destroyed, which would end the process); the condition may count
  // them as its waiters, and a notification would wait for them to leave.
  void ForgetInChild() {
    static auto* gone = new std::list<std::thread>;
    gone->splice(gone->end(), threads_);
    queue_.clear();
    idle_ = 0;
    watching_ = 0;
    new (&work_) std::condition_variable;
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

}  // namespace

bool StartThread(const std::shared_ptr<Transfer>& transfer, bool prompt) {
  return Threads().Start(transfer, prompt);
}
void HurryThreads() { Threads().Hurry(); }

void EndThreads() { Threads().EndAll(); }
std::mutex& ThreadsLock() { return Threads().lock(); }
void ForgetThreadsInChild() { Threads().ForgetInChild(); }

}  // namespace host::transfer

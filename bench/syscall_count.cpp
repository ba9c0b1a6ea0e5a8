/*
 * Runs a program under ptrace and counts the system calls its threads enter, handing the counts
 * back to the program itself. RunCountingSyscalls forks and executes the copy, then Trace resumes
 * each stopped thread until its next stop and passes call entries to a Counter. Inside the copy,
 * MarkSyscalls makes a recognisable write that has the Counter fill the caller's variable and
 * start again from zero. A first marker therefore opens a counted stretch and the next one closes
 * it.
 */
#include "syscall_count.h"

#include <errno.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

namespace bench {
namespace {

// Travels as the marker's length argument; only together with descriptor -1 does it make a write a
// marker.
constexpr std::uint64_t kMarkerTag = 0x5645535452414cULL;
constexpr std::uint64_t kNoDescriptor = static_cast<std::uint64_t>(-1);

struct NamedCall {
  long number;
  const char* name;
};

// The calls a serial exchange makes, and a few more that a run may show.
constexpr NamedCall kNames[] = {
    {SYS_read, "read"},
    {SYS_write, "write"},
    {SYS_readv, "readv"},
    {SYS_writev, "writev"},
    {SYS_recvfrom, "recvfrom"},
    {SYS_sendto, "sendto"},
    {SYS_recvmsg, "recvmsg"},
    {SYS_sendmsg, "sendmsg"},
    {SYS_poll, "poll"},
    {SYS_ppoll, "ppoll"},
    {SYS_select, "select"},
    {SYS_pselect6, "pselect6"},
    {SYS_epoll_wait, "epoll_wait"},
    {SYS_epoll_pwait, "epoll_pwait"},
    {SYS_futex, "futex"},
    {SYS_eventfd2, "eventfd2"},
    {SYS_openat, "openat"},
    {SYS_close, "close"},
    {SYS_ioctl, "ioctl"},
    {SYS_fcntl, "fcntl"},
    {SYS_newfstatat, "newfstatat"},
    {SYS_fstat, "fstat"},
    {SYS_statx, "statx"},
    {SYS_lseek, "lseek"},
    {SYS_pread64, "pread64"},
    {SYS_pwrite64, "pwrite64"},
    {SYS_clock_gettime, "clock_gettime"},
    {SYS_clock_nanosleep, "clock_nanosleep"},
    {SYS_nanosleep, "nanosleep"},
    {SYS_sched_yield, "sched_yield"},
    {SYS_clone, "clone"},
    {SYS_clone3, "clone3"},
    {SYS_exit, "exit"},
    {SYS_mmap, "mmap"},
    {SYS_munmap, "munmap"},
    {SYS_mprotect, "mprotect"},
    {SYS_madvise, "madvise"},
    {SYS_rt_sigprocmask, "rt_sigprocmask"},
    {SYS_set_robust_list, "set_robust_list"},
    {SYS_rseq, "rseq"},
    {SYS_getpid, "getpid"},
    {SYS_gettid, "gettid"},
    {SYS_flock, "flock"},
    {SYS_getrusage, "getrusage"},
    {SYS_pidfd_open, "pidfd_open"},
    {SYS_pidfd_getfd, "pidfd_getfd"},
};

// The tracer's side: counts per call number, all threads and the main one.
class Counter {
 public:
  explicit Counter(pid_t main) : main_(main) {}

  // One entry into a system call by thread `tid`.
  void Enter(pid_t tid, const __ptrace_syscall_info& info) {
    const std::uint64_t number = info.entry.nr;
    if (number == SYS_write && info.entry.args[0] == kNoDescriptor &&
        info.entry.args[2] == kMarkerTag) {
      // The busiest descriptor is worked out only here: writes of 3 to one and 200 to another give
      // portWrites 200.
      for (const auto& [descriptor, writes] : writesByDescriptor_)
        counts_.portWrites = std::max(counts_.portWrites, writes);
      // The thread is stopped at the call's entry, so its variable is filled before the write runs
      // and fails. Returning early keeps the marker out of both the old counts and the new ones.
      Store(tid, info.entry.args[1]);
      counts_ = RawSyscallCounts{};
      writesByDescriptor_.clear();
      return;
    }
    ++counts_.all;
    if (tid == main_) ++counts_.caller;
    if (tid == main_ && (number == SYS_write || number == SYS_writev || number == SYS_sendto ||
                         number == SYS_sendmsg || number == SYS_pwrite64)) {
      ++writesByDescriptor_[info.entry.args[0]];
    }
    // Numbers beyond the table still count in the totals, but have no slot of their own.
    if (number < kCountedNumbers) ++counts_.byNumber[number];
  }

 private:
  void Store(pid_t tid, std::uint64_t address) {
    iovec local = {&counts_, sizeof counts_};
    iovec remote = {reinterpret_cast<void*>(address), sizeof counts_};
    ::process_vm_writev(tid, &local, 1, &remote, 1, 0);
  }

  pid_t main_;
  RawSyscallCounts counts_;
  std::map<std::uint64_t, std::uint64_t> writesByDescriptor_;
};

int Trace(pid_t child) {
  int status = 0;
  // PTRACE_TRACEME stops the child at its exec.
  if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return -1;
  // TRACESYSGOOD marks system call stops with bit 0x80, TRACECLONE attaches new threads by itself,
  // and EXITKILL ends the copy if the tracer goes away.
  const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL;
  if (::ptrace(PTRACE_SETOPTIONS, child, nullptr, options) != 0 ||
      ::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr) != 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return -1;
  }
  Counter counter(child);
  // Threads seen so far, which tells a new thread's initial SIGSTOP from a SIGSTOP sent later.
  std::set<pid_t> known = {child};
  for (;;) {
    // Waits for whichever thread stops next; __WALL includes those made by clone that a plain wait
    // would pass over.
    const pid_t tid = ::waitpid(-1, &status, __WALL);
    if (tid < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      known.erase(tid);
      // Only the main thread's end finishes the trace. Death by a signal follows the shell's
      // convention, so SIGKILL (9) gives 137.
      if (tid == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    const int signal = WSTOPSIG(status);
    int deliver = 0;
    if (signal == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info = {};
      // A call stops its thread on entry and again on exit; counting just the entry keeps one call
      // from counting twice.
      if (::ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) > 0 &&
          info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        counter.Enter(tid, info);
      }
    } else if ((status >> 16) != 0) {
      // An event stop (a new thread): nothing to deliver.
    } else if (known.insert(tid).second && signal == SIGSTOP) {
      // A new thread's first stop.
    } else {
      // A real signal for the copy is passed on when the thread resumes; otherwise tracing would
      // swallow it.
      deliver = signal;
    }
    ::ptrace(PTRACE_SYSCALL, tid, nullptr, deliver);
  }
}

}  // namespace

RawSyscallCounts MarkSyscalls() {
  // Stays all zeros when no tracer is there to fill it, since the write itself just fails.
  RawSyscallCounts counts;
  ::syscall(SYS_write, static_cast<long>(kNoDescriptor), &counts, kMarkerTag);
  return counts;
}

std::string SyscallName(int number) {
  for (const NamedCall& call : kNames) {
    if (call.number == number) return call.name;
  }
  std::string unnamed = "#";
  unnamed += std::to_string(number);
  return unnamed;
}

int RunCountingSyscalls(const std::vector<std::string>& argv) {
  // execv wants writable, null-terminated pointers, so they point into this copy, which must not
  // change size afterwards.
  std::vector<std::string> words = argv;
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  // If the child fails before its exec, it exits without ever stopping, so Trace gives -1 and not
  // the 126 or 127.
  return Trace(child);
}

}  // namespace bench

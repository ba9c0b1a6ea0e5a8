#include "host/system/shared_section.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/system/system_root.h"

namespace {

// Plain data only: the library's unload may run after the static destructors of the process.
struct Attachment {
  void* begin;
  std::size_t size;
  int attachedLock;        // held shared while this process is attached
  unsigned char* initial;  // the compiled initial values, kept for a later attach
};

Attachment attachment = {nullptr, 0, -1, nullptr};

// The root's directory decides who may share the state (the default root is private to its
// user); the files take the usual mode for new files.
int OpenInRoot(const char* name, int flags) {
  return ::open(host::RootPath(name).c_str(), flags | O_CLOEXEC, 0666);
}

// Serialises attach and detach between processes: who is first, and who fills the file.
class AttachLock {
 public:
  AttachLock() : fd_(OpenInRoot("shared.lock", O_RDWR | O_CREAT)) {
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~AttachLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  AttachLock(const AttachLock&) = delete;
  AttachLock& operator=(const AttachLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

bool WriteAll(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Maps the backing file over the section; false, with the section untouched, when the root's
// files cannot be used.
bool MapSharedFile(void* begin, std::size_t size) {
  AttachLock lock;
  if (!lock.held()) return false;
  // Every attached process holds this file locked shared; the lock dies with its process, so an
  // exclusive lock that succeeds means nobody is attached, whatever ended them.
  const int attached = OpenInRoot("shared.attached", O_RDWR | O_CREAT);
  if (attached < 0) return false;
  const bool first = ::flock(attached, LOCK_EX | LOCK_NB) == 0;
  const int backing = first ? OpenInRoot("shared.bin", O_RDWR | O_CREAT | O_TRUNC)
                            : OpenInRoot("shared.bin", O_RDWR);
  const bool ready = backing >= 0 && (!first || WriteAll(backing, attachment.initial, size)) &&
                     ::flock(attached, LOCK_SH) == 0 &&
                     ::mmap(begin, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                            backing, 0) != MAP_FAILED;
  if (backing >= 0) ::close(backing);
  if (!ready) {
    ::close(attached);
    return false;
  }
  attachment.attachedLock = attached;
  return true;
}

}  // namespace

void HostAttachSharedSection(void* begin, std::size_t size) {
  if (attachment.begin != nullptr) return;
  if (attachment.initial == nullptr) {
    attachment.initial = static_cast<unsigned char*>(std::malloc(size));
    if (attachment.initial == nullptr) return;
    std::memcpy(attachment.initial, begin, size);
  }
  if (const std::string problem = host::SystemRootProblem(); !problem.empty()) {
    // Nothing of the root can be reached: every call that needs it fails (no session is
    // granted, no port opened), rather than the process.
    std::fprintf(stderr, "vestral: %s\n", problem.c_str());
    return;
  }
  if (!MapSharedFile(begin, size)) {
    // The library still works, for this process alone.
    std::fprintf(stderr,
                 "vestral: cannot share the library's state under %s (%s); this process "
                 "keeps a private copy\n",
                 host::SystemRoot().c_str(), std::strerror(errno));
    return;
  }
  attachment.begin = begin;
  attachment.size = size;
}

void HostDetachSharedSection() {
  if (attachment.begin == nullptr) return;
  AttachLock lock;
  // Private pages with the initial values again, as a fresh load would have them. Should the
  // mapping fail, the shared pages stay: the attached lock still goes below.
  if (::mmap(attachment.begin, attachment.size, PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
    std::memcpy(attachment.begin, attachment.initial, attachment.size);
  }
  ::close(attachment.attachedLock);
  attachment.attachedLock = -1;
  attachment.begin = nullptr;
}

#include "host/shared_section.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/system_root.h"

namespace {

// Plain data only: the library's unload may run after the static destructors of the process.
struct Attachment {
  void* begin;
  std::size_t size;
  int attachedLock;        // held shared while this process is attached
  unsigned char* initial;  // the compiled initial values, kept for a later attach
};

Attachment attachment = {nullptr, 0, -1, nullptr};

[[noreturn]] void Fail(const char* what) {
  std::perror(what);
  std::abort();
}

int OpenInRoot(const char* name, int flags) {
  const int fd = ::open(host::RootPath(name).c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) Fail(name);
  return fd;
}

// Serialises attach and detach between processes: who is first, and who fills the file.
class AttachLock {
 public:
  AttachLock() : fd_(OpenInRoot("shared.lock", O_RDWR | O_CREAT)) {
    while (::flock(fd_, LOCK_EX) != 0) {
    }
  }
  ~AttachLock() { ::close(fd_); }
  AttachLock(const AttachLock&) = delete;
  AttachLock& operator=(const AttachLock&) = delete;

 private:
  int fd_;
};

void WriteAll(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written <= 0) Fail("shared section");
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

}  // namespace

void HostAttachSharedSection(void* begin, std::size_t size) {
  if (attachment.begin != nullptr) return;
  if (attachment.initial == nullptr) {
    attachment.initial = static_cast<unsigned char*>(std::malloc(size));
    if (attachment.initial == nullptr) Fail("shared section");
    std::memcpy(attachment.initial, begin, size);
  }

  AttachLock lock;
  // Every attached process holds this file locked shared; the lock dies with its process, so an
  // exclusive lock that succeeds means nobody is attached, whatever ended them.
  const int attached = OpenInRoot("shared.attached", O_RDWR | O_CREAT);
  const bool first = ::flock(attached, LOCK_EX | LOCK_NB) == 0;
  int backing = -1;
  if (first) {
    backing = OpenInRoot("shared.bin", O_RDWR | O_CREAT | O_TRUNC);
    WriteAll(backing, attachment.initial, size);
  } else {
    backing = OpenInRoot("shared.bin", O_RDWR);
  }
  if (::flock(attached, LOCK_SH) != 0) Fail("shared.attached");

  if (::mmap(begin, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, backing, 0) ==
      MAP_FAILED) {
    Fail("shared section");
  }
  ::close(backing);
  attachment.begin = begin;
  attachment.size = size;
  attachment.attachedLock = attached;
}

void HostDetachSharedSection() {
  if (attachment.begin == nullptr) return;
  AttachLock lock;
  // Private pages with the initial values again, as a fresh load would have them.
  if (::mmap(attachment.begin, attachment.size, PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
    Fail("shared section");
  }
  std::memcpy(attachment.begin, attachment.initial, attachment.size);
  ::close(attachment.attachedLock);
  attachment.attachedLock = -1;
  attachment.begin = nullptr;
}

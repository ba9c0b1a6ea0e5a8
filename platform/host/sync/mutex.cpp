// Named mutexes, shared by every process under one system root.
//
// A mutex is a robust, recursive, process-shared pthread mutex in a small file under the root's
// objects/ directory, mapped shared into each process that creates or opens it. A file is
// initialised completely under a private name and then linked to its final name, so a process
// that finds the name finds a working mutex; two processes creating at once get the same one.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "host/process/handles.h"
#include "host/system/security_descriptor.h"
#include "host/system/system_root.h"
#include "host/time/clock.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace {

// ThreadSanitizer sees pthread_mutex_lock and unlock but not pthread_mutex_clocklock: it is
// told of a timed wait's acquisition, so that the unlock after it is no surprise to it.
void BeforeTimedLock([[maybe_unused]] pthread_mutex_t* mutex) {
#if defined(__SANITIZE_THREAD__)
  __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
#endif
}
void AfterTimedLock([[maybe_unused]] pthread_mutex_t* mutex, [[maybe_unused]] bool acquired) {
#if defined(__SANITIZE_THREAD__)
  __tsan_mutex_post_lock(
      mutex,
      acquired ? __tsan_mutex_try_lock : __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed, 0);
#endif
}

struct MutexFile {
  pthread_mutex_t mutex;
  DWORD everyoneAccess;  // rights of accounts other than the creator's
};

// One mapping per file and process, kept for the process's life: the kernel finds a dead
// owner's mutexes through addresses in its robust list, which must stay mapped.
std::mutex& MappingLock() {
  static std::mutex lock;
  return lock;
}

std::map<std::pair<dev_t, ino_t>, MutexFile*>& Mappings() {
  static std::map<std::pair<dev_t, ino_t>, MutexFile*> mappings;
  return mappings;
}

MutexFile* MapMutexFile(int fd) {
  struct stat info = {};
  if (::fstat(fd, &info) != 0 || info.st_size < static_cast<off_t>(sizeof(MutexFile))) {
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(MappingLock());
  const auto key = std::make_pair(info.st_dev, info.st_ino);
  const auto found = Mappings().find(key);
  if (found != Mappings().end()) return found->second;
  void* mapped = ::mmap(nullptr, sizeof(MutexFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) return nullptr;
  auto* file = static_cast<MutexFile*>(mapped);
  Mappings()[key] = file;
  return file;
}

class MutexObject : public host::Object {
 public:
  MutexObject(MutexFile* file, DWORD access)
      : host::Object(host::ObjectKind::Mutex), file_(file), access_(access) {}

  DWORD Wait(DWORD milliseconds) override {
    if ((access_ & SYNCHRONIZE) == 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return WAIT_FAILED;
    }
    int result = 0;
    if (host::VirtualClockOn() && milliseconds != INFINITE && milliseconds != 0) {
      // In virtual time the wait's time passes at once: the mutex is free now, or by then.
      result = ::pthread_mutex_trylock(&file_->mutex);
      if (result == EBUSY) {
        host::AdvanceVirtualClock(static_cast<std::int64_t>(milliseconds) * 1000);
        result = ::pthread_mutex_trylock(&file_->mutex);
      }
    } else if (milliseconds == INFINITE) {
      result = ::pthread_mutex_lock(&file_->mutex);
    } else if (milliseconds == 0) {
      result = ::pthread_mutex_trylock(&file_->mutex);
    } else {
      timespec deadline = {};
      ::clock_gettime(CLOCK_MONOTONIC, &deadline);
      deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
      deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000;
      if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
      }
      BeforeTimedLock(&file_->mutex);
      result = ::pthread_mutex_clocklock(&file_->mutex, CLOCK_MONOTONIC, &deadline);
      AfterTimedLock(&file_->mutex, result == 0 || result == EOWNERDEAD);
    }
    switch (result) {
      case 0:
        return WAIT_OBJECT_0;
      case EOWNERDEAD:
        // The owner died holding it: this thread owns it now, and it is usable again.
        ::pthread_mutex_consistent(&file_->mutex);
        return WAIT_ABANDONED;
      case EBUSY:
      case ETIMEDOUT:
        return WAIT_TIMEOUT;
      default:
        SetLastError(ERROR_GEN_FAILURE);
        return WAIT_FAILED;
    }
  }

  BOOL Release() {
    if ((access_ & MUTEX_MODIFY_STATE) == 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    if (::pthread_mutex_unlock(&file_->mutex) != 0) {
      SetLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    return TRUE;
  }

 private:
  MutexFile* file_;
  DWORD access_;
};

// Win32 names may hold any character but the backslash of a namespace prefix; the file name
// keeps letters, digits and "_-" and escapes the rest.
bool FileNameFor(const char* name, std::string* fileName) {
  static const char kHex[] = "0123456789ABCDEF";
  fileName->clear();
  for (const char* c = name; *c != '\0'; ++c) {
    const unsigned char byte = static_cast<unsigned char>(*c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                       (byte >= '0' && byte <= '9') || byte == '_' || byte == '-';
    if (plain) {
      *fileName += static_cast<char>(byte);
    } else {
      *fileName += '%';
      *fileName += kHex[byte >> 4];
      *fileName += kHex[byte & 0x0F];
    }
  }
  return !fileName->empty() && fileName->size() <= 200;
}

// The objects directory is reachable by every account, as the object namespace is; the sticky
// bit keeps one account from removing another's objects.
std::string ObjectsDirectory() {
  const std::string directory = host::RootPath("objects");
  if (::mkdir(directory.c_str(), 0700) == 0) ::chmod(directory.c_str(), 01777);
  return directory;
}

DWORD RequestAllowed(int fd, const MutexFile* file, DWORD desiredAccess) {
  struct stat info = {};
  if (::fstat(fd, &info) != 0) return ERROR_GEN_FAILURE;
  const uid_t me = ::geteuid();
  // The creator's account and the superuser (system, administrators) have every right.
  if (me == 0 || me == info.st_uid) return ERROR_SUCCESS;
  const DWORD wanted = host::MapMutexRights(desiredAccess);
  return (wanted & ~file->everyoneAccess) == 0 ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

HANDLE HandleFor(int fd, MutexFile* file, DWORD access) {
  HANDLE handle = host::RegisterHandle(fd, std::make_shared<MutexObject>(file, access));
  if (handle == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return handle;
}

// Opens an existing named mutex; ERROR_FILE_NOT_FOUND when there is none.
HANDLE OpenExisting(const std::string& path, DWORD desiredAccess) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
    return nullptr;
  }
  MutexFile* file = MapMutexFile(fd);
  if (file == nullptr) {
    ::close(fd);
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const DWORD allowed = RequestAllowed(fd, file, desiredAccess);
  if (allowed != ERROR_SUCCESS) {
    ::close(fd);
    SetLastError(allowed);
    return nullptr;
  }
  return HandleFor(fd, file, host::MapMutexRights(desiredAccess));
}

bool InitialiseMutex(MutexFile* file, DWORD everyoneAccess) {
  pthread_mutexattr_t attributes;
  if (::pthread_mutexattr_init(&attributes) != 0) return false;
  const bool set = ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
                   ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
                   ::pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0;
  const bool made = set && ::pthread_mutex_init(&file->mutex, &attributes) == 0;
  ::pthread_mutexattr_destroy(&attributes);
  file->everyoneAccess = everyoneAccess;
  return made;
}

// Makes a new mutex file under a private name and links it to path. Returns the descriptor, or
// -1 with *exists set when another process linked its own first.
int CreateNew(const std::string& directory, const std::string& path, DWORD everyoneAccess,
              bool* exists) {
  static std::atomic<unsigned> sequence{0};
  const std::string privateName = directory + "/.new-" + std::to_string(::getpid()) + "-" +
                                  std::to_string(sequence.fetch_add(1));
  const mode_t mode = everyoneAccess != 0 ? 0666 : 0600;
  const int fd =
      ::open(privateName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  ::fchmod(fd, mode);  // past the umask
  void* mapped = MAP_FAILED;
  bool ready = ::ftruncate(fd, sizeof(MutexFile)) == 0;
  if (ready) {
    mapped = ::mmap(nullptr, sizeof(MutexFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ready =
        mapped != MAP_FAILED && InitialiseMutex(static_cast<MutexFile*>(mapped), everyoneAccess);
  }
  // Not yet in any robust list, so this mapping may go; MapMutexFile keeps the lasting one.
  if (mapped != MAP_FAILED) ::munmap(mapped, sizeof(MutexFile));
  const bool linked = ready && ::link(privateName.c_str(), path.c_str()) == 0;
  *exists = ready && !linked && errno == EEXIST;
  ::unlink(privateName.c_str());
  if (!linked) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name) {
  const DWORD everyoneAccess = host::EveryoneAccess(attributes);
  if (name == nullptr) {
    // An unnamed mutex belongs to its process alone.
    const int fd = ::memfd_create("vestral-mutex", MFD_CLOEXEC);
    MutexFile* file = nullptr;
    if (fd >= 0 && ::ftruncate(fd, sizeof(MutexFile)) == 0) file = MapMutexFile(fd);
    if (file == nullptr || !InitialiseMutex(file, 0)) {
      if (fd >= 0) ::close(fd);
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    HANDLE handle = HandleFor(fd, file, MUTEX_ALL_ACCESS);
    if (handle != nullptr && initialOwner) ::pthread_mutex_lock(&file->mutex);
    if (handle != nullptr) SetLastError(ERROR_SUCCESS);
    return handle;
  }
  std::string fileName;
  if (!FileNameFor(name, &fileName)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string directory = ObjectsDirectory();
  const std::string path = directory + "/" + fileName;
  for (int attempt = 0; attempt < 3; ++attempt) {
    HANDLE existing = OpenExisting(path, MUTEX_ALL_ACCESS);
    if (existing != nullptr) {
      // As on Windows, the initial ownership asked for is ignored for an existing mutex.
      SetLastError(ERROR_ALREADY_EXISTS);
      return existing;
    }
    if (GetLastError() != ERROR_FILE_NOT_FOUND) return nullptr;
    bool exists = false;
    const int fd = CreateNew(directory, path, everyoneAccess, &exists);
    if (fd >= 0) {
      MutexFile* file = MapMutexFile(fd);
      if (file == nullptr) {
        ::close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
      }
      HANDLE handle = HandleFor(fd, file, MUTEX_ALL_ACCESS);
      if (handle == nullptr) return nullptr;
      if (initialOwner) ::pthread_mutex_lock(&file->mutex);
      SetLastError(ERROR_SUCCESS);
      return handle;
    }
    if (!exists) break;
  }
  SetLastError(ERROR_ACCESS_DENIED);
  return nullptr;
}

HANDLE OpenMutexA(DWORD desiredAccess, BOOL /*inheritHandle*/, LPCSTR name) {
  std::string fileName;
  if (name == nullptr || !FileNameFor(name, &fileName)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return OpenExisting(host::RootPath("objects/" + fileName), desiredAccess);
}

BOOL ReleaseMutex(HANDLE mutex) {
  std::shared_ptr<MutexObject> object =
      host::FindHandleOf<MutexObject>(mutex, host::ObjectKind::Mutex);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return object->Release();
}

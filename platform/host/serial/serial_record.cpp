// The shared record of an open serial device: one file under the system root per open device,
// mapped by every process that holds a handle of it, so that the device's settings, time-outs
// and input queue are one for all of them, as the device keeps them on Windows.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "host/serial/serial_device.h"
#include "host/system/system_root.h"

namespace host {
namespace {

constexpr std::uint32_t kRecordMagic = 0x56534552;  // "VSER"

bool KeyOf(int fd, SerialDeviceKey& key) {
  struct stat info = {};
  if (::fstat(fd, &info) != 0) return false;
  key.device = static_cast<std::uint64_t>(info.st_dev);
  key.inode = static_cast<std::uint64_t>(info.st_ino);
  return true;
}

std::string RecordPath(const SerialDeviceKey& key) {
  char name[64];
  std::snprintf(name, sizeof name, "serial/%llx-%llx", static_cast<unsigned long long>(key.device),
                static_cast<unsigned long long>(key.inode));
  return RootPath(name);
}

SerialDeviceRecord* MapRecord(int file) {
  void* mapped =
      ::mmap(nullptr, sizeof(SerialDeviceRecord), PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
  return mapped == MAP_FAILED ? nullptr : static_cast<SerialDeviceRecord*>(mapped);
}

void InitialiseLock(pthread_mutex_t* lock) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(lock, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

std::shared_ptr<SerialObject> MakeObject(int fd, const SerialDeviceKey& key,
                                         SerialDeviceRecord* record, int recordFile,
                                         const std::string& recordPath) {
  std::unique_ptr<SerialDriver> driver;
  switch (record->driver) {
    case SerialDriverKind::Simulated:
      driver = MakeSimulatedDriver(fd, record);
      break;
    case SerialDriverKind::Network:
      driver = MakeNetworkDriver(fd, record);
      break;
    default:
      driver = MakeTtyDriver(fd, record);
      break;
  }
  return std::make_shared<SerialObject>(fd, key, record, recordFile, recordPath, std::move(driver));
}

// Serialises attaching to a record with removing it, between processes.
class RecordsLock {
 public:
  explicit RecordsLock(const std::string& recordPath)
      : fd_(::open((recordPath.substr(0, recordPath.rfind('/')) + "/.lock").c_str(),
                   O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~RecordsLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  RecordsLock(const RecordsLock&) = delete;
  RecordsLock& operator=(const RecordsLock&) = delete;

 private:
  int fd_;
};

bool SameFile(int fd, const std::string& path) {
  struct stat open = {};
  struct stat named = {};
  return ::fstat(fd, &open) == 0 && ::stat(path.c_str(), &named) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// A process that ends without closing its handles (killed, say) leaves the record of a device
// it was the last to hold, and a record it was still making: nobody holds either locked any
// more. Every open of a device removes them, under the records' lock.
void RemoveAbandonedRecords() {
  const std::string directory = RootPath("serial");
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == ".lock") continue;
    const std::size_t made = name.find(".new.");
    if (made != std::string::npos) {
      // Still being made by a live process, which locks it only once it has sized it.
      const long pid = std::strtol(name.c_str() + made + 5, nullptr, 10);
      if (pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) continue;
    }
    const std::string path = directory + "/" + name;
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (file < 0) continue;
    if (::flock(file, LOCK_EX | LOCK_NB) == 0 && SameFile(file, path)) ::unlink(path.c_str());
    ::close(file);
  }
  ::closedir(listing);
}

}  // namespace

SerialRecordLock::SerialRecordLock(SerialDeviceRecord* record) : record_(record) {
  if (pthread_mutex_lock(&record_->lock) == EOWNERDEAD) pthread_mutex_consistent(&record_->lock);
}

SerialRecordLock::~SerialRecordLock() { pthread_mutex_unlock(&record_->lock); }

SerialObject::SerialObject(int fd, SerialDeviceKey key, SerialDeviceRecord* record, int recordFile,
                           std::string recordPath, std::unique_ptr<SerialDriver> driver)
    : Object(ObjectKind::Serial),
      fd_(fd),
      key_(key),
      record_(record),
      recordFile_(recordFile),
      recordPath_(std::move(recordPath)),
      driver_(std::move(driver)) {}

SerialObject::SerialObject(int fd, SerialDeviceKey key, std::shared_ptr<void> owner,
                           SerialDeviceRecord* record, std::unique_ptr<SerialDriver> driver)
    : Object(ObjectKind::Serial),
      fd_(fd),
      key_(key),
      record_(record),
      recordFile_(-1),
      owner_(std::move(owner)),
      driver_(std::move(driver)) {}

SerialObject::~SerialObject() {
  // A device of this process: its record goes with the owner's last holder.
  if (recordFile_ < 0) return;
  {
    RecordsLock lock(recordPath_);
    // Nobody else holds the record: this was the device's last handle anywhere. A record that
    // a later open has put in its place is not this one's to remove.
    if (::flock(recordFile_, LOCK_EX | LOCK_NB) == 0 && SameFile(recordFile_, recordPath_)) {
      ::unlink(recordPath_.c_str());
    }
  }
  ::close(recordFile_);
  ::munmap(record_, sizeof(SerialDeviceRecord));
}

void SerialObject::OnClose() { AbortTransfersOf(this); }

std::shared_ptr<SerialObject> CreateSerialDevice(int fd, SerialDriverKind kind) {
  SerialDeviceKey key;
  if (!KeyOf(fd, key)) {
    SetLastError(ERROR_GEN_FAILURE);
    return nullptr;
  }
  ::mkdir(RootPath("serial").c_str(), 0700);
  const std::string path = RecordPath(key);
  {
    RecordsLock lock(path);
    RemoveAbandonedRecords();
  }
  // Filled under a temporary name and renamed into place, so that a process attaching a
  // duplicate never sees half a record.
  const std::string temporary = path + ".new." + std::to_string(::getpid());
  const int file = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  SerialDeviceRecord* record = nullptr;
  if (::ftruncate(file, sizeof(SerialDeviceRecord)) == 0 && ::flock(file, LOCK_SH) == 0) {
    record = MapRecord(file);
  }
  if (record == nullptr) {
    ::close(file);
    ::unlink(temporary.c_str());
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  record->magic = kRecordMagic;
  record->driver = kind;
  InitialiseLock(&record->lock);
  std::shared_ptr<SerialObject> object = MakeObject(fd, key, record, file, path);
  bool started = false;
  {
    SerialRecordLock lock(record);
    started = object->driver().Start();
  }
  bool placed = false;
  if (started) {
    RecordsLock lock(path);
    placed = ::rename(temporary.c_str(), path.c_str()) == 0;
  }
  if (!placed) {
    const DWORD error = started ? ERROR_ACCESS_DENIED : GetLastError();
    ::unlink(temporary.c_str());
    object.reset();
    SetLastError(error);
    return nullptr;
  }
  return object;
}

std::shared_ptr<SerialObject> AttachSerialDevice(int fd) {
  SerialDeviceKey key;
  if (!KeyOf(fd, key)) return nullptr;
  const std::string path = RecordPath(key);
  int file = -1;
  {
    RecordsLock lock(path);
    file = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (file < 0) return nullptr;
    ::flock(file, LOCK_SH);
  }
  struct stat info = {};
  SerialDeviceRecord* record = nullptr;
  if (::fstat(file, &info) == 0 &&
      static_cast<std::size_t>(info.st_size) == sizeof(SerialDeviceRecord)) {
    record = MapRecord(file);
  }
  if (record == nullptr || record->magic != kRecordMagic) {
    if (record != nullptr) ::munmap(record, sizeof(SerialDeviceRecord));
    ::close(file);
    return nullptr;
  }
  return MakeObject(fd, key, record, file, path);
}

}  // namespace host

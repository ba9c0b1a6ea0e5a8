// The shared record of an open serial device: one file under the system root per open device,
// mapped by every process that holds a handle of it, so that the device's settings, time-outs
// and input queue are one for all of them, as the device keeps them on Windows.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "host/serial_device.h"
#include "host/system_root.h"

namespace host {
namespace {

constexpr std::uint32_t kRecordMagic = 0x56534552;  // "VSER"

// Device and inode number name the open file itself, so a duplicated or inherited descriptor gives
// the same key in whichever process holds it.
bool KeyOf(int fd, SerialDeviceKey& key) {
  struct stat info = {};
  if (::fstat(fd, &info) != 0) return false;
  key.device = static_cast<std::uint64_t>(info.st_dev);
  key.inode = static_cast<std::uint64_t>(info.st_ino);
  return true;
}

// Both numbers go out in hex: device 0x1a with inode 0x2f gives "serial/1a-2f". At 16 digits each
// the name takes 41 bytes with its terminator, so the buffer cannot cut it short.
std::string RecordPath(const SerialDeviceKey& key) {
  char name[64];
  std::snprintf(name, sizeof name, "serial/%llx-%llx", static_cast<unsigned long long>(key.device),
                static_cast<unsigned long long>(key.inode));
  return RootPath(name);
}

// The mapping outlives the descriptor, which is why both callers close the file straight after
// this.
SerialDeviceRecord* MapRecord(int file) {
  void* mapped = ::mmap(nullptr, sizeof(SerialDeviceRecord), PROT_READ | PROT_WRITE, MAP_SHARED,
                        file, 0);
  return mapped == MAP_FAILED ? nullptr : static_cast<SerialDeviceRecord*>(mapped);
}

// Robust, so that a process dying with the lock held does not block the others for ever: the next
// to lock gets EOWNERDEAD.
void InitialiseLock(pthread_mutex_t* lock) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(lock, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

// The record, not the caller, says which driver to make, so an attaching process gets the
// creator's kind. The object takes over the mapping, and callers must not unmap it afterwards.
std::shared_ptr<SerialObject> MakeObject(int fd, const SerialDeviceKey& key,
                                         SerialDeviceRecord* record) {
  std::unique_ptr<SerialDriver> driver = record->driver == SerialDriverKind::Simulated
                                             ? MakeSimulatedDriver(fd, record)
                                             : MakeTtyDriver(fd, record);
  return std::make_shared<SerialObject>(fd, key, record, std::move(driver));
}

}  // namespace

SerialRecordLock::SerialRecordLock(SerialDeviceRecord* record) : record_(record) {
  // EOWNERDEAD still hands over the lock. Unless it is marked consistent before the unlock, every
  // later attempt to lock it fails.
  if (pthread_mutex_lock(&record_->lock) == EOWNERDEAD) pthread_mutex_consistent(&record_->lock);
}

SerialRecordLock::~SerialRecordLock() { pthread_mutex_unlock(&record_->lock); }

SerialObject::SerialObject(int fd, SerialDeviceKey key, SerialDeviceRecord* record,
                           std::unique_ptr<SerialDriver> driver)
    : Object(ObjectKind::Serial),
      fd_(fd),
      key_(key),
      record_(record),
      driver_(std::move(driver)) {}

// Only this process's mapping goes; the file stays. The driver is destroyed after this body, so
// its destructor must not touch the record.
SerialObject::~SerialObject() { ::munmap(record_, sizeof(SerialDeviceRecord)); }

void SerialObject::OnClose() { AbortTransfersOf(this); }

std::shared_ptr<SerialObject> CreateSerialDevice(int fd, SerialDriverKind kind) {
  SerialDeviceKey key;
  if (!KeyOf(fd, key)) {
    SetLastError(ERROR_GEN_FAILURE);
    return nullptr;
  }
  ::mkdir(RootPath("serial").c_str(), 0700);
  const std::string path = RecordPath(key);
  // Filled under a temporary name and renamed into place, so that a process attaching a
  // duplicate never sees half a record.
  const std::string temporary = path + ".new." + std::to_string(::getpid());
  const int file = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  SerialDeviceRecord* record = nullptr;
  // Growing the empty file fills it with zeros, the starting value of every field not set below.
  // Touching a mapped page beyond the file's end would raise SIGBUS.
  if (::ftruncate(file, sizeof(SerialDeviceRecord)) == 0) record = MapRecord(file);
  ::close(file);
  if (record == nullptr) {
    ::unlink(temporary.c_str());
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  record->magic = kRecordMagic;
  // Set before MakeObject, which picks the driver by it.
  record->driver = kind;
  InitialiseLock(&record->lock);
  std::shared_ptr<SerialObject> object = MakeObject(fd, key, record);
  bool started = false;
  {
    SerialRecordLock lock(record);
    started = object->driver().Start();
  }
  // Renamed only once the driver has started, so an attaching process finds the settings in place.
  // An older record of the same key is replaced.
  if (!started || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const DWORD error = started ? ERROR_ACCESS_DENIED : GetLastError();
    ::unlink(temporary.c_str());
    SetLastError(error);
    // The object unmaps the record as it goes.
    return nullptr;
  }
  return object;
}

std::shared_ptr<SerialObject> AttachSerialDevice(int fd) {
  SerialDeviceKey key;
  if (!KeyOf(fd, key)) return nullptr;
  const int file = ::open(RecordPath(key).c_str(), O_RDWR | O_CLOEXEC);
  if (file < 0) return nullptr;
  struct stat info = {};
  SerialDeviceRecord* record = nullptr;
  // A file of another size does not hold this record layout and is not mapped.
  if (::fstat(file, &info) == 0 && static_cast<std::size_t>(info.st_size) == sizeof(SerialDeviceRecord)) {
    record = MapRecord(file);
  }
  ::close(file);
  if (record == nullptr) return nullptr;
  if (record->magic != kRecordMagic) {
    ::munmap(record, sizeof(SerialDeviceRecord));
    return nullptr;
  }
  // Start is not called again: it would reset a line already in use.
  return MakeObject(fd, key, record);
}

}  // namespace host

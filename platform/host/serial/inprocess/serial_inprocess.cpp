// The driver of a serial device of this process (serial_inprocess.h): the record is in memory,
// the device is called directly, and the descriptor that gives the handle its value is never
// read or polled.
#include "host/serial/inprocess/serial_inprocess.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "host/serial/serial_device.h"

namespace host {
namespace {

constexpr std::size_t kWriteLimit = 1024;
// The key of an open device of this process: no file has this device number.
constexpr std::uint64_t kInProcessKeyDevice = ~0ull;

// Never destroyed: the library's unload may open and close ports after static destructors.
std::mutex& PlugLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::map<long, InProcessSerialDevice*>& Plugged() {
  static auto* plugged = new std::map<long, InProcessSerialDevice*>;
  return *plugged;
}
// Whether anything is plugged in at all, so that an ordinary open costs one load.
std::atomic<bool> anyPlugged{false};

// Records of closed devices, kept for the next open: a record is large, and fresh memory for
// each open would cost more than the open itself.
constexpr std::size_t kSpareRecords = 4;

std::mutex& SpareLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::vector<std::unique_ptr<SerialDeviceRecord>>& Spares() {
  static auto* spares = new std::vector<std::unique_ptr<SerialDeviceRecord>>;
  return *spares;
}

std::unique_ptr<SerialDeviceRecord> FreshRecord() {
  std::unique_ptr<SerialDeviceRecord> record;
  {
    std::lock_guard<std::mutex> guard(SpareLock());
    if (!Spares().empty()) {
      record = std::move(Spares().back());
      Spares().pop_back();
    }
  }
  if (!record) record = std::make_unique<SerialDeviceRecord>();
  std::memset(static_cast<void*>(record.get()), 0, sizeof(SerialDeviceRecord));
  ::pthread_mutex_init(&record->lock, nullptr);
  return record;
}

void GiveBack(std::unique_ptr<SerialDeviceRecord> record) {
  ::pthread_mutex_destroy(&record->lock);
  std::lock_guard<std::mutex> guard(SpareLock());
  if (Spares().size() < kSpareRecords) Spares().push_back(std::move(record));
}

// What every handle of one open of the device shares; the last of them closes the port.
struct Opening {
  explicit Opening(InProcessSerialDevice* plugged) : device(plugged), record(FreshRecord()) {}
  ~Opening() {
    if (device != nullptr) device->Close();
    GiveBack(std::move(record));
  }
  Opening(const Opening&) = delete;
  Opening& operator=(const Opening&) = delete;

  InProcessSerialDevice* device;
  std::unique_ptr<SerialDeviceRecord> record;
};

class InProcessDriver : public StreamDriver {
 public:
  InProcessDriver(int fd, Opening& opening)
      : StreamDriver(fd, opening.record.get()), device_(opening.device) {}

  bool Start() override {
    if (!device_->Open()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    record_->dcb = OpenedLine(9600);
    SendLine(record_->dcb);
    device_->Dtr(true);
    device_->Rts(true);
    return true;
  }

  bool ApplyLine(const DCB& next) override {
    const DCB& now = record_->dcb;
    if (next.BaudRate != now.BaudRate || next.ByteSize != now.ByteSize ||
        next.Parity != now.Parity || next.StopBits != now.StopBits) {
      SendLine(next);
    }
    if (DtrAsserted(next) != DtrAsserted(now)) device_->Dtr(DtrAsserted(next));
    if (RtsAsserted(next) != RtsAsserted(now)) device_->Rts(RtsAsserted(next));
    return true;
  }

  bool SetBreak(bool on) override {
    device_->Break(on);
    return true;
  }

  bool Pump() override {
    std::uint8_t bytes[1024];
    bool moved = false;
    while (record_->inCount < kSerialInputCapacity) {
      const std::size_t room =
          std::min<std::size_t>(sizeof bytes, kSerialInputCapacity - record_->inCount);
      const std::size_t got = device_->Read(bytes, room);
      if (got == 0) break;
      QueueInput(bytes, got);
      moved = true;
    }
    return moved;
  }

  void ClearOutput() override {}
  std::uint8_t ModemLines() override { return device_->ModemLines(); }

  long Transmit(const BYTE* data, std::size_t size) override {
    if (size == 0) return 0;
    const std::size_t part = std::min(size, kWriteLimit);
    device_->Write(data, part);
    return static_cast<long>(part);
  }

  // Nothing to poll: waits look, or in virtual time wait for the next byte's time.
  bool CanPollInput() override { return false; }
  bool CanPollOutput() override { return false; }
  std::int64_t MicrosUntilInput() override {
    if (record_->inCount < kSerialInputCapacity) Pump();
    if (record_->inCount > 0) return 0;
    const std::int64_t next = device_->MicrosUntilNextByte();
    return next < 0 ? kNoInputComing : next;
  }

 private:
  bool Parse() override { return false; }

  void SendLine(const DCB& dcb) {
    device_->Line(dcb.BaudRate, dcb.ByteSize, dcb.Parity, dcb.StopBits);
  }

  InProcessSerialDevice* device_;
};

InProcessSerialDevice* PluggedAt(long port) {
  if (!anyPlugged.load(std::memory_order_relaxed)) return nullptr;
  std::lock_guard<std::mutex> guard(PlugLock());
  const auto found = Plugged().find(port);
  return found == Plugged().end() ? nullptr : found->second;
}

}  // namespace

void PlugInProcessSerialDevice(long port, InProcessSerialDevice* device) {
  std::lock_guard<std::mutex> guard(PlugLock());
  if (device != nullptr) {
    Plugged()[port] = device;
  } else {
    Plugged().erase(port);
  }
  anyPlugged.store(!Plugged().empty());
}

std::int64_t MicrosUntilNextInProcessByte() {
  if (!anyPlugged.load(std::memory_order_relaxed)) return -1;
  std::lock_guard<std::mutex> guard(PlugLock());
  std::int64_t soonest = -1;
  for (const auto& [port, device] : Plugged()) {
    const std::int64_t next = device->MicrosUntilNextByte();
    // A byte due already is there to be read, whenever it is: only one still to come counts.
    if (next > 0 && (soonest < 0 || next < soonest)) soonest = next;
  }
  return soonest;
}

bool OpenInProcessPort(long port, HANDLE& handle) {
  InProcessSerialDevice* device = PluggedAt(port);
  if (device == nullptr) return false;
  handle = INVALID_HANDLE_VALUE;
  static std::atomic<std::uint64_t> openings{0};
  const int fd = ReserveDescriptor();
  if (fd < 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return true;
  }
  auto opening = std::make_shared<Opening>(device);
  auto driver = std::make_unique<InProcessDriver>(fd, *opening);
  bool started = false;
  {
    SerialRecordLock lock(opening->record.get());
    started = driver->Start();
  }
  if (!started) {
    // The device did not open: the port is not closed by this open's end.
    opening->device = nullptr;
    const DWORD error = GetLastError();
    ::close(fd);
    SetLastError(error);
    return true;
  }
  const SerialDeviceKey key = {kInProcessKeyDevice, ++openings};
  SerialDeviceRecord* record = opening->record.get();
  handle = RegisterHandle(fd, std::make_shared<SerialObject>(fd, key, std::move(opening), record,
                                                             std::move(driver)));
  if (handle == nullptr) {
    handle = INVALID_HANDLE_VALUE;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return true;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

std::shared_ptr<SerialObject> DuplicateSerialDevice(int fd, const SerialObject& source) {
  if (!source.owner()) return AttachSerialDevice(fd);
  const std::shared_ptr<Opening> opening = std::static_pointer_cast<Opening>(source.owner());
  return std::make_shared<SerialObject>(fd, source.key(), opening, opening->record.get(),
                                        std::make_unique<InProcessDriver>(fd, *opening));
}

}  // namespace host

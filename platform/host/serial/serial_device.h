// The host layer's serial devices: the state Windows keeps in a serial device, shared by every
// process that holds a handle of the same open device, and the drivers behind it (a tty, a
// simulated device on a Unix socket speaking the protocol of sim_device_protocol.h, a network
// serial port reached over TCP, telnet_com_port.h, or a device in this process,
// serial_inprocess.h).
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/process/handles.h"
#include "host/win32_host.h"

namespace host {

enum class SerialDriverKind : std::uint32_t { Tty = 1, Simulated = 2, Network = 3, InProcess = 4 };

// What SerialDriver::MicrosUntilInput says of a device that has nothing on its way.
constexpr std::int64_t kNoInputComing = INT64_MAX;

// The identity of an open device: st_dev and st_ino of its descriptor.
struct SerialDeviceKey {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const SerialDeviceKey&) const = default;
};

// Bytes of the simulated device's input queue (received, not yet read).
constexpr std::size_t kSerialInputCapacity = 65536;
// Bytes read from the socket and not yet parsed into frames.
constexpr std::size_t kSerialRawCapacity = 4096;
// Bytes of the Telnet stream committed to a network serial port's server and not yet sent.
constexpr std::size_t kNetworkOwedCapacity = 8192;
// Bytes of one subnegotiation from the server that are kept (the COM port's are short).
constexpr std::size_t kNetworkSubnegotiationLimit = 16;

// A network serial port's side of the Telnet stream (network/telnet_link.h). Every holder of the
// device shares the one connection, so where the parser stands, what has been agreed and the
// bytes owed to the server are the device's, not a process's.
struct NetworkLinkState {
  std::uint8_t parse;      // the parser's state in the server's stream
  std::uint8_t verb;       // the WILL, WONT, DO or DONT being read
  std::uint8_t lastWasCr;  // the last data byte was a CR (outside binary mode a NUL follows)
  std::uint8_t subCount;   // bytes of the current subnegotiation kept in `sub`
  std::uint8_t sub[kNetworkSubnegotiationLimit];
  std::uint8_t ours[3];             // per option we agree on: whether we do it (no, yes, asked)
  std::uint8_t theirs[3];           // and whether the server does
  std::uint32_t suspended;          // the server has asked us to stop sending for now
  std::uint32_t purgesOutstanding;  // purges of the receive side the server has not answered
  std::uint32_t purgeUnanswered;    // this server does not answer purges: do not wait for it
  std::uint32_t owedCount;
  std::uint8_t owed[kNetworkOwedCapacity];
};

// One per open device, in a file under the system root (serial/<dev>-<ino> of the open file),
// mapped by every process that holds a handle of it, removed by the last of them. Every field is read and written under
// `lock`, a process-shared robust mutex.
struct SerialDeviceRecord {
  std::uint32_t magic;
  SerialDriverKind driver;
  pthread_mutex_t lock;
  DCB dcb;
  COMMTIMEOUTS timeouts;
  DWORD eventMask;
  DWORD inQueueSize;
  DWORD outQueueSize;
  DWORD errors;
  std::uint32_t breakOn;
  std::uint32_t modemLines;     // sim_device::kModem* bits, as the simulated device last said
  std::uint32_t modemKnown;     // the simulated device has said them at least once
  std::uint32_t readAborts;     // bumped by PurgeComm(PURGE_RXABORT): pending reads end
  std::uint32_t writeAborts;    // bumped by PurgeComm(PURGE_TXABORT): pending writes end
  std::uint32_t peerClosed;     // the simulated device or the network server closed its end

  // The simulated device's receive side: raw socket bytes, the frame being parsed, and the
  // input queue that data frames fill.
  std::uint32_t rawCount;
  std::uint8_t raw[kSerialRawCapacity];
  std::uint32_t headerCount;
  std::uint8_t header[3];
  std::uint8_t frameType;
  std::uint32_t frameLeft;      // payload bytes of the current frame still to come
  std::uint32_t payloadCount;   // payload bytes of a control frame kept so far
  std::uint8_t payload[8];
  std::uint32_t inHead;
  std::uint32_t inCount;
  std::uint8_t in[kSerialInputCapacity];

  NetworkLinkState network;
};

// The modem lines a DCB asks for: DTR unless disabled; RTS when enabled or handshaking (the
// handshake raises it while there is room for input, which the host always has).
inline bool DtrAsserted(const DCB& dcb) { return dcb.fDtrControl != DTR_CONTROL_DISABLE; }
inline bool RtsAsserted(const DCB& dcb) {
  return dcb.fRtsControl == RTS_CONTROL_ENABLE || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE;
}

// The device state a fresh open starts from: the given rate, 8 data bits, no parity, one stop
// bit, DTR and RTS raised, no flow control.
inline DCB OpenedLine(DWORD baud) {
  DCB dcb = {};
  dcb.DCBlength = sizeof(DCB);
  dcb.BaudRate = baud;
  dcb.fBinary = 1;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.ByteSize = 8;
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  return dcb;
}

// What differs between a tty, a simulated device and a network serial port. Every call is made
// with the record locked.
class SerialDriver {
 public:
  SerialDriver(int fd, SerialDeviceRecord* record) : fd_(fd), record_(record) {}
  virtual ~SerialDriver() = default;
  SerialDriver(const SerialDriver&) = delete;
  SerialDriver& operator=(const SerialDriver&) = delete;

  // A fresh open: fills the record's DCB and puts the line into that state (DTR and RTS on).
  virtual bool Start() = 0;
  // Puts the line into `next` (the record still holds the state before). Sets the last error.
  virtual bool ApplyLine(const DCB& next) = 0;
  virtual bool SetBreak(bool on) = 0;
  // Moves whatever the device has sent into the record; true when anything moved.
  virtual bool Pump() { return false; }
  virtual std::size_t InputWaiting() = 0;
  virtual std::size_t TakeInput(BYTE* into, std::size_t most) = 0;
  // Whether TakeInput takes only what Pump has moved into the record, without a system call.
  virtual bool TakesFromRecord() { return false; }
  virtual void ClearInput() = 0;
  virtual void ClearOutput() = 0;
  // sim_device::kModem* bits.
  virtual std::uint8_t ModemLines() = 0;
  // Transmits what can go now: the count taken (0 when the device cannot take more yet), or -1
  // when the device has failed.
  virtual long Transmit(const BYTE* data, std::size_t size) = 0;
  // Whether poll() on the descriptor tells of new input (not so after the peer has gone).
  virtual bool CanPollInput() { return true; }
  // Whether poll() on the descriptor tells when Transmit can take more (not so while the
  // device holds back for a reason of its own).
  virtual bool CanPollOutput() { return true; }
  // The device is out of reach for good (a network port's connection has gone): transfers
  // fail at once instead of waiting for their time-outs.
  virtual bool Failed() { return false; }
  // For waits in virtual time: microseconds until the device's next byte falls due,
  // kNoInputComing when it has none on its way, -1 when it cannot tell (it is looked at then).
  virtual std::int64_t MicrosUntilInput() { return -1; }

 protected:
  int fd_;
  SerialDeviceRecord* record_;
};

// What the simulated-device and network drivers share (serial_stream.cpp): a socket read and
// parsed only under the record's lock and only into the record, so that processes sharing the
// device never split what the device says and never take bytes another process's read asked
// for; the input queue is the record's.
class StreamDriver : public SerialDriver {
 public:
  using SerialDriver::SerialDriver;

  // Reads and parses while anything moves.
  bool Pump() override;
  std::size_t InputWaiting() override { return record_->inCount; }
  std::size_t TakeInput(BYTE* into, std::size_t most) override;
  bool TakesFromRecord() override { return true; }
  void ClearInput() override;
  std::uint8_t ModemLines() override { return static_cast<std::uint8_t>(record_->modemLines); }
  bool CanPollInput() override { return record_->peerClosed == 0; }

 protected:
  // Parses the record's raw bytes as far as the input queue has room; true when any moved.
  virtual bool Parse() = 0;
  // Appends to the input queue as far as there is room; the count taken.
  std::size_t QueueInput(const std::uint8_t* bytes, std::size_t count);
  // Pumps until `done` holds, the device's end has gone, or the time has passed.
  void PumpUntil(std::int64_t milliseconds, const std::function<bool()>& done);
};

std::unique_ptr<SerialDriver> MakeTtyDriver(int fd, SerialDeviceRecord* record);
std::unique_ptr<SerialDriver> MakeSimulatedDriver(int fd, SerialDeviceRecord* record);
std::unique_ptr<SerialDriver> MakeNetworkDriver(int fd, SerialDeviceRecord* record);

// A network serial port as devices/comN names it: a regular file whose text is one line
// "rfc2217://HOST:PORT" (HOST a name, an IPv4 address or a bracketed IPv6 address).
struct NetworkPortAddress {
  std::string host;
  std::string port;
};
bool ParseNetworkPortEntry(const std::string& text, NetworkPortAddress& address);
// Reads the device-map file at `path` and connects to the server it names: the connected
// socket (non-blocking, close-on-exec), or -1 with `error` the Win32 error of the open.
int OpenNetworkPort(const std::string& path, DWORD& error);

// The record's lock; a holder that died is forgiven (the record stays usable).
class SerialRecordLock {
 public:
  explicit SerialRecordLock(SerialDeviceRecord* record);
  ~SerialRecordLock();
  SerialRecordLock(const SerialRecordLock&) = delete;
  SerialRecordLock& operator=(const SerialRecordLock&) = delete;

 private:
  SerialDeviceRecord* record_;
};

// A handle of a serial device in this process.
class SerialObject : public Object {
 public:
  // recordFile: the record's file, held locked shared while this object lives, so that the
  // last holder of the device (any process) can tell and remove it.
  SerialObject(int fd, SerialDeviceKey key, SerialDeviceRecord* record, int recordFile,
               std::string recordPath, std::unique_ptr<SerialDriver> driver);
  // A device of this process (serial_inprocess.cpp): its record is in memory, kept by `owner`,
  // which every handle of the open device shares and the last of them lets go.
  SerialObject(int fd, SerialDeviceKey key, std::shared_ptr<void> owner,
               SerialDeviceRecord* record, std::unique_ptr<SerialDriver> driver);
  ~SerialObject() override;

  int fd() const { return fd_; }
  const SerialDeviceKey& key() const { return key_; }
  SerialDeviceRecord* record() const { return record_; }
  const std::shared_ptr<void>& owner() const { return owner_; }
  SerialDriver& driver() const { return *driver_; }
  // Ends this handle's pending transfers and waits for them before the descriptor goes.
  void OnClose() override;

  // When the answers to this handle's last write are due at the line's rate (us: the write's
  // end, and a byte time for each byte and one more), that write's length, and, for each shape
  // of exchange seen lately (the write's length and the read's), how much later than that the
  // answers of a read after such a write were all there: a read that its caller waits for
  // looks for its bytes then (transfer/transfer_read_plan.cpp). kUnknownMicros while not
  // known. Shapes differ: a device answers some bytes and not others, so one figure for all
  // would be early for some and late for others.
  static constexpr std::int64_t kUnknownMicros = INT64_MIN;
  static constexpr std::size_t kExchangeShapesKept = 8;
  struct AnswersLate {
    std::atomic<std::uint32_t> shape{0};  // 0: none yet
    std::atomic<std::int64_t> micros{kUnknownMicros};
    std::atomic<std::int64_t> earlier{0};  // how much earlier the next look comes
  };
  std::atomic<std::int64_t> answersDueMicros{kUnknownMicros};
  std::atomic<std::uint32_t> lastWriteLength{0};
  AnswersLate answersLate[kExchangeShapesKept];
  std::atomic<std::uint32_t> nextAnswersLate{0};

 private:
  int fd_;
  SerialDeviceKey key_;
  SerialDeviceRecord* record_;
  int recordFile_;
  std::string recordPath_;
  std::shared_ptr<void> owner_;
  std::unique_ptr<SerialDriver> driver_;
};

// A fresh serial object with a new record for the device open on fd (CreateFileA), its driver
// started; nullptr (last error set) when that fails. fd stays the caller's.
std::shared_ptr<SerialObject> CreateSerialDevice(int fd, SerialDriverKind kind);
// The serial object for a descriptor of an open device whose record exists (a duplicate), or
// nullptr when fd is no serial device of this root.
std::shared_ptr<SerialObject> AttachSerialDevice(int fd);
// A new object on the same open device as `source` for fd, a duplicate of its descriptor made
// in this process.
std::shared_ptr<SerialObject> DuplicateSerialDevice(int fd, const SerialObject& source);

// COMn as a device of this process, when one is plugged in there (serial_inprocess.h): true,
// with the handle or INVALID_HANDLE_VALUE and the last error set; false when there is none.
bool OpenInProcessPort(long port, HANDLE& handle);

// Pending overlapped transfers of a handle, ended and waited for (serial_transfer.cpp).
void AbortTransfersOf(const SerialObject* device);
// Ends this process's pending transfers of the device (the other processes' transfers see
// the record's abort counters) and waits for them.
void AbortDeviceTransfers(const SerialDeviceKey& key, bool reads, bool writes);

}  // namespace host

// The network serial port driver: a TCP connection to a server of Telnet's COM-PORT-OPTION
// (telnet_com_port.h), which drives the real port at its end. The line, DTR, RTS, break and
// purges of the input go as COM port commands; DSR comes back in the server's modem-state
// notices.
//
// Every process that holds the device holds the same socket, so the stream is treated as the
// simulated device's frames are: it is read and parsed only under the record's lock and only
// into the record, and what goes out is committed whole before it is sent (telnet_link.h).
#include <algorithm>

#include "host/serial/network/telnet_com_port.h"
#include "host/serial/network/telnet_link.h"
#include "host/serial/serial_device.h"

namespace host {
namespace {

using namespace telnet;

constexpr std::size_t kDataChunk = 1024;
// The server says whether it takes the COM port option; a server that does not answer in this
// time is not one.
constexpr std::int64_t kNegotiationMs = 3000;
// Its first modem-state notice follows at once; not waited for longer than this.
constexpr std::int64_t kModemWaitMs = 500;
// A purge of the receive side waits for the server's answer, which marks where the data from
// before the purge ends in the stream.
constexpr std::int64_t kPurgeAnswerMs = 1000;

std::uint8_t ParityCode(BYTE parity) {
  switch (parity) {
    case ODDPARITY:
      return kParityOdd;
    case EVENPARITY:
      return kParityEven;
    case 3:
      return kParityMark;
    case 4:
      return kParitySpace;
    default:
      return kParityNone;
  }
}

std::uint8_t StopCode(BYTE stopBits) {
  switch (stopBits) {
    case TWOSTOPBITS:
      return kStopTwo;
    case 1:
      return kStopOneAndHalf;
    default:
      return kStopOne;
  }
}

std::uint8_t OutboundFlow(const DCB& dcb) {
  if (dcb.fOutxCtsFlow != 0) return kControlHardware;
  if (dcb.fOutX != 0) return kControlXonXoff;
  return kControlNoFlow;
}

std::uint8_t InboundFlow(const DCB& dcb) {
  if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) return kControlInboundHardware;
  if (dcb.fInX != 0) return kControlInboundXonXoff;
  return kControlInboundNoFlow;
}

class NetworkDriver : public StreamDriver {
 public:
  NetworkDriver(int fd, SerialDeviceRecord* record)
      : StreamDriver(fd, record), link_(record->network) {}

  bool Start() override {
    record_->dcb = OpenedLine(9600);
    // Before the server has said otherwise, the lines are taken as down.
    record_->modemLines = 0;
    AskOption(fd_, *record_, kWill, kBinary);
    AskOption(fd_, *record_, kDo, kBinary);
    AskOption(fd_, *record_, kWill, kSuppressGoAhead);
    AskOption(fd_, *record_, kDo, kSuppressGoAhead);
    AskOption(fd_, *record_, kWill, kComPort);
    // Until the server has taken or refused the COM port option.
    PumpUntil(kNegotiationMs, [this] { return link_.ours[kComPortSlot] != kAsked; });
    if (link_.ours[kComPortSlot] != kYes) {
      SetLastError(Failed() ? ERROR_FILE_NOT_FOUND : ERROR_GEN_FAILURE);
      return false;
    }
    const DCB& line = record_->dcb;
    const std::uint8_t everyModemChange = 0xFF;
    const std::uint8_t noLineStates = 0;
    const bool sent =
        Command(kSetModemStateMask, &everyModemChange, 1) &&
        Command(kSetLineStateMask, &noLineStates, 1) && SendRate(line.BaudRate) &&
        Command(kSetDataSize, &line.ByteSize, 1) && Control(kSetParity, ParityCode(line.Parity)) &&
        Control(kSetStopSize, StopCode(line.StopBits)) &&
        Control(kSetControl, OutboundFlow(line)) && Control(kSetControl, InboundFlow(line)) &&
        Control(kSetControl, kControlBreakOff) && Control(kSetControl, kControlDtrOn) &&
        Control(kSetControl, kControlRtsOn);
    if (!sent) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return false;
    }
    // A port knows its modem lines from the moment it is open: the server tells them as soon as
    // the option is agreed, so the open waits a little for that.
    PumpUntil(kModemWaitMs, [this] { return record_->modemKnown != 0; });
    return true;
  }

  bool ApplyLine(const DCB& next) override {
    const DCB& now = record_->dcb;
    bool sent = !Failed();
    if (next.BaudRate != now.BaudRate) sent = SendRate(next.BaudRate) && sent;
    if (next.ByteSize != now.ByteSize) sent = Command(kSetDataSize, &next.ByteSize, 1) && sent;
    if (next.Parity != now.Parity) sent = Control(kSetParity, ParityCode(next.Parity)) && sent;
    if (next.StopBits != now.StopBits) {
      sent = Control(kSetStopSize, StopCode(next.StopBits)) && sent;
    }
    if (OutboundFlow(next) != OutboundFlow(now)) {
      sent = Control(kSetControl, OutboundFlow(next)) && sent;
    }
    if (InboundFlow(next) != InboundFlow(now)) {
      sent = Control(kSetControl, InboundFlow(next)) && sent;
    }
    if (DtrAsserted(next) != DtrAsserted(now)) {
      sent = Control(kSetControl, DtrAsserted(next) ? kControlDtrOn : kControlDtrOff) && sent;
    }
    if (RtsAsserted(next) != RtsAsserted(now)) {
      sent = Control(kSetControl, RtsAsserted(next) ? kControlRtsOn : kControlRtsOff) && sent;
    }
    if (!sent) SetLastError(ERROR_GEN_FAILURE);
    return sent;
  }

  bool SetBreak(bool on) override {
    if (Failed() || !Control(kSetControl, on ? kControlBreakOn : kControlBreakOff)) {
      SetLastError(ERROR_GEN_FAILURE);
      return false;
    }
    return true;
  }

  bool Pump() override {
    Flush();
    const bool connected = !Failed();
    const bool moved = StreamDriver::Pump();
    if (connected && Failed()) LoseConnection(*record_);
    // The answers the server's requests called for.
    Flush();
    return moved;
  }

  // What has arrived goes, and so does what the server still holds from the device: the
  // server's answer to the purge marks the end of that in the stream, and every data byte
  // before it is dropped.
  void ClearInput() override {
    StreamDriver::ClearInput();
    if (Failed() || link_.purgeUnanswered != 0) return;
    const std::uint8_t receiveSide = kPurgeReceive;
    if (!Command(kPurgeData, &receiveSide, 1)) return;
    ++link_.purgesOutstanding;
    PumpUntil(kPurgeAnswerMs, [this] { return link_.purgesOutstanding == 0; });
    if (link_.purgesOutstanding > 0) {
      // Not waited for again on this connection; a late answer changes nothing.
      link_.purgeUnanswered = 1;
      link_.purgesOutstanding = 0;
    }
  }

  // Nothing to ask of the server: every byte it holds is from a write that has completed, and
  // a completed write is not taken back (the server's purge would drop bytes that are still on
  // their way to the device, the timing byte after a reset for one).
  void ClearOutput() override {}

  long Transmit(const BYTE* data, std::size_t size) override {
    if (size == 0) return 0;
    // A suspension or the end of the connection may be waiting in the stream.
    Pump();
    if (Failed()) return -1;
    if (link_.owedCount > 0 || link_.suspended != 0) return 0;
    // Room is certain: nothing is owed, and a chunk at most doubles.
    const std::size_t chunk = std::min(size, kDataChunk);
    OweData(*record_, data, chunk);
    if (!Flush()) return -1;
    return static_cast<long>(chunk);
  }

  bool CanPollOutput() override { return link_.suspended == 0; }
  bool Failed() override { return record_->peerClosed != 0; }

 private:
  bool Flush() { return FlushOwed(fd_, *record_); }
  bool Command(std::uint8_t code, const std::uint8_t* value, std::size_t size) {
    return SendComPortCommand(fd_, *record_, code, value, size);
  }
  bool Control(std::uint8_t code, std::uint8_t value) {
    return SendComPortControl(fd_, *record_, code, value);
  }
  bool SendRate(DWORD baud) { return SendBaudRate(fd_, *record_, baud); }

  bool Parse() override {
    return ParseServerStream(*record_,
                             [this](std::uint8_t byte) { return QueueInput(&byte, 1) == 1; });
  }

  NetworkLinkState& link_;
};

}  // namespace

std::unique_ptr<SerialDriver> MakeNetworkDriver(int fd, SerialDeviceRecord* record) {
  return std::make_unique<NetworkDriver>(fd, record);
}

}  // namespace host

// The network serial port driver: a TCP connection to a server of Telnet's COM-PORT-OPTION
// (telnet_com_port.h), which drives the real port at its end. The line, DTR, RTS, break and
// purges of the input go as COM port commands; DSR comes back in the server's modem-state
// notices.
//
// Every process that holds the device holds the same socket, so the stream is treated as the
// simulated device's frames are: it is read and parsed only under the record's lock and only
// into the record (the parser's state, the input queue), and what goes out is first committed
// whole to the record's owed bytes, then sent as far as the socket takes it. No holder ever
// splits a Telnet sequence in either direction, and none blocks on the socket.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/serial/network/telnet_com_port.h"
#include "host/serial/serial_device.h"
#include "host/serial/sim/sim_device_protocol.h"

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

enum ParseState : std::uint8_t { kInData, kAfterIac, kInOption, kSubStart, kInSub, kSubAfterIac };
enum Agreement : std::uint8_t { kNo = 0, kYes = 1, kAsked = 2 };

// The options agreed on, as indexes of NetworkLinkState::ours and theirs; -1 for the others,
// which are refused.
int SlotOf(std::uint8_t option) {
  switch (option) {
    case kBinary:
      return 0;
    case kSuppressGoAhead:
      return 1;
    case kComPort:
      return 2;
    default:
      return -1;
  }
}
constexpr int kBinarySlot = 0;
constexpr int kComPortSlot = 2;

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

std::uint8_t ModemLinesOf(std::uint8_t state) {
  std::uint8_t lines = 0;
  if ((state & kModemDsr) != 0) lines |= sim_device::kModemDsr;
  if ((state & kModemCts) != 0) lines |= sim_device::kModemCts;
  if ((state & kModemRing) != 0) lines |= sim_device::kModemRing;
  if ((state & kModemCd) != 0) lines |= sim_device::kModemRlsd;
  return lines;
}

class NetworkDriver : public StreamDriver {
 public:
  NetworkDriver(int fd, SerialDeviceRecord* record)
      : StreamDriver(fd, record), link_(record->network) {}

  bool Start() override {
    record_->dcb = OpenedLine(9600);
    // Before the server has said otherwise, the lines are taken as down.
    record_->modemLines = 0;
    Ask(kWill, kBinary);
    Ask(kDo, kBinary);
    Ask(kWill, kSuppressGoAhead);
    Ask(kDo, kSuppressGoAhead);
    Ask(kWill, kComPort);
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
    if (connected && Failed()) Lose();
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
    const std::size_t chunk = std::min(size, kDataChunk);
    const bool binary = link_.ours[kBinarySlot] == kYes;
    for (std::size_t i = 0; i < chunk; ++i) {
      // Room is certain: nothing was owed, and a chunk at most doubles.
      link_.owed[link_.owedCount++] = data[i];
      if (data[i] == kIac) link_.owed[link_.owedCount++] = kIac;
      if (data[i] == '\r' && !binary) link_.owed[link_.owedCount++] = 0;
    }
    if (!Flush()) return -1;
    return static_cast<long>(chunk);
  }

  bool CanPollOutput() override { return link_.suspended == 0; }
  bool Failed() override { return record_->peerClosed != 0; }

 private:
  void Lose() {
    record_->peerClosed = 1;
    // The adapter is out of reach: its lines read as down.
    record_->modemLines = 0;
    link_.suspended = 0;
    link_.purgesOutstanding = 0;
  }

  // Commits bytes to the stream; false when there is no room (a server that has stopped
  // reading) or no connection.
  bool Owe(const std::uint8_t* bytes, std::size_t size) {
    if (Failed() || kNetworkOwedCapacity - link_.owedCount < size) return false;
    std::memcpy(link_.owed + link_.owedCount, bytes, size);
    link_.owedCount += static_cast<std::uint32_t>(size);
    return true;
  }

  // Sends what is owed as far as the socket takes it now; false once the connection has gone.
  bool Flush() {
    while (link_.owedCount > 0 && !Failed()) {
      const ssize_t sent = ::send(fd_, link_.owed, link_.owedCount, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent > 0) {
        const std::size_t rest = link_.owedCount - static_cast<std::size_t>(sent);
        std::memmove(link_.owed, link_.owed + sent, rest);
        link_.owedCount = static_cast<std::uint32_t>(rest);
      } else if (sent < 0 && errno == EINTR) {
        continue;
      } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        Lose();
      }
    }
    return !Failed();
  }

  bool Command(std::uint8_t code, const std::uint8_t* value, std::size_t size) {
    std::uint8_t sequence[6 + 2 * 4] = {kIac, kSb, kComPort, code};
    std::size_t length = 4;
    for (std::size_t i = 0; i < size && i < 4; ++i) {
      sequence[length++] = value[i];
      if (value[i] == kIac) sequence[length++] = kIac;
    }
    sequence[length++] = kIac;
    sequence[length++] = kSe;
    return Owe(sequence, length) && Flush();
  }

  bool Control(std::uint8_t code, std::uint8_t value) { return Command(code, &value, 1); }

  bool SendRate(DWORD baud) {
    const std::uint8_t rate[4] = {
        static_cast<std::uint8_t>(baud >> 24), static_cast<std::uint8_t>(baud >> 16),
        static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud)};
    return Command(kSetBaudRate, rate, sizeof rate);
  }

  void Negotiate(std::uint8_t verb, std::uint8_t option) {
    const std::uint8_t sequence[3] = {kIac, verb, option};
    Owe(sequence, sizeof sequence);
  }

  void Ask(std::uint8_t verb, std::uint8_t option) {
    const int slot = SlotOf(option);
    (verb == kWill ? link_.ours : link_.theirs)[slot] = kAsked;
    Negotiate(verb, option);
    Flush();
  }

  // Telnet's option agreement: a request is answered only when it changes the option's state
  // (or is refused), so that the two sides never answer each other for ever.
  void OnOption(std::uint8_t verb, std::uint8_t option) {
    const int slot = SlotOf(option);
    const bool aboutUs = verb == kDo || verb == kDont;
    const bool enable = verb == kWill || verb == kDo;
    if (slot < 0) {
      if (enable) Negotiate(aboutUs ? kWont : kDont, option);
      return;
    }
    std::uint8_t& state = (aboutUs ? link_.ours : link_.theirs)[slot];
    if (enable) {
      if (state == kNo) Negotiate(aboutUs ? kWill : kDo, option);
      state = kYes;
    } else {
      if (state == kYes) Negotiate(aboutUs ? kWont : kDont, option);
      state = kNo;
    }
  }

  void OnSubnegotiation() {
    if (link_.subCount < 2 || link_.sub[0] != kComPort) return;
    const std::uint8_t code = link_.sub[1];
    const std::uint8_t* value = link_.sub + 2;
    const std::size_t size = link_.subCount - 2u;
    switch (code) {
      case kServerOffset + kNotifyModemState:
        if (size >= 1) {
          record_->modemLines = ModemLinesOf(value[0]);
          record_->modemKnown = 1;
        }
        break;
      case kServerOffset + kFlowControlSuspend:
        link_.suspended = 1;
        break;
      case kServerOffset + kFlowControlResume:
        link_.suspended = 0;
        break;
      case kServerOffset + kPurgeData:
        if (size >= 1 && (value[0] & kPurgeReceive) != 0 && link_.purgesOutstanding > 0) {
          --link_.purgesOutstanding;
        }
        break;
      default:
        break;  // the other answers only confirm what was asked
    }
  }

  // A data byte of the server's stream; false when the input queue has no room for it.
  bool OnData(std::uint8_t byte) {
    // Outside binary mode a CR travels as CR NUL. A byte sent before the purge that the server
    // has yet to answer is part of what the purge empties.
    const bool padding = link_.lastWasCr != 0 && byte == 0 && link_.theirs[kBinarySlot] != kYes;
    if (!padding && link_.purgesOutstanding == 0 && QueueInput(&byte, 1) != 1) {
      return false;
    }
    link_.lastWasCr = byte == '\r' ? 1 : 0;
    return true;
  }

  void KeepSubByte(std::uint8_t byte) {
    if (link_.subCount < kNetworkSubnegotiationLimit) link_.sub[link_.subCount++] = byte;
  }

  // One byte of the server's stream; false when it is a data byte the input queue has no room
  // for (it is then taken again later).
  bool Step(std::uint8_t byte) {
    switch (link_.parse) {
      case kInData:
        if (byte == kIac) {
          link_.parse = kAfterIac;
          return true;
        }
        return OnData(byte);
      case kAfterIac:
        if (byte == kIac) {
          if (!OnData(byte)) return false;
          link_.parse = kInData;
        } else if (byte >= kWill) {
          link_.verb = byte;
          link_.parse = kInOption;
        } else if (byte == kSb) {
          link_.parse = kSubStart;
        } else {
          link_.parse = kInData;  // a command without use here (NOP, GA, ...)
        }
        return true;
      case kInOption:
        OnOption(link_.verb, byte);
        link_.parse = kInData;
        return true;
      case kSubStart:
        link_.subCount = 0;
        KeepSubByte(byte);
        link_.parse = kInSub;
        return true;
      case kInSub:
        if (byte == kIac) {
          link_.parse = kSubAfterIac;
        } else {
          KeepSubByte(byte);
        }
        return true;
      case kSubAfterIac:
        if (byte == kIac) {
          KeepSubByte(byte);
          link_.parse = kInSub;
        } else {
          // IAC SE ends it; any other command ends a malformed one.
          OnSubnegotiation();
          link_.parse = kInData;
        }
        return true;
      default:
        link_.parse = kInData;
        return true;
    }
  }

  bool Parse() override {
    std::size_t used = 0;
    const std::size_t available = record_->rawCount;
    while (used < available && Step(record_->raw[used])) ++used;
    if (used > 0) {
      std::memmove(record_->raw, record_->raw + used, available - used);
      record_->rawCount = static_cast<std::uint32_t>(available - used);
    }
    return used > 0;
  }

  NetworkLinkState& link_;
};

}  // namespace

std::unique_ptr<SerialDriver> MakeNetworkDriver(int fd, SerialDeviceRecord* record) {
  return std::make_unique<NetworkDriver>(fd, record);
}

}  // namespace host

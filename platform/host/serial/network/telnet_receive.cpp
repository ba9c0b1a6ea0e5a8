// What a network serial port hears from its server: its stream is parsed only under the
// record's lock and only into the record (the parser's state, the input queue), as the
// simulated device's frames are, so that no holder of the device ever splits a Telnet
// sequence. Options are agreed as Telnet does it; the COM port notices give DSR and the other
// modem lines, flow control and the answers to purges.
#include <cstring>

#include "host/serial/network/telnet_com_port.h"
#include "host/serial/network/telnet_link.h"
#include "host/serial/sim/sim_device_protocol.h"

namespace host {
namespace {

using namespace telnet;

std::uint8_t ModemLinesOf(std::uint8_t state) {
  std::uint8_t lines = 0;
  if ((state & kModemDsr) != 0) lines |= sim_device::kModemDsr;
  if ((state & kModemCts) != 0) lines |= sim_device::kModemCts;
  if ((state & kModemRing) != 0) lines |= sim_device::kModemRing;
  if ((state & kModemCd) != 0) lines |= sim_device::kModemRlsd;
  return lines;
}

// Telnet's option agreement: a request is answered only when it changes the option's state
// (or is refused), so that the two sides never answer each other for ever.
void OnOption(SerialDeviceRecord& record, std::uint8_t verb, std::uint8_t option) {
  NetworkLinkState& link = record.network;
  const int slot = TelnetOptionSlot(option);
  const bool aboutUs = verb == kDo || verb == kDont;
  const bool enable = verb == kWill || verb == kDo;
  if (slot < 0) {
    if (enable) OweNegotiation(record, aboutUs ? kWont : kDont, option);
    return;
  }
  std::uint8_t& state = (aboutUs ? link.ours : link.theirs)[slot];
  if (enable) {
    if (state == kNo) OweNegotiation(record, aboutUs ? kWill : kDo, option);
    state = kYes;
  } else {
    if (state == kYes) OweNegotiation(record, aboutUs ? kWont : kDont, option);
    state = kNo;
  }
}

void OnSubnegotiation(SerialDeviceRecord& record) {
  NetworkLinkState& link = record.network;
  if (link.subCount < 2 || link.sub[0] != kComPort) return;
  const std::uint8_t code = link.sub[1];
  const std::uint8_t* value = link.sub + 2;
  const std::size_t size = link.subCount - 2u;
  switch (code) {
    case kServerOffset + kNotifyModemState:
      if (size >= 1) {
        record.modemLines = ModemLinesOf(value[0]);
        record.modemKnown = 1;
      }
      break;
    case kServerOffset + kFlowControlSuspend:
      link.suspended = 1;
      break;
    case kServerOffset + kFlowControlResume:
      link.suspended = 0;
      break;
    case kServerOffset + kPurgeData:
      if (size >= 1 && (value[0] & kPurgeReceive) != 0 && link.purgesOutstanding > 0) {
        --link.purgesOutstanding;
      }
      break;
    default:
      break;  // the other answers only confirm what was asked
  }
}

// A data byte of the server's stream; false when the sink has no room for it.
bool OnData(NetworkLinkState& link, std::uint8_t byte, const TelnetDataSink& sink) {
  // Outside binary mode a CR travels as CR NUL. A byte sent before the purge that the server
  // has yet to answer is part of what the purge empties.
  const bool padding = link.lastWasCr != 0 && byte == 0 && link.theirs[kBinarySlot] != kYes;
  if (!padding && link.purgesOutstanding == 0 && !sink(byte)) return false;
  link.lastWasCr = byte == '\r' ? 1 : 0;
  return true;
}

void KeepSubByte(NetworkLinkState& link, std::uint8_t byte) {
  if (link.subCount < kNetworkSubnegotiationLimit) link.sub[link.subCount++] = byte;
}

// One byte of the server's stream; false when it is a data byte the sink has no room for (it
// is then taken again later).
bool Step(SerialDeviceRecord& record, std::uint8_t byte, const TelnetDataSink& sink) {
  NetworkLinkState& link = record.network;
  switch (link.parse) {
    case kInData:
      if (byte == kIac) {
        link.parse = kAfterIac;
        return true;
      }
      return OnData(link, byte, sink);
    case kAfterIac:
      if (byte == kIac) {
        if (!OnData(link, byte, sink)) return false;
        link.parse = kInData;
      } else if (byte >= kWill) {
        link.verb = byte;
        link.parse = kInOption;
      } else if (byte == kSb) {
        link.parse = kSubStart;
      } else {
        link.parse = kInData;  // a command without use here (NOP, GA, ...)
      }
      return true;
    case kInOption:
      OnOption(record, link.verb, byte);
      link.parse = kInData;
      return true;
    case kSubStart:
      link.subCount = 0;
      KeepSubByte(link, byte);
      link.parse = kInSub;
      return true;
    case kInSub:
      if (byte == kIac) {
        link.parse = kSubAfterIac;
      } else {
        KeepSubByte(link, byte);
      }
      return true;
    case kSubAfterIac:
      if (byte == kIac) {
        KeepSubByte(link, byte);
        link.parse = kInSub;
      } else {
        // IAC SE ends it; any other command ends a malformed one.
        OnSubnegotiation(record);
        link.parse = kInData;
      }
      return true;
    default:
      link.parse = kInData;
      return true;
  }
}

}  // namespace

bool ParseServerStream(SerialDeviceRecord& record, const TelnetDataSink& sink) {
  std::size_t used = 0;
  const std::size_t available = record.rawCount;
  while (used < available && Step(record, record.raw[used], sink)) ++used;
  if (used > 0) {
    std::memmove(record.raw, record.raw + used, available - used);
    record.rawCount = static_cast<std::uint32_t>(available - used);
  }
  return used > 0;
}

}  // namespace host

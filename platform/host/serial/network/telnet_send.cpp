// What a network serial port sends its server: every sequence is first committed whole to the
// record's owed bytes, then sent as far as the socket takes it, so that no holder of the
// device splits a Telnet sequence and none blocks on the socket.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "host/serial/network/telnet_com_port.h"
#include "host/serial/network/telnet_link.h"

namespace host {

using namespace telnet;

// The slots index the three-entry arrays ours and theirs, and 0 and 2 must stay equal to
// kBinarySlot and kComPortSlot; a further option needs larger arrays.
int TelnetOptionSlot(std::uint8_t option) {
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

void LoseConnection(SerialDeviceRecord& record) {
  record.peerClosed = 1;
  record.modemLines = 0;
  // No resume or purge answer can come any more; with purgesOutstanding left above zero, OnData
  // would go on discarding data bytes still unparsed in raw.
  record.network.suspended = 0;
  record.network.purgesOutstanding = 0;
}

bool OweBytes(SerialDeviceRecord& record, const std::uint8_t* bytes, std::size_t size) {
  NetworkLinkState& link = record.network;
  // All or nothing, so that no sequence is cut: with 8190 of the 8192 bytes owed, a 3-byte
  // negotiation is refused.
  if (record.peerClosed != 0 || kNetworkOwedCapacity - link.owedCount < size) return false;
  std::memcpy(link.owed + link.owedCount, bytes, size);
  link.owedCount += static_cast<std::uint32_t>(size);
  return true;
}

void OweData(SerialDeviceRecord& record, const std::uint8_t* data, std::size_t size) {
  NetworkLinkState& link = record.network;
  const bool binary = link.ours[kBinarySlot] == kYes;
  // Each byte takes at most two places, hence the caller's limit of half the capacity. 41 FF 0D is
  // committed as 41 FF FF 0D 00, or without the final 00 once binary mode is agreed; kAsked does
  // not count as agreed.
  for (std::size_t i = 0; i < size; ++i) {
    link.owed[link.owedCount++] = data[i];
    if (data[i] == kIac) link.owed[link.owedCount++] = kIac;
    if (data[i] == '\r' && !binary) link.owed[link.owedCount++] = 0;
  }
}

bool FlushOwed(int fd, SerialDeviceRecord& record) {
  NetworkLinkState& link = record.network;
  while (link.owedCount > 0 && record.peerClosed == 0) {
    const ssize_t sent = ::send(fd, link.owed, link.owedCount, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      // After a partial send the remainder moves to the front, so that owed starts with the next
      // byte due: 10 owed and 4 taken leave 6.
      const std::size_t rest = link.owedCount - static_cast<std::size_t>(sent);
      std::memmove(link.owed, link.owed + sent, rest);
      link.owedCount = static_cast<std::uint32_t>(rest);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A full socket is no failure: the rest stays owed for a later flush, so true does not mean
      // that everything has gone.
      break;
    } else {
      LoseConnection(record);
    }
  }
  return record.peerClosed == 0;
}

void OweNegotiation(SerialDeviceRecord& record, std::uint8_t verb, std::uint8_t option) {
  const std::uint8_t sequence[3] = {kIac, verb, option};
  OweBytes(record, sequence, sizeof sequence);
}

void AskOption(int fd, SerialDeviceRecord& record, std::uint8_t verb, std::uint8_t option) {
  // The option must have a slot. With kAsked recorded, OnOption takes the server's agreement
  // without answering it, since it answers an enabling verb only from kNo.
  const int slot = TelnetOptionSlot(option);
  (verb == kWill ? record.network.ours : record.network.theirs)[slot] = kAsked;
  OweNegotiation(record, verb, option);
  FlushOwed(fd, record);
}

bool SendComPortCommand(int fd, SerialDeviceRecord& record, std::uint8_t code,
                        const std::uint8_t* value, std::size_t size) {
  std::uint8_t sequence[6 + 2 * 4] = {kIac, kSb, kComPort, code};
  std::size_t length = 4;
  for (std::size_t i = 0; i < size && i < 4; ++i) {
    sequence[length++] = value[i];
    if (value[i] == kIac) sequence[length++] = kIac;
  }
  sequence[length++] = kIac;
  sequence[length++] = kSe;
  return OweBytes(record, sequence, length) && FlushOwed(fd, record);
}

bool SendComPortControl(int fd, SerialDeviceRecord& record, std::uint8_t code, std::uint8_t value) {
  return SendComPortCommand(fd, record, code, &value, 1);
}

bool SendBaudRate(int fd, SerialDeviceRecord& record, DWORD baud) {
  // 115200 is 0x0001C200 and travels as 00 01 C2 00; 65280 contains an 0xFF, which
  // SendComPortCommand doubles: 00 00 FF FF 00.
  const std::uint8_t rate[4] = {
      static_cast<std::uint8_t>(baud >> 24), static_cast<std::uint8_t>(baud >> 16),
      static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud)};
  return SendComPortCommand(fd, record, kSetBaudRate, rate, sizeof rate);
}

}  // namespace host

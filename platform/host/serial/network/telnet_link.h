// A network serial port's side of the Telnet stream to its server, in two halves over the
// device record's NetworkLinkState: what goes out (telnet_send.cpp) and what comes in
// (telnet_receive.cpp). The driver of serial_network.cpp uses them; every call is made with
// the record locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "host/serial/serial_device.h"

namespace host {

enum TelnetParseState : std::uint8_t {
  kInData,
  kAfterIac,
  kInOption,
  kSubStart,
  kInSub,
  kSubAfterIac
};
enum TelnetAgreement : std::uint8_t { kNo = 0, kYes = 1, kAsked = 2 };

// The options agreed on, as indexes of NetworkLinkState::ours and theirs; -1 for the others,
// which are refused.
int TelnetOptionSlot(std::uint8_t option);
constexpr int kBinarySlot = 0;
constexpr int kComPortSlot = 2;

// The connection has gone: the adapter is out of reach, its lines read as down.
void LoseConnection(SerialDeviceRecord& record);

// Commits bytes to the stream; false when there is no room (a server that has stopped
// reading) or no connection.
bool OweBytes(SerialDeviceRecord& record, const std::uint8_t* bytes, std::size_t size);
// Commits data bytes as the stream carries them (0xFF doubled, CR NUL outside binary mode);
// the caller has made sure that nothing is owed, so that room is certain for up to
// kNetworkOwedCapacity / 2 of them.
void OweData(SerialDeviceRecord& record, const std::uint8_t* data, std::size_t size);
// Sends what is owed as far as the socket takes it now; false once the connection has gone.
bool FlushOwed(int fd, SerialDeviceRecord& record);

// Option agreement: asks for an option (WILL or DO) and sends it at once; or answers the
// server's request (commits, the caller flushes).
void AskOption(int fd, SerialDeviceRecord& record, std::uint8_t verb, std::uint8_t option);
void OweNegotiation(SerialDeviceRecord& record, std::uint8_t verb, std::uint8_t option);

// The COM port commands: committed and sent; false when they could not be.
bool SendComPortCommand(int fd, SerialDeviceRecord& record, std::uint8_t code,
                        const std::uint8_t* value, std::size_t size);
bool SendComPortControl(int fd, SerialDeviceRecord& record, std::uint8_t code, std::uint8_t value);
bool SendBaudRate(int fd, SerialDeviceRecord& record, DWORD baud);

// Where the data bytes of the server's stream go: true when taken, false when the input queue
// has no room for the byte (it is then taken again later).
using TelnetDataSink = std::function<bool(std::uint8_t)>;
// Parses the record's raw bytes (the server's stream) as far as the sink takes the data in
// them; true when any moved.
bool ParseServerStream(SerialDeviceRecord& record, const TelnetDataSink& sink);

}  // namespace host

// The bytes of Telnet and of its COM-PORT-OPTION (RFC 2217), which a network serial port speaks
// to its server (ser2net, for one). The driver is serial_network.cpp; tests use the same names.
//
// The stream carries data bytes, with 0xFF sent twice (IAC IAC), and commands that begin with
// IAC. Options are agreed with WILL/WONT (the sender does it) and DO/DONT (the sender asks the
// other side to). The COM port commands are subnegotiations, IAC SB COM-PORT-OPTION code value
// IAC SE, where a 0xFF in the value is doubled as in data; the server answers a client's code
// with the code plus 100, carrying the value it applied.
#pragma once

#include <cstdint>

namespace telnet {

constexpr std::uint8_t kSe = 240;
constexpr std::uint8_t kSb = 250;
constexpr std::uint8_t kWill = 251;
constexpr std::uint8_t kWont = 252;
constexpr std::uint8_t kDo = 253;
constexpr std::uint8_t kDont = 254;
constexpr std::uint8_t kIac = 255;

// Options.
constexpr std::uint8_t kBinary = 0;
constexpr std::uint8_t kSuppressGoAhead = 3;
constexpr std::uint8_t kComPort = 44;

// COM port commands, client to server; the server's answers and notices are these plus
// kServerOffset.
enum ComPortCode : std::uint8_t {
  kSignature = 0,
  kSetBaudRate = 1,  // u32, network order
  kSetDataSize = 2,  // 5 to 8
  kSetParity = 3,    // kParity*
  kSetStopSize = 4,  // kStop*
  kSetControl = 5,   // kControl*
  kNotifyLineState = 6,
  kNotifyModemState = 7,    // u8 of kModem* bits
  kFlowControlSuspend = 8,  // the server asks the client to stop sending for now
  kFlowControlResume = 9,
  kSetLineStateMask = 10,
  kSetModemStateMask = 11,
  kPurgeData = 12,  // kPurge*
};
constexpr std::uint8_t kServerOffset = 100;

constexpr std::uint8_t kParityNone = 1;
constexpr std::uint8_t kParityOdd = 2;
constexpr std::uint8_t kParityEven = 3;
constexpr std::uint8_t kParityMark = 4;
constexpr std::uint8_t kParitySpace = 5;

constexpr std::uint8_t kStopOne = 1;
constexpr std::uint8_t kStopTwo = 2;
constexpr std::uint8_t kStopOneAndHalf = 3;

constexpr std::uint8_t kControlNoFlow = 1;
constexpr std::uint8_t kControlXonXoff = 2;
constexpr std::uint8_t kControlHardware = 3;
constexpr std::uint8_t kControlBreakOn = 5;
constexpr std::uint8_t kControlBreakOff = 6;
constexpr std::uint8_t kControlDtrOn = 8;
constexpr std::uint8_t kControlDtrOff = 9;
constexpr std::uint8_t kControlRtsOn = 11;
constexpr std::uint8_t kControlRtsOff = 12;
constexpr std::uint8_t kControlInboundNoFlow = 14;
constexpr std::uint8_t kControlInboundXonXoff = 15;
constexpr std::uint8_t kControlInboundHardware = 16;

constexpr std::uint8_t kModemCd = 0x80;
constexpr std::uint8_t kModemRing = 0x40;
constexpr std::uint8_t kModemDsr = 0x20;
constexpr std::uint8_t kModemCts = 0x10;

// A purge of what the server has received from the device and not yet sent on (2 would be
// what it has from the client and not yet given the device, 3 both).
constexpr std::uint8_t kPurgeReceive = 1;

}  // namespace telnet

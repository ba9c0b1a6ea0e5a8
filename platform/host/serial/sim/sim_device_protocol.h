// The wire protocol between the host layer's simulated-device driver and a simulated serial
// device (the adapter emulator of sim/ is the other end; tests may provide small peers of
// their own).
//
// Transport: a Unix stream socket. The device listens; the path is what $VESTRAL_ROOT/devices/
// comN names (the entry is the socket itself or a link to it). Each CreateFileA of the port is
// one connection; handles duplicated from it share that connection, as they share one device.
// A device has one connection at a time, as a serial port has one opener: while one is open it
// closes a new one at once, before any kModem frame, and that CreateFileA fails with
// ERROR_ACCESS_DENIED.
//
// Frames, both directions: one byte of frame type, two bytes of payload length (little-endian,
// 0 to 65535), then the payload. A receiver skips frames of a type it does not know.
//
// Driver to device:
//   kData      the bytes the port transmits, in order (length >= 1)
//   kLine      the line format, whenever SetCommState changes it and once after connecting:
//              u32 baud (LE), u8 data bits, u8 parity (0 none, 1 odd, 2 even, 3 mark,
//              4 space), u8 stop bits (0 one, 1 one and a half, 2 two)
//   kDtr       u8 1 asserted, 0 not; once after connecting and at every change
//   kRts       u8 1 asserted, 0 not; once after connecting and at every change
//   kBreak     u8 1 break begins, 0 it ends; break state is off after connecting
//
// Device to driver:
//   kData      bytes the device transmits towards the port (length >= 1)
//   kModem     u8 of line states: bit 0 DSR, bit 1 CTS, bit 2 RING, bit 3 RLSD; the device
//              sends it once after accepting and at every change
//
// The driver sends the port's bytes in data frames of at most 1024 bytes. Opening the port
// waits up to 500 ms for the device's first kModem frame; until one comes, every line state
// is taken as not asserted.
//
// The device sees each event when it arrives; it keeps the time itself. The driver sends the
// current line, DTR and RTS state right after connecting, so a device knows the port's state
// from the start.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim_device {

enum FrameType : std::uint8_t {
  kData = 0x01,
  kLine = 0x02,
  kDtr = 0x03,
  kRts = 0x04,
  kBreak = 0x05,
  kDeviceData = 0x81,
  kModem = 0x82,
};

constexpr std::uint8_t kModemDsr = 0x01;
constexpr std::uint8_t kModemCts = 0x02;
constexpr std::uint8_t kModemRing = 0x04;
constexpr std::uint8_t kModemRlsd = 0x08;

constexpr std::size_t kFrameHeaderSize = 3;
constexpr std::size_t kLinePayloadSize = 7;

}  // namespace sim_device

// Serial devices that live in this process: COMn can be an object of the process (an emulated
// adapter driven synchronously, say) instead of a device named under the root. Every call of
// the port reaches it on the caller's thread: a write at once, a line change at once, a read
// takes what it has due by now. With virtual time on (clock.h) a transfer that waits for it
// waits exactly until its next byte falls due or the transfer's time-out, at no cost.
//
// Such a device belongs to its process: its handles can be duplicated within the process (they
// share the open device), not into another one. One open at a time, as a serial port has one
// opener; the port closes when its last handle does.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

class InProcessSerialDevice {
 public:
  virtual ~InProcessSerialDevice() = default;

  // The port opens; false when the device is open already (the open fails, access denied).
  virtual bool Open() = 0;
  // The port's last handle has closed.
  virtual void Close() = 0;
  // Line format (parity 0 none, 1 odd, 2 even, 3 mark, 4 space; stop bits 0 one, 1 one and a
  // half, 2 two), DTR, RTS, break: once at the open and at every change.
  virtual void Line(std::uint32_t baud, std::uint8_t dataBits, std::uint8_t parity,
                    std::uint8_t stopBits) = 0;
  virtual void Dtr(bool on) = 0;
  virtual void Rts(bool on) = 0;
  virtual void Break(bool on) = 0;
  // One write of the port, of at most 1024 bytes (longer ones come in parts).
  virtual void Write(const std::uint8_t* bytes, std::size_t count) = 0;
  // Up to `most` of the bytes due towards the port by now, in order; the count.
  virtual std::size_t Read(std::uint8_t* into, std::size_t most) = 0;
  // Microseconds until its next byte falls due (0: one is due now), or -1 when none is on its
  // way.
  virtual std::int64_t MicrosUntilNextByte() = 0;
  // Its modem lines now, sim_device::kModem* bits (sim_device_protocol.h).
  virtual std::uint8_t ModemLines() = 0;
};

// From now on COMn of this process is `device` (nullptr: COMn is what the root names again).
// The device must outlive its handles.
void PlugInProcessSerialDevice(long port, InProcessSerialDevice* device);
// Microseconds until a byte of any device plugged in falls due that is not due yet, or -1 when
// none has one on its way.
std::int64_t MicrosUntilNextInProcessByte();

}  // namespace host

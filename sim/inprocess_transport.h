// The emulator as a serial device of the caller's own process
// (host/serial/inprocess/serial_inprocess.h): no socket and no thread. A write of the port
// reaches the chip at once, a read takes the answers due by the emulator's time, line changes
// arrive as they are made; as on the socket, a second open is refused while the port is open,
// and the port's close takes DTR and RTS away. With the emulator on the host's clock
// (EmulatorConfig::clock = host::NowMicros) and virtual time on, waits for its answers cost
// nothing.
//   sim::Emulator emulator(config);
//   sim::InProcessTransport transport(emulator);
//   host::PlugInProcessSerialDevice(1, &transport);   // COM1 of this process is the emulator
#pragma once

#include <cstdint>
#include <vector>

#include "emulator.h"
#include "host/serial/inprocess/serial_inprocess.h"

namespace sim {

class InProcessTransport : public host::InProcessSerialDevice {
 public:
  explicit InProcessTransport(Emulator& emulator) : emulator_(emulator) {}
  InProcessTransport(const InProcessTransport&) = delete;
  InProcessTransport& operator=(const InProcessTransport&) = delete;

  Emulator& emulator() { return emulator_; }
  // Whether a port has the adapter open now.
  bool open() const { return open_; }
  // Opens accepted so far.
  int connections() const { return connections_; }

  bool Open() override;
  void Close() override;
  void Line(std::uint32_t baud, std::uint8_t dataBits, std::uint8_t parity,
            std::uint8_t stopBits) override;
  void Dtr(bool on) override;
  void Rts(bool on) override;
  void Break(bool on) override;
  void Write(const std::uint8_t* bytes, std::size_t count) override;
  std::size_t Read(std::uint8_t* into, std::size_t most) override;
  std::int64_t MicrosUntilNextByte() override;
  std::uint8_t ModemLines() override;

 private:
  Emulator& emulator_;
  bool open_ = false;
  int connections_ = 0;
  std::vector<std::uint8_t> due_;  // taken from the emulator, not yet read by the port
};

}  // namespace sim

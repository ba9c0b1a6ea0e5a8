// The tty driver: a serial port or a pseudo-terminal, in raw mode, through termios and the
// modem ioctls. A pseudo-terminal has no modem lines: setting them is tolerated, and DSR and
// CTS read as asserted, as a port with its lines wired high would show them.
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "host/serial/serial_device.h"
#include "host/serial/sim/sim_device_protocol.h"

namespace host {
namespace {

struct RateEntry {
  DWORD baud;
  speed_t speed;
};

constexpr RateEntry kRates[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}};

bool SpeedOf(DWORD baud, speed_t& speed) {
  for (const RateEntry& entry : kRates) {
    if (entry.baud == baud) {
      speed = entry.speed;
      return true;
    }
  }
  return false;
}

DWORD BaudOf(speed_t speed) {
  for (const RateEntry& entry : kRates) {
    if (entry.speed == speed) return entry.baud;
  }
  return 9600;
}

// A line without modem control (a pseudo-terminal) answers these; nothing is wrong then.
bool NoModemLines(int error) { return error == ENOTTY || error == EINVAL; }

bool SetModemBits(int fd, int bits, bool on) {
  if (::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0) return true;
  return NoModemLines(errno);
}

// Every exchange waits for its answers, so input must reach us as it arrives: a USB-serial
// bridge holds it back for its latency timer (16 ms on common bridges) unless the port asks
// for low latency, which its driver maps to the shortest timer. Ports that know no such flag
// (a pseudo-terminal) or refuse the change (a user without the right) keep what they have.
void AskForLowLatency(int fd) {
  serial_struct serial = {};
  if (::ioctl(fd, TIOCGSERIAL, &serial) != 0 || (serial.flags & ASYNC_LOW_LATENCY) != 0) return;
  serial.flags |= ASYNC_LOW_LATENCY;
  ::ioctl(fd, TIOCSSERIAL, &serial);
}

class TtyDriver : public SerialDriver {
 public:
  using SerialDriver::SerialDriver;

  bool Start() override {
    termios line = {};
    if (::tcgetattr(fd_, &line) != 0) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return false;
    }
    ::cfmakeraw(&line);
    line.c_cflag |= CLOCAL | CREAD;
    line.c_cc[VMIN] = 0;
    line.c_cc[VTIME] = 0;
    if (::tcsetattr(fd_, TCSANOW, &line) != 0) {
      SetLastError(ERROR_GEN_FAILURE);
      return false;
    }
    record_->dcb = OpenedLine(BaudOf(::cfgetospeed(&line)));
    SetModemBits(fd_, TIOCM_DTR | TIOCM_RTS, true);
    AskForLowLatency(fd_);
    return true;
  }

  bool ApplyLine(const DCB& next) override {
    speed_t speed = B9600;
    if (!SpeedOf(next.BaudRate, speed)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    termios line = {};
    if (::tcgetattr(fd_, &line) != 0) {
      SetLastError(ERROR_GEN_FAILURE);
      return false;
    }
    ::cfsetispeed(&line, speed);
    ::cfsetospeed(&line, speed);
    line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    line.c_cflag |= kSizes[next.ByteSize - 5];
    switch (next.Parity) {
      case ODDPARITY: line.c_cflag |= PARENB | PARODD; break;
      case EVENPARITY: line.c_cflag |= PARENB; break;
      case 3: line.c_cflag |= PARENB | CMSPAR | PARODD; break;  // mark
      case 4: line.c_cflag |= PARENB | CMSPAR; break;           // space
      default: break;
    }
    if (next.StopBits != ONESTOPBIT) line.c_cflag |= CSTOPB;
    if (next.fOutxCtsFlow != 0 || next.fRtsControl == RTS_CONTROL_HANDSHAKE) {
      line.c_cflag |= CRTSCTS;
    }
    line.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
    if (next.fOutX != 0) line.c_iflag |= IXON;
    if (next.fInX != 0) line.c_iflag |= IXOFF;
    if (::tcsetattr(fd_, TCSANOW, &line) != 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    const DCB& now = record_->dcb;
    bool lines = true;
    if (DtrAsserted(next) != DtrAsserted(now)) lines = SetModemBits(fd_, TIOCM_DTR, DtrAsserted(next)) && lines;
    if (RtsAsserted(next) != RtsAsserted(now)) lines = SetModemBits(fd_, TIOCM_RTS, RtsAsserted(next)) && lines;
    if (!lines) SetLastError(ERROR_GEN_FAILURE);
    return lines;
  }

  bool SetBreak(bool on) override {
    if (::ioctl(fd_, on ? TIOCSBRK : TIOCCBRK) == 0 || NoModemLines(errno)) return true;
    SetLastError(ERROR_GEN_FAILURE);
    return false;
  }

  std::size_t InputWaiting() override {
    int waiting = 0;
    if (::ioctl(fd_, FIONREAD, &waiting) != 0 || waiting < 0) return 0;
    return static_cast<std::size_t>(waiting);
  }

  std::size_t TakeInput(BYTE* into, std::size_t most) override {
    if (most == 0) return 0;
    const ssize_t got = ::read(fd_, into, most);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }

  void ClearInput() override { ::tcflush(fd_, TCIFLUSH); }
  // What the kernel still holds for output belongs to writes that have completed: they told
  // their caller the bytes were sent, so the purge leaves them to go out (the kernel would drop
  // them, on a pseudo-terminal whenever its worker has not passed them on yet). A pending
  // write's rest is the transfer's, and its abort ends it.
  void ClearOutput() override {}

  std::uint8_t ModemLines() override {
    int bits = 0;
    if (::ioctl(fd_, TIOCMGET, &bits) != 0) return sim_device::kModemDsr | sim_device::kModemCts;
    std::uint8_t lines = 0;
    if ((bits & TIOCM_DSR) != 0) lines |= sim_device::kModemDsr;
    if ((bits & TIOCM_CTS) != 0) lines |= sim_device::kModemCts;
    if ((bits & TIOCM_RNG) != 0) lines |= sim_device::kModemRing;
    if ((bits & TIOCM_CD) != 0) lines |= sim_device::kModemRlsd;
    return lines;
  }

  long Transmit(const BYTE* data, std::size_t size) override {
    if (size == 0) return 0;
    const ssize_t written = ::write(fd_, data, size);
    if (written >= 0) return static_cast<long>(written);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return -1;
  }
};

}  // namespace

std::unique_ptr<SerialDriver> MakeTtyDriver(int fd, SerialDeviceRecord* record) {
  return std::make_unique<TtyDriver>(fd, record);
}

}  // namespace host

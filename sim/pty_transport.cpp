#include "pty_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "answer_pace.h"

namespace sim {

namespace {

// speed_t values are codes, not rates. A rate outside the list gives 0, the value rate_ also has
// before the first look, and ReadSettings never counts 0 as the start of a drop.
std::uint32_t BaudOf(speed_t speed) {
  switch (speed) {
    case B50:
      return 50;
    case B300:
      return 300;
    case B1200:
      return 1200;
    case B2400:
      return 2400;
    case B4800:
      return 4800;
    case B9600:
      return 9600;
    case B19200:
      return 19200;
    case B38400:
      return 38400;
    case B57600:
      return 57600;
    case B115200:
      return 115200;
    case B230400:
      return 230400;
    default:
      return 0;
  }
}

void WakeUp(void* context) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(*static_cast<int*>(context), &one, sizeof one);
}

}  // namespace

PtyTransport::PtyTransport(Emulator& emulator, const std::string& link)
    : emulator_(emulator), link_(link) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    throw std::runtime_error("cannot open a pseudo-terminal: " + std::string(std::strerror(errno)));
  }
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) {
    close(master_);
    throw std::runtime_error("ptsname: " + std::string(std::strerror(errno)));
  }
  slave_ = name;
  // With no slave open, reading the master fails and poll reports a hang-up at once, so the loop
  // in Run would spin.
  slaveKeeper_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios settings{};
  if (slaveKeeper_ < 0 || tcgetattr(slaveKeeper_, &settings) != 0) {
    close(master_);
    if (slaveKeeper_ >= 0) close(slaveKeeper_);
    throw std::runtime_error("cannot open " + slave_ + ": " + std::strerror(errno));
  }
  // Without raw mode the terminal would echo and translate bytes, for example turn 0x0D into 0x0A.
  cfmakeraw(&settings);
  cfsetispeed(&settings, B9600);
  cfsetospeed(&settings, B9600);
  tcsetattr(slaveKeeper_, TCSANOW, &settings);
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!link_.empty()) {
    unlink(link_.c_str());
    if (symlink(slave_.c_str(), link_.c_str()) != 0) {
      const std::string reason = std::strerror(errno);
      close(master_);
      close(slaveKeeper_);
      close(wake_);
      throw std::runtime_error("cannot link " + link_ + ": " + reason);
    }
  }
}

PtyTransport::~PtyTransport() {
  Stop();
  if (!link_.empty()) unlink(link_.c_str());
  close(wake_);
  close(slaveKeeper_);
  close(master_);
}

void PtyTransport::Start() {
  if (thread_.joinable()) return;
  emulator_.set_output_hook(&WakeUp, &wake_);
  thread_ = std::thread([this] { Run(); });
}

void PtyTransport::Stop() {
  if (!thread_.joinable()) return;
  // The flag is set before the wake-up, or the thread could wake, find it unset and sleep again.
  // The hook is cleared after the join; from then on the emulator is no longer given a pointer to
  // wake_.
  stop_ = true;
  WakeUp(&wake_);
  thread_.join();
  emulator_.set_output_hook(nullptr, nullptr);
}

void PtyTransport::ReadSettings(Micros now) {
  termios settings{};
  if (tcgetattr(master_, &settings) != 0) return;
  const std::uint32_t rate = BaudOf(cfgetospeed(&settings));
  const bool formatOk = (settings.c_cflag & CSIZE) == CS8 && (settings.c_cflag & PARENB) == 0;
  if (rate == rate_ && formatOk == formatOk_) return;
  // 57600 to 9600 is a drop, but the first look, 0 to 9600, is not. This has to be worked out
  // before rate_ is overwritten; the reset then still depends on the chip's own rate.
  const bool dropTo9600 = rate == 9600 && rate_ != 9600 && rate_ != 0;
  rate_ = rate;
  formatOk_ = formatOk;
  emulator_.LineFormat(rate, formatOk ? 8 : 7, (settings.c_cflag & PARENB) ? 2 : 0, now);
  if (dropTo9600 && emulator_.Status().rate != 9600) emulator_.PowerOnReset("rate dropped to 9600");
}

void PtyTransport::Run() {
  KeepAnswersOnTime();
  std::uint8_t buffer[4096];
  SteadyTime lookForCommandUntil{};
  while (!stop_) {
    const Micros now = emulator_.Now();
    ReadSettings(now);
    const std::vector<std::uint8_t> due = emulator_.TakeDue(now);
    for (std::size_t done = 0; done < due.size();) {
      const ssize_t n = write(master_, due.data() + done, due.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        pollfd out = {master_, POLLOUT, 0};
        poll(&out, 1, 10);
      } else if (n < 0 && errno != EINTR) {
        break;
      }
    }
    if (!due.empty()) lookForCommandUntil = LookForCommandUntil(rate_);
    pollfd fds[2] = {{wake_, POLLIN, 0}, {master_, POLLIN, 0}};
    // The rate is only seen by looking: look often.
    const Micros wait = SleepBeforeAnswer(emulator_.NextDue(), emulator_.Now(), 5000);
    if (PollPaced(fds, 2, wait, lookForCommandUntil) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] const ssize_t got = read(wake_, &count, sizeof count);
    }
    if (fds[1].revents & POLLIN) {
      // The rate as it is now, not as it was before the wait: a writer that changed it and
      // paused before writing again may have done both while this thread was not running.
      ReadSettings(emulator_.Now());
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n > 0) emulator_.ReceiveWrite(buffer, static_cast<std::size_t>(n), emulator_.Now());
    }
  }
}

// emulator_ is declared before transport_, so it is built first and destroyed last, after the
// transport's destructor has joined the thread that uses it.
PtyAdapter::PtyAdapter(const EmulatorConfig& config, const std::string& link)
    : emulator_(std::make_unique<Emulator>(config)),
      transport_(std::make_unique<PtyTransport>(*emulator_, link)) {
  transport_->Start();
}

}  // namespace sim

// The emulator on the host layer's simulated-device socket
// (host/serial/sim/sim_device_protocol.h): it listens on a Unix socket; each open of the port
// is one connection and sees every line event.
// While a connection is open (in any process that holds the port), a new one is refused, as a
// second open of a serial port fails; closing a connection is the port closing, which takes
// away DTR and RTS and so the adapter's power.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "answer_pace.h"
#include "emulator.h"

namespace sim {

class SocketTransport {
 public:
  // Binds and listens at `path` (an old socket file there is replaced); throws
  // std::runtime_error when it cannot. Serving starts with Start().
  SocketTransport(Emulator& emulator, const std::string& path);
  ~SocketTransport();
  SocketTransport(const SocketTransport&) = delete;
  SocketTransport& operator=(const SocketTransport&) = delete;

  void Start();
  void Stop();
  const std::string& path() const { return path_; }
  // Connections accepted so far.
  int connections() const { return connections_.load(); }
  // Whether a port has the adapter open now (its last holder has not closed it yet).
  bool connected() const { return connected_.load(); }
  // Waits until the adapter has taken in all that the port had sent when this was called: a
  // port's write or line change is in the socket once its call has returned, and the emulator
  // takes it in when this thread gets to it, which on a busy machine may be a while. Then its
  // writes are counted, its line events traced and the actions set to run before a write have
  // run. False on time-out, or when the transport is not running.
  bool Settle(std::chrono::milliseconds limit);

 private:
  void Run();
  void Accept();
  bool StillOpen();
  void Drop(const char* why);
  bool ReadFrames();
  bool SendFrame(std::uint8_t type, const std::uint8_t* payload, std::size_t length);
  void SendDue();
  void TakeInAll();

  Emulator& emulator_;
  std::string path_;
  int listener_ = -1;
  int wake_ = -1;  // eventfd: a test changed something, or Stop()
  int connection_ = -1;
  std::string input_;
  int modemSent_ = -1;
  SteadyTime lookForCommandUntil_{};
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<bool> connected_{false};
  // Settle(): requests numbered in turn, and the last one this thread has served.
  std::mutex settleLock_;
  std::condition_variable settled_;
  std::uint64_t settleAsked_ = 0;
  std::uint64_t settleServed_ = 0;
  std::thread thread_;
};

// An emulated adapter serving a socket on its own thread, for tests and for vestral-sim:
//   sim::SocketAdapter adapter(path);            // default bus, healthy chip
//   LinkComPort(root, 1, adapter.path());        // COM1 of that host root is this adapter
//   adapter->Received(), adapter->WithBus(...), adapter->SetSilent(true), ...
class SocketAdapter {
 public:
  explicit SocketAdapter(const std::string& path, const EmulatorConfig& config = {});
  Emulator& emulator() { return *emulator_; }
  Emulator* operator->() { return emulator_.get(); }
  const std::string& path() const { return transport_->path(); }
  int connections() const { return transport_->connections(); }
  bool connected() const { return transport_->connected(); }
  bool Settle(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return transport_->Settle(limit);
  }

 private:
  std::unique_ptr<Emulator> emulator_;
  std::unique_ptr<SocketTransport> transport_;
};

// Makes `root`/devices/com`n` a symbolic link to `target` (replacing what was there), so that
// the host layer opens COMn on it. Returns false with errno set when it cannot.
bool LinkComPort(const std::string& root, int n, const std::string& target);
// The same in the root that $VESTRAL_ROOT names (false, errno ENOENT, when it is not set).
bool LinkComPort(int n, const std::string& target);

}  // namespace sim

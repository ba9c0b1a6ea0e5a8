// The serving side of the tests' scripted devices: a listening stream socket served by a thread
// of the test process, which accepts connections and hands what arrives on them to the device.
// The device's handlers run on that thread with `lock_` held; its public calls take `lock_` too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace testing_support {

class StreamServer {
 public:
  virtual ~StreamServer() = default;
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  // Takes in, on the calling thread, all that has reached the server so far. What a port
  // sends is in the socket once its call has returned, but the serving thread may get to it
  // late on a busy machine: after this, the device has recorded it, and whatever it has not
  // recorded was never sent.
  void Settle();

 protected:
  StreamServer() = default;
  // Serves `listenFd` (bound, listening, non-blocking) from now on.
  void Serve(int listenFd);
  // Ends the thread and closes every descriptor: the first thing a device's destructor does.
  void Stop();

  // With lock_ held: a new connection, bytes on one, and its end (the descriptor is closed
  // afterwards).
  virtual void Accepted(int fd) = 0;
  virtual void Arrived(int fd, const std::uint8_t* bytes, std::size_t size) = 0;
  virtual void Closed(int /*fd*/) {}

  // With lock_ held. Takes the connections that are waiting now (a port that has connected is
  // on the line, whether or not the thread has seen it yet).
  void AcceptWaiting();
  // Ends every connection at once, though the thread may be polling it.
  void DropAll();
  const std::vector<int>& connections() const { return connections_; }

  mutable std::mutex lock_;

 private:
  void Run();

  int listenFd_ = -1;
  int wakeFd_ = -1;
  bool stopping_ = false;
  std::vector<int> connections_;
  std::thread thread_;
};

// Writes all of it, or stops where the other side has gone.
void WriteAll(int fd, const std::uint8_t* bytes, std::size_t size);

}  // namespace testing_support

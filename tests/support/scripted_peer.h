// A simulated serial device for the tests: a Unix socket served by a thread of the test
// process, speaking the protocol of platform/host/serial/sim/sim_device_protocol.h, recording
// everything it receives with its arrival time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "stream_server.h"
#include "test_support.h"

namespace testing_support {

class ScriptedPeer : public StreamServer {
 public:
  struct Event {
    enum Kind { Connect, Disconnect, Data, Line, Dtr, Rts, Break } kind;
    double ms;                        // arrival time, ms since the peer started
    std::vector<std::uint8_t> bytes;  // Data
    std::uint32_t baud = 0;           // Line
    int dataBits = 0, parity = 0, stopBits = 0;  // Line
    int value = 0;                    // Dtr, Rts, Break: 1 on, 0 off
  };

  // Listens on the socket and links $VESTRAL_ROOT/devices/com<port> to it.
  ScriptedPeer(const TempRoot& root, int port);
  ~ScriptedPeer() override;

  std::vector<Event> Events() const;           // all received so far
  std::vector<std::uint8_t> Received() const;  // all data bytes received, in order
  void ClearEvents();
  void Send(const std::vector<std::uint8_t>& bytes);  // device -> port, now (every connection)
  void SetModem(std::uint8_t bits);  // kModem* bits (DSR...), sent now and on connect
  // Answers each received data frame with what the function returns (may be empty).
  void AnswerWith(std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)> answer);
  int Connections();  // connections accepted so far
  // Now on the clock of Event::ms. A device sees a frame when its thread gets to it, which on
  // a busy machine may be a little late; a lower bound on a hold is sound measured from a Now()
  // taken before the hold began.
  double Now() const;
  const std::string& socketPath() const { return socketPath_; }

 private:
  void Accepted(int fd) override;
  void Arrived(int fd, const std::uint8_t* bytes, std::size_t size) override;
  void Closed(int fd) override;
  void HandleFrame(int fd, std::uint8_t type, const std::vector<std::uint8_t>& payload);
  void SendFrame(int fd, std::uint8_t type, const std::uint8_t* payload, std::size_t size);

  std::string socketPath_;
  std::string linkPath_;
  std::chrono::steady_clock::time_point start_;
  std::vector<Event> events_;
  std::map<int, std::vector<std::uint8_t>> pending_;  // per connection: a frame not yet complete
  std::uint8_t modem_;
  int accepted_ = 0;
  std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)> answer_;
};

}  // namespace testing_support

// A network serial port's server for the tests: a TCP listener on loopback, served by a thread
// of the test process, that speaks Telnet's COM port option as a server does and records all
// it receives. Its behaviour can be bent where a real server cannot be made to misbehave.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "stream_server.h"
#include "test_support.h"

namespace testing_support {

class TelnetPeer : public StreamServer {
 public:
  using Bytes = std::vector<std::uint8_t>;

  struct Behaviour {
    bool comPort = true;        // takes the COM port option; else refuses it
    bool binary = true;         // takes binary mode both ways; else refuses it
    bool negotiates = true;     // says anything at all about options; else stays mute
    bool answersPurges = true;  // answers purge commands
  };
  struct Command {
    std::uint8_t code;
    Bytes value;  // as meant (a doubled 0xFF taken once)
    bool operator==(const Command&) const = default;
  };

  // Listens on a free loopback port and makes $VESTRAL_ROOT/devices/com<port> name it.
  TelnetPeer(const TempRoot& root, int port, Behaviour behaviour);
  TelnetPeer(const TempRoot& root, int port) : TelnetPeer(root, port, Behaviour{}) {}
  ~TelnetPeer() override;

  std::vector<Command> Commands() const;  // COM port commands received, in order
  std::vector<std::pair<std::uint8_t, std::uint8_t>> Negotiations() const;  // verb, option
  Bytes Received() const;  // data bytes, as the server gives them to its device
  Bytes Wire() const;      // every byte received, as it came
  void ClearRecords();

  void Send(const Bytes& data);             // data towards the port (0xFF doubled)
  void SendRaw(const Bytes& bytes);         // bytes as they stand
  void SendModemState(std::uint8_t state);  // a modem-state notice (telnet::kModem* bits)
  // Data sent just before the answer to each purge of the receive side: it was on its way
  // before the purge took effect.
  void SendBeforePurgeAnswer(const Bytes& data);
  void DropConnections();
  int Connections() const;  // accepted so far
  int port() const { return port_; }

  static Bytes Escaped(const Bytes& data);
  // IAC SB COM-PORT code value IAC SE.
  static Bytes Subnegotiation(std::uint8_t code, const Bytes& value);

 private:
  struct Connection {
    int parse = 0;
    std::uint8_t verb = 0;
    Bytes sub;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> said;  // positions taken: verb, option
  };

  void Accepted(int fd) override;
  void Arrived(int fd, const std::uint8_t* bytes, std::size_t size) override;
  void Closed(int fd) override { connections_.erase(fd); }
  void Step(int fd, std::uint8_t byte);
  void OnOption(int fd, std::uint8_t verb, std::uint8_t option);
  void OnSubnegotiation(int fd);
  void Say(int fd, std::uint8_t verb, std::uint8_t option);
  void Broadcast(const Bytes& bytes);

  Behaviour behaviour_;
  std::string entryPath_;
  int port_ = 0;
  std::map<int, Connection> connections_;
  std::vector<Command> commands_;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> negotiations_;
  Bytes received_;
  Bytes wire_;
  Bytes beforePurgeAnswer_;
  std::uint8_t modemState_;
  int accepted_ = 0;
};

}  // namespace testing_support

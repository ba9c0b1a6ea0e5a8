// A real ser2net for the tests: a process of its own serving one device (a pseudo-terminal) as
// a network serial port on loopback, with a configuration written into the test's root. It
// listens on a port that the system picks, so that tests running at once never meet.
#pragma once

#include <sys/types.h>

#include <string>

#include "test_support.h"

namespace testing_support {

class Ser2netServer {
 public:
  // The program, or "" when it is not installed.
  static std::string Program();

  // Starts it; fails the test (and leaves running() false) when it cannot serve.
  Ser2netServer(const TempRoot& root, const std::string& device);
  ~Ser2netServer();
  Ser2netServer(const Ser2netServer&) = delete;
  Ser2netServer& operator=(const Ser2netServer&) = delete;

  // Ends it at once, as a server that dies or a network that fails: its connections drop.
  void Kill();
  // Starts it again on the port it had.
  void Restart();
  bool running() const { return pid_ > 0 && port_ > 0; }
  int port() const { return port_; }
  // Makes devices/com<n> of the root name this server.
  void NameAsComPort(int n) const;
  std::string Log() const;

 private:
  void Start(int port);

  const TempRoot& root_;
  std::string device_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace testing_support

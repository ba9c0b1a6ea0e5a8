// A port that the device map points at a remote adapter (device_map.h): the tool cannot see
// inside the library's open of it, so it says while it waits for the connection, and, when
// the open fails, finds out why by connecting as the library does. Linux build only: on
// Windows a network serial port is the system's own COM port.
#pragma once

#include <memory>
#include <string>

// "HOST:PORT" ("[IPv6]:PORT") of the server that the device map points `port` at, or "" when
// the port is no remote one.
std::string RemoteAddressOf(int port);

// While it lives, and once it has lived a second: "vestral: connecting to HOST:PORT..." on
// standard error, once.
class ConnectingNotice {
 public:
  explicit ConnectingNotice(const std::string& address);
  ~ConnectingNotice();
  ConnectingNotice(const ConnectingNotice&) = delete;
  ConnectingNotice& operator=(const ConnectingNotice&) = delete;

 private:
  struct Waiter;
  std::unique_ptr<Waiter> waiter_;
};

// Why the server at `address` is no network serial port that can be opened now, found by a
// connection of its own with the time-outs the library gives each step: "connection to
// HOST:PORT refused", "connection to HOST:PORT timed out after 3 s", "HOST:PORT did not answer
// (timed out after 3 s)", ...; "" when the server answers as one now.
std::string WhyRemoteFails(const std::string& address);

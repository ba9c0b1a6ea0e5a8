// The tool's hold on a port: a session (waiting a while for a port that another program is
// using), the adapter set up on it, and both given back however the command ends.
#pragma once

#include <cstdint>

#include "outcome.h"
#include "vestral_library.h"

class PortSession {
 public:
  PortSession(Library& library, int port) : library_(library), port_(port) {}
  ~PortSession() { End(); }
  PortSession(const PortSession&) = delete;
  PortSession& operator=(const PortSession&) = delete;

  // Takes a session on the port, trying again for up to `waitSeconds` while another program
  // has it. The session is not a permanent one: should this program die without ending it,
  // another takes the port over a second later.
  Failure Start(double waitSeconds);
  // Sets the adapter up (ZNSetup). A shorted bus is a failure unless `shortedIsFailure` is
  // false; `shorted` tells which it was.
  Failure SetUp(bool shortedIsFailure = true);
  // Releases the port for this process (ZNClose) and ends the session.
  void Close();
  // Ends the session, leaving the port open in this process for the next one.
  void End();

  std::int32_t handle() const { return handle_; }
  int port() const { return port_; }
  bool shorted() const { return shorted_; }

 private:
  Library& library_;
  int port_;
  std::int32_t handle_ = 0;
  bool shorted_ = false;
};

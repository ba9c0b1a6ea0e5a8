// The lines the services write on standard error (the journal, as a service) about their
// rounds: a failure when it is new, not again for every round it lasts, and a line when the
// rounds succeed again. With --verbose every failed round has its line.
#pragma once

#include <string>

#include "services/readings.h"

class RoundNotes {
 public:
  RoundNotes(int port, bool verbose) : port_(port), verbose_(verbose) {}
  void Take(const Round& round);

 private:
  int port_;
  bool verbose_;
  std::string lastFailure_;  // the line of the failure that lasts; empty while rounds succeed
};

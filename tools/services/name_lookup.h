// The broker's name looked up on a thread of its own: a resolver that does not answer holds up
// neither the rounds on the bus nor Ctrl-C. A lookup that takes too long is given up by its
// caller; the thread ends when the resolver does, and its answer is then dropped.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class NameLookup {
 public:
  // Starts looking `host` up, unless a lookup is still running (a resolver that has not answered
  // the last one is not given another). Only names: an address is no lookup.
  void Start(const std::string& host);
  // Whether the lookup started last has an answer; then `addresses` (numeric, in the
  // resolver's order) or `error` (the resolver's words) holds it.
  bool Done(std::vector<std::string>& addresses, std::string& error) const;
  // The lookup started last is no longer waited for.
  void Abandon() { pending_.reset(); }
  bool Running() const { return pending_ != nullptr; }

  // Whether `host` is an IP address, which needs no lookup.
  static bool IsAddress(const std::string& host);

 private:
  struct Answer;
  static void Look(Answer& answer, const std::string& host);
  std::shared_ptr<Answer> pending_;
  std::shared_ptr<Answer> last_;  // the thread that may still run, abandoned or not
};

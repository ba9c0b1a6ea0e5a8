// Copies what is appended to a file onto standard error. The tool has one follower at most
// (the debug log of --debug); everything that prints calls ShowNew first, so that the log's
// lines come out before the output that they led to.
#pragma once

#include <cstdint>
#include <string>

class LogFollower {
 public:
  // Follows `path` from byte `from` on (the file need not exist yet).
  LogFollower(std::string path, std::uintmax_t from);
  ~LogFollower();
  LogFollower(const LogFollower&) = delete;
  LogFollower& operator=(const LogFollower&) = delete;

  void CopyNew();
  // CopyNew of the follower there is, if there is one.
  static void ShowNew();

 private:
  std::string path_;
  std::uintmax_t offset_;
};

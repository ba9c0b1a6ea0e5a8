// --debug: the library's debug log of this run, shown on standard error as the run goes (before
// each piece of output, and after each round of watch).
#pragma once

#include <memory>
#include <string>

class LogFollower;

class DebugLog {
 public:
  DebugLog();
  ~DebugLog();
  DebugLog(const DebugLog&) = delete;
  DebugLog& operator=(const DebugLog&) = delete;

  // Before the library loads: makes its log of this run be at `level`, in a file in `folder`
  // (a private folder; empty: one of its own). False with `error` set when it cannot.
  bool Arrange(int level, const std::string& folder, std::string& error);
  // At the end of the run: shows what is left.
  void Finish();

  // The option's text in the tool's help, wrapped there; "{range}" stands for its levels.
  static const char kOptionHelp[];

 private:
  struct Files;
  std::unique_ptr<Files> files_;
  std::unique_ptr<LogFollower> follower_;
};

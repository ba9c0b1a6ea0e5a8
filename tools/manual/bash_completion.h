// A bash completion script for a program, made from its option table (and its command table,
// for a program that has commands): options, the values they take, commands, and the words a
// command's first argument may be.
#pragma once

#include <string>
#include <vector>

// What an option takes after it, as far as completing it goes.
enum class CompletedValue {
  kNone,       // nothing: the next word is another
  kFile,       // a file (FILE, PATH)
  kDirectory,  // a directory (DIR)
  kOther,      // anything else (N, SECONDS, HOST:PORT): nothing to offer
};

struct CompletedOption {
  std::string name;
  CompletedValue value = CompletedValue::kNone;
};

struct CompletedCommand {
  std::string name;
  std::vector<std::string> options;  // its own, beside every command's
  std::vector<std::string> words;    // what its first argument may be, if it is one of a few
};

// The value an option takes, from the placeholder that the help shows for it.
CompletedValue ValueOf(const std::string& placeholder);

// The script: a function _PROGRAM (with '-' as '_') and its `complete -F` line. `options` are
// every command's (all of them, for a program without commands); `commandOptions` those that
// only some commands take.
std::string BashCompletion(const std::string& program, const std::vector<CompletedOption>& options,
                           const std::vector<CompletedOption>& commandOptions,
                           const std::vector<CompletedCommand>& commands);

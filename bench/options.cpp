/*
 * Turns the command line into Options by walking its words once: each is looked up in a constant
 * table, a number is checked against its entry's range, and the entry's apply function stores the
 * value. The first bad word stops the walk with an error, and what was stored before it stays in
 * the caller's Options. The help is laid out from the same entries, so a new option takes a table
 * row and, as a rule, a field to hold its value.
 */
#include "options.h"

#include <cmath>
#include <cstdlib>

#include "operations.h"

namespace bench {

namespace {

// The kind decides what the parser does before apply: kNone takes no further word, kInteger and
// kSeconds must pass InRange, and kText is handed on as it was typed.
enum class Value { kNone, kInteger, kSeconds, kText };

struct Option {
  const char* name;
  const char* placeholder;  // its value in the help; "" when it takes none
  Value value;
  double low;  // the range of a number
  double high;
  const char* needs;  // "a number of seconds", in an error
  const char* help;   // "{range}" is written "LOW to HIGH"; lines after the first are indented
  // Stores the value. Returning false with the error set rejects a text that the table's range
  // cannot judge, as --path and --only do.
  bool (*apply)(Options& options, const std::string& value, std::string& error);
  bool hidden = false;  // for the benchmark's own traced copy, not for a person
};

// Writes a range's end without idle zeros. std::to_string gives six decimals, so 0.01 comes as
// 0.010000 and loses four zeros; 1000.000000 is stripped back to its point, which protects the
// zeros of 1000 and is then dropped itself.
std::string Number(double value) {
  std::string text = std::to_string(value);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

std::string Range(const Option& option) {
  return Number(option.low) + " to " + Number(option.high);
}

// Checks the text against the real list of operations while parsing, so a misspelt name fails at
// once with the names to choose from. The match is a case-sensitive part of the name: "search"
// selects all three searches.
bool OnlyMatches(Options& options, const std::string& value, std::string& error) {
  std::string names;
  for (const Operation& operation : AllOperations()) {
    if (operation.name.find(value) != std::string::npos) {
      options.only = value;
      return true;
    }
    if (names.find(operation.name) == std::string::npos) {
      names += (names.empty() ? "" : ", ") + operation.name;
    }
  }
  error = "--only matches no operation, not \"" + value + "\" (the operations: " + names + ")";
  return false;
}

// clang-format off
const Option kOptions[] = {
    {"--quick", "", Value::kNone, 0, 0, "",
     "one run of each operation, to see that each works (no figures)",
     [](Options& options, const std::string&, std::string&) { options.measure.quick = true; return true; }},
    {"--repetitions", "N", Value::kInteger, 1, 1000, "a number",
     "repetitions of each measurement, {range} (default 5)",
     [](Options& options, const std::string& value, std::string&) {
       // InRange has let through only digits worth 1 to 1000 by now, so atoi can neither fail nor
       // overflow.
       options.measure.repetitions = std::atoi(value.c_str()); return true; }},
    {"--seconds", "S", Value::kSeconds, 0.01, 60, "a number of seconds",
     "about how long each repetition runs, {range} (default 0.3)",
     [](Options& options, const std::string& value, std::string&) {
       options.measure.secondsPerRepetition = std::strtod(value.c_str(), nullptr); return true; }},
    {"--paced-only", "", Value::kNone, 0, 0, "", "leave out the runs without the wire's pace",
     [](Options& options, const std::string&, std::string&) { options.pacedOnly = true; return true; }},
    {"--only", "TEXT", Value::kText, 0, 0, "a part of an operation's name",
     "only the operations whose name contains TEXT", OnlyMatches},
    {"--path", "PATH", Value::kText, 0, 0, "socket or pty",
     "how the port reaches the emulator: socket (the default) or pty (the\n"
     "tty driver on a pseudo-terminal, the path of a real serial port)",
     [](Options& options, const std::string& value, std::string& error) {
       if (value == "socket" || value == "pty") {
         // Replaces the list instead of adding to it, so the last of --path and --compare on the
         // command line wins.
         options.paths = {value == "socket" ? Path::kSocket : Path::kPty};
         return true;
       }
       error = "--path needs socket or pty, not \"" + value + "\"";
       return false; }},
    {"--compare", "", Value::kNone, 0, 0, "", "both paths in one run",
     [](Options& options, const std::string&, std::string&) {
       options.paths = {Path::kSocket, Path::kPty}; return true; }},
    {"--syscalls", "", Value::kNone, 0, 0, "",
     "also count the system calls per exchange, in a traced copy of the\n"
     "benchmark (ptrace of its own child; the timed run is not traced)",
     [](Options& options, const std::string&, std::string&) { options.syscalls = true; return true; }},
    {"--json", "", Value::kNone, 0, 0, "", "the figures as JSON",
     [](Options& options, const std::string&, std::string&) { options.json = true; return true; }},
    {"--library", "PATH", Value::kText, 0, 0, "a file",
     "the library (default: the one installed beside it, else this build's)",
     [](Options& options, const std::string& value, std::string&) { options.library = value; return true; }},
    {"--devices", "PATH", Value::kText, 0, 0, "a file",
     "the device library (default: as the library)",
     [](Options& options, const std::string& value, std::string&) { options.devices = value; return true; }},
    {"--sim", "PATH", Value::kText, 0, 0, "a file",
     "the emulator (default: as the library)",
     [](Options& options, const std::string& value, std::string&) { options.sim = value; return true; }},
    {"--help", "", Value::kNone, 0, 0, "", "this text",
     [](Options& options, const std::string&, std::string&) { options.help = true; return true; }},
    {"--version", "", Value::kNone, 0, 0, "", "its version",
     [](Options& options, const std::string&, std::string&) { options.version = true; return true; }},
    {"--count-syscalls-into", "FILE", Value::kText, 0, 0, "a file", "",
     [](Options& options, const std::string& value, std::string&) { options.countInto = value; return true; },
     true},
};
// clang-format on

bool InRange(const Option& option, const std::string& text) {
  // For an empty text strtod leaves end on the terminator, which the next test would take for a
  // number read to its end.
  if (text.empty()) return false;
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  // A number must fill the whole text, so "5x" fails. The isfinite test also catches "nan", which
  // would pass both comparisons because each is false for it.
  if (*end != '\0' || !std::isfinite(number) || number < option.low || number > option.high) {
    return false;
  }
  // Digits only for an integer: strtod reads "1e2" as 100, but atoi would later store 1.
  return option.value != Value::kInteger ||
         text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options& options, std::string& error) {
  options.words.assign(argv, argv + argc);
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i] == std::string("-h") ? "--help" : argv[i];
    const Option* option = nullptr;
    for (const Option& known : kOptions) {
      // Only the exact name matches, so neither a shortened name nor "--repetitions=3" is known;
      // the value is a word of its own.
      if (word == known.name) option = &known;
    }
    if (option == nullptr) {
      error = "unknown option " + word;
      return false;
    }
    std::string value;
    if (option->value != Value::kNone) {
      if (i + 1 >= argc) {
        error = word + " needs " + option->needs;
        return false;
      }
      value = argv[++i];
      if ((option->value == Value::kInteger || option->value == Value::kSeconds) &&
          !InRange(*option, value)) {
        error = word + " needs " + option->needs + " from " + Range(*option) + ", not \"" + value +
                "\"";
        return false;
      }
    }
    if (!option->apply(options, value, error)) return false;
    // Either of these ends the parse with success: the words after it are not looked at, while an
    // error before it has already been returned.
    if (options.help || options.version) return true;
  }
  return true;
}

std::string Usage() {
  std::string text =
      "usage: vestral-bench [options]\n"
      "Measures every bus operation of libvestral.so, and through libvesdev.so the temperatures\n"
      "of 8 sensors, a switch's channel switched and 8 counters read, against an emulated adapter\n"
      "(vestral-sim), at speed 0 and 1, with the wire's pace and without it.\n";
  // The help texts start at this column. "  --repetitions N" has 17 characters and gets 3 blanks;
  // a head of 20 or more would still get one.
  constexpr std::size_t kColumn = 20;
  for (const Option& option : kOptions) {
    if (option.hidden) continue;
    std::string head = std::string("  ") + option.name;
    if (option.placeholder[0] != '\0') head += std::string(" ") + option.placeholder;
    text += head + std::string(head.size() < kColumn ? kColumn - head.size() : 1, ' ');
    std::string help = option.help;
    const std::size_t range = help.find("{range}");
    // The 7 is the length of "{range}". The numbers come from the limits that InRange enforces, so
    // the help cannot drift from the check.
    if (range != std::string::npos) help.replace(range, 7, Range(option));
    // Indents the lines after the first. The step of kColumn + 1 passes the newline and the blanks
    // just put in; without it the search would find the same newline for ever.
    for (std::size_t at = 0; (at = help.find('\n', at)) != std::string::npos; at += kColumn + 1) {
      help.insert(at + 1, std::string(kColumn, ' '));
    }
    text += help + "\n";
  }
  return text;
}

}  // namespace bench

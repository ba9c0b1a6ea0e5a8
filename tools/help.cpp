#include "help.h"

#include <algorithm>
#include <vector>

#include "options.h"
#include "outcome.h"

// A const at namespace scope is local to its file by default; the extern declaration in help.h,
// included above, is what lets main.cpp link to this one.
const char kToolVersion[] = VESTRAL_TOOL_VERSION;

const char kOutputHelp[] =
    "the data goes to standard output, one item a line, for a script to read;\n"
    "counts (\"5 devices on COM1\"), failures and, on a terminal once work takes a second,\n"
    "progress go to standard error. The same for every command. \"--\" ends the options;\n"
    "a word of \"-\" and a digit is a number, not an option.\n";

namespace {

// The help's lines end before this column.
constexpr std::size_t kWidth = 94;

// `text` after `head`, from column `column` on, its words wrapped onto lines that start there.
std::string Entry(const std::string& head, const std::string& text, std::size_t column) {
  std::string lines = head;
  std::size_t at = head.size();
  if (!head.empty() && at + 2 > column) {
    lines += "\n";
    at = 0;
  }
  lines += std::string(column - at, ' ');
  at = column;
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    if (!first && at + 1 + word.size() > kWidth) {
      lines += '\n';
      lines.append(column, ' ');
      at = column;
    } else if (!first) {
      lines += ' ';
      ++at;
    }
    lines += word;
    at += word.size();
    first = false;
    start = end + 1;
  }
  return lines + "\n";
}

std::string OptionHead(const OptionSpec& option) {
  std::string head = std::string("  ") + option.name;
  if (option.placeholder[0] != '\0') head += std::string(" ") + option.placeholder;
  return head;
}

}  // namespace

std::string OptionText(const OptionSpec& option) {
  std::string text = option.help;
  const std::size_t range = text.find("{range}");
  if (range != std::string::npos) text.replace(range, 7, OptionRange(option));
  return text;
}

std::string OptionHelp(const OptionSpec& option, std::size_t column) {
  return Entry(OptionHead(option), OptionText(option), column);
}

std::string ToolHelp() {
  std::string text =
      "usage: vestral [options] [command [arguments]]\n"
      "\n"
      "Finds and uses the devices on a Mivel bus through an SK4410R adapter (RQ6204 chip) on a\n"
      "serial port, by way of the VESTRAL library.\n"
      "\n"
      "Commands:\n";
  std::size_t count = 0;
  const CommandSpec* commands = AllCommands(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string head = std::string("  ") + commands[i].name;
    if (commands[i].usage[0] != '\0') head += std::string(" ") + commands[i].usage;
    if (head.size() > 20) {
      text += head + "\n" + std::string(22, ' ');
    } else {
      text += head + std::string(22 - head.size(), ' ');
    }
    text += std::string(commands[i].summary) + "\n";
  }
  text += "\nOptions (before or after the command):\n";
  for (const OptionSpec& option : AllOptions()) {
    if (option.scope != OptionScope::kCommand) text += OptionHelp(option, 22);
  }
  text +=
      "\n"
      "Output: " +
      std::string(kOutputHelp) +
      "\n"
      "Exit status:\n";
  for (const ExitRow& row : ExitRows()) {
    const std::string value = std::to_string(row.value);
    text += "  " + value + std::string(5 - value.size(), ' ') + row.words + "\n";
  }
  text +=
      "\n"
      "On Linux, ports are what the system root's devices/comN names ($VESTRAL_ROOT, or a\n"
      "private folder of yours; see vestral(1)), else /dev/ttyS(N-1) (COM0: none).\n";
  return text;
}

std::string CommandHelp(const CommandSpec& command) {
  std::string text = std::string("usage: vestral ") + command.name;
  if (command.usage[0] != '\0') text += std::string(" ") + command.usage;
  text += " [options]\n\n" + std::string(command.help);
  std::vector<const OptionSpec*> own;
  std::string every;
  std::size_t column = 0;
  for (const OptionSpec& option : AllOptions()) {
    if (option.scope == OptionScope::kCommand && (command.options & option.bit) != 0) {
      own.push_back(&option);
      column = std::max(column, OptionHead(option).size() + 2);
    } else if (option.scope == OptionScope::kEveryCommand) {
      if (!every.empty()) every += ", ";
      every += OptionHead(option).substr(2);
    }
  }
  if (!own.empty()) {
    text += "\nOptions:\n";
    for (const OptionSpec* option : own) text += OptionHelp(*option, column);
  }
  if (command.run != nullptr) {
    text += '\n';
    text += Entry("",
                  "Options of every command: " + every +
                      " (see vestral --help, which also lists the exit codes).",
                  0);
  }
  return text;
}

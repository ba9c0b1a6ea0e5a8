// vestral-sim(1) and its completion, from the emulator's option table (sim/command_line.h)
// and the texts of its --help.
#include <vector>

#include "manual/bash_completion.h"
#include "manual/manuals.h"
#include "manual/roff_page.h"
#include "sim/command_line.h"

namespace {

std::string Head(const sim::ProgramOption& option) {
  std::string head = option.name;
  if (option.placeholder[0] != '\0') head += std::string(" ") + option.placeholder;
  return head;
}

std::string Text(const sim::ProgramOption& option) {
  std::string text = option.help;
  const std::size_t range = text.find("{range}");
  if (range != std::string::npos) text.replace(range, 7, sim::ProgramOptionRange(option));
  return Flowed(text);
}

// The parts of --help around its options: what the program is (after the usage line), and
// what follows the last option's entry.
struct HelpParts {
  std::string introduction;
  std::string closing;
};

HelpParts Parts() {
  const std::string help = sim::ProgramHelp();
  const std::span<const sim::ProgramOption> options = sim::ProgramOptions();
  HelpParts parts;
  const std::size_t usageEnd = help.find('\n');
  const std::size_t first = options.front().before != nullptr
                                ? help.find(options.front().before)
                                : help.find("  " + std::string(options.front().name));
  if (usageEnd != std::string::npos && first != std::string::npos && first > usageEnd) {
    parts.introduction = Flowed(help.substr(usageEnd + 1, first - usageEnd - 1));
  }
  // The last entry's lines are indented under it; the closing starts after them.
  std::size_t at = help.rfind("\n  " + std::string(options.back().name));
  if (at == std::string::npos) return parts;
  at = help.find('\n', at + 1);
  while (at != std::string::npos && help.compare(at + 1, 3, "   ") == 0) {
    at = help.find('\n', at + 1);
  }
  if (at != std::string::npos) parts.closing = help.substr(at + 1);
  return parts;
}

}  // namespace

Manual SimManual(const std::string& version) {
  RoffPage page("vestral-sim", "vestral " + version,
                "an emulated SK4410R adapter with a simulated Mivel bus");
  const HelpParts parts = Parts();
  page.Section("SYNOPSIS");
  page.Text("vestral-sim [options]");
  page.Section("DESCRIPTION");
  page.Text(parts.introduction +
            " It serves the host layer's simulated-device socket, or a pseudo-terminal for Wine "
            "or any program that opens a tty, so that the library, its tools and its tests run "
            "without hardware.");
  page.Section("OPTIONS");
  std::vector<CompletedOption> completed;
  for (const sim::ProgramOption& option : sim::ProgramOptions()) {
    if (option.before != nullptr) {
      std::string before = Flowed(option.before);
      if (!before.empty() && before.back() == ':') before.pop_back();
      if (before.empty()) {
        page.Text("\n");
      } else if (before.size() <= 40) {
        page.Subsection(before);
      } else {
        page.Text("\n" + before + ":");
      }
    }
    page.Entry(Head(option), Text(option));
    completed.push_back({option.name, ValueOf(option.placeholder)});
  }
  page.Section("NOTES");
  page.Text(parts.closing);
  page.Section("SEE ALSO");
  page.Text("vestral(1), vestral-bench(1). In the source tree: docs/emulator.md.");
  return {page.roff(), BashCompletion("vestral-sim", completed, {}, {})};
}

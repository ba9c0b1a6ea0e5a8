// vestral-bench(1) and its completion, from the text of its --help, which the build takes from
// the built benchmark: its usage line, what it does, then one entry an option ("  --name VALUE
// text", the text's further lines indented under it).
#include <vector>

#include "manual/bash_completion.h"
#include "manual/manuals.h"
#include "manual/roff_page.h"

namespace {

struct HelpOption {
  std::string name;
  std::string placeholder;
  std::string text;
};

struct Help {
  std::string description;
  std::vector<HelpOption> options;
  std::string closing;
};

Help Read(const std::string& text) {
  Help help;
  std::size_t start = text.find('\n');  // past the usage line
  bool inOptions = false;
  while (start != std::string::npos && start + 1 < text.size()) {
    const std::size_t end = text.find('\n', start + 1);
    const std::string line =
        text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    start = end;
    if (line.rfind("  --", 0) == 0) {
      inOptions = true;
      HelpOption option;
      const std::size_t nameEnd = line.find(' ', 2);
      option.name = line.substr(2, nameEnd - 2);
      std::size_t rest = line.find_first_not_of(' ', nameEnd);
      // A value follows the name after one blank; the text after two or more.
      if (rest == nameEnd + 1) {
        const std::size_t valueEnd = line.find(' ', rest);
        option.placeholder = line.substr(rest, valueEnd - rest);
        rest = line.find_first_not_of(' ', valueEnd);
      }
      if (rest != std::string::npos) option.text = line.substr(rest);
      help.options.push_back(option);
    } else if (inOptions && line.rfind("    ", 0) == 0 && !help.options.empty()) {
      // Appended in two steps: GCC 12 at -O3 takes " " + string for an overlapping copy.
      help.options.back().text.append(" ").append(Flowed(line));
    } else if (inOptions) {
      help.closing += line + "\n";
    } else {
      help.description += line + "\n";
    }
  }
  return help;
}

}  // namespace

Manual BenchManual(const std::string& version, const std::string& text) {
  const Help help = Read(text);
  RoffPage page("vestral-bench", "vestral " + version,
                "the speed of every bus operation against the emulated adapter and the wire");
  page.Section("SYNOPSIS");
  page.Text("vestral-bench [options]");
  page.Section("DESCRIPTION");
  page.Text(Flowed(help.description) +
            " Each figure stands beside the limit that the wire and the protocol set; the "
            "benchmark prints its figures and asserts nothing about time.");
  page.Section("OPTIONS");
  std::vector<CompletedOption> completed;
  for (const HelpOption& option : help.options) {
    page.Entry(option.placeholder.empty() ? option.name : option.name + " " + option.placeholder,
               option.text);
    completed.push_back({option.name, ValueOf(option.placeholder)});
  }
  if (!Flowed(help.closing).empty()) {
    page.Section("NOTES");
    page.Text(help.closing);
  }
  page.Section("SEE ALSO");
  page.Text("vestral-sim(1), vestral(1). In the source tree: docs/benchmark.md.");
  return {page.roff(), BashCompletion("vestral-bench", completed, {}, {})};
}

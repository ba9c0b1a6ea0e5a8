// vestral(1) and its completion, from the tool's tables: the commands (commands.cpp), the
// options (options.cpp) and the exit codes (outcome.h), with the texts that --help shows.
#include <algorithm>
#include <cctype>
#include <vector>

#include "commands/commands.h"
#include "help.h"
#include "manual/bash_completion.h"
#include "manual/manuals.h"
#include "manual/roff_page.h"
#include "options.h"
#include "outcome.h"

namespace {

// Builds the vestral manual page and its bash completion script from the same tables, so that a
// row added to the commands or the options reaches both. ToolManual fills a RoffPage section by
// section and, in the same loops, collects the lists that it hands to BashCompletion at the end.
// The helpers before it turn table text into what those loops need: an option's heading, the
// description cut out of the --help text, and the words that may complete a command's first
// argument.
std::string Head(const OptionSpec& option) {
  std::string head = option.name;
  if (option.placeholder[0] != '\0') head += std::string(" ") + option.placeholder;
  return head;
}

// The text of --help between its usage line and its list of commands: what the tool is.
std::string Description() {
  const std::string help = ToolHelp();
  // The cut runs from the first blank line to the line that starts with "Commands:", so rewording
  // either place in ToolHelp changes the DESCRIPTION section.
  const std::size_t start = help.find("\n\n");
  const std::size_t end = help.find("\nCommands:");
  // Without both marks in this order the description is empty. The order matters because end -
  // start is unsigned and would wrap to a huge length.
  if (start == std::string::npos || end == std::string::npos || end < start) return {};
  return Flowed(help.substr(start, end - start));
}

// What a command's first argument may be, from its usage: the words of "[a|b|c]" or of "a ... |
// b ...", not the placeholders (in capitals); the commands for "[COMMAND]".
std::vector<std::string> ArgumentWords(const CommandSpec& command, std::size_t count,
                                       const CommandSpec* commands) {
  std::string usage = command.usage;
  std::vector<std::string> words;
  if (usage == "[COMMAND]") {
    for (std::size_t i = 0; i < count; ++i) words.emplace_back(commands[i].name);
    return words;
  }
  // Drops one leading word a round while it starts with "-": "--alarm [a|b]" becomes "[a|b]". A
  // usage of nothing but options ends up empty, which ends the loop.
  while (!usage.empty() && usage[0] == '-') {  // its options come first ("--alarm ...")
    const std::size_t blank = usage.find(' ');
    usage = blank == std::string::npos ? std::string() : usage.substr(blank + 1);
  }
  // No bar means no fixed choice of words. An empty usage leaves here too, so front() below has a
  // character to look at.
  if (usage.find('|') == std::string::npos) return words;
  std::string alternatives = usage;
  if (alternatives.front() == '[')
    alternatives = alternatives.substr(1, alternatives.find(']') - 1);
  std::size_t start = 0;
  // With <= a text that ends in "|" gets one more round, whose empty word is dropped below. For
  // "a|b" start goes 0, 2, 4 and the loop ends past size 3.
  while (start <= alternatives.size()) {
    std::size_t end = alternatives.find('|', start);
    if (end == std::string::npos) end = alternatives.size();
    std::string word = Flowed(alternatives.substr(start, end - start));
    // Just the first word of an alternative can complete the first argument; the rest describes
    // later ones.
    word = word.substr(0, word.find(' '));
    const bool placeholder =
        word.empty() || std::any_of(word.begin(), word.end(), [](unsigned char c) {
          // One capital, "[" or ":" anywhere marks the word as a placeholder, so a literal word
          // written with a capital in a usage would be missing from the completion.
          return std::isupper(c) != 0 || c == '[' || c == ':';
        });
    if (!placeholder) words.push_back(word);
    start = end + 1;
  }
  return words;
}

}  // namespace

Manual ToolManual(const std::string& version) {
  RoffPage page("vestral", "vestral " + version,
                "find and use the devices on a Mivel bus through an SK4410R adapter");
  page.Section("SYNOPSIS");
  page.Text("vestral [options] [command [arguments]]");
  page.Section("DESCRIPTION");
  page.Text(Description() +
            " It loads the library at run time and uses it through its exports, as any "
            "program that uses the adapter does, taking the port's session in turn with them.");
  page.Text(
      "\nWithout a command it runs search on COM1. Options may come before or after the "
      "command. Each command takes a session on the port (waiting up to --wait seconds "
      "for another program that holds it), sets the adapter up, and ends the session "
      "however it ends, also on Ctrl-C. A failure is one line on standard error, naming "
      "what failed and the library's result in words, with an exit status of its own.");

  std::size_t count = 0;
  // AllCommands gives the table's length through count, which the loop below and ArgumentWords
  // rely on.
  const CommandSpec* commands = AllCommands(count);
  std::vector<CompletedCommand> completed;
  page.Section("COMMANDS");
  for (std::size_t i = 0; i < count; ++i) {
    const CommandSpec& command = commands[i];
    std::string head = command.name;
    if (command.usage[0] != '\0') head += std::string(" ") + command.usage;
    page.Subsection(head);
    std::string summary = command.summary;
    // The cast to unsigned char is needed because toupper is undefined for a negative char.
    summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
    page.Text(summary + ".");
    page.Text(std::string("\n") + command.help);
    // The options start empty and are filled by the loop below, which writes each one to the page
    // as well.
    CompletedCommand entry{command.name, {}, ArgumentWords(command, count, commands)};
    for (const OptionSpec& option : AllOptions()) {
      // The bit test alone would drop the options that go with every command, as their bit is 0;
      // the scope test says so outright.
      if (option.scope != OptionScope::kCommand || (command.options & option.bit) == 0) continue;
      page.Entry(Head(option), OptionText(option));
      entry.options.emplace_back(option.name);
    }
    completed.push_back(entry);
  }

  // every holds the options usable with any command, own those tied to some commands. A
  // CompletedCommand lists its options by name alone, so own is what carries the kind of value
  // each one takes.
  std::vector<CompletedOption> every;
  std::vector<CompletedOption> own;
  page.Section("OPTIONS");
  page.Text("These go with every command.");
  for (const OptionSpec& option : AllOptions()) {
    const CompletedOption entry{option.name, ValueOf(option.placeholder)};
    if (option.scope == OptionScope::kCommand) {
      own.push_back(entry);
      // Already described under COMMANDS, so it gets no entry in this section.
      continue;
    }
    every.push_back(entry);
    page.Entry(Head(option), OptionText(option));
  }
  page.Text("\nThe options of one command or a few are under COMMANDS, with the command.");

  page.Section("OUTPUT");
  std::string output = Flowed(kOutputHelp);
  output[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(output[0])));
  page.Text(output);

  page.Section("EXIT STATUS");
  // The words are laid out for --help and may hold a line break with indentation, as those of
  // kUnusable do, hence Flowed.
  for (const ExitRow& row : ExitRows()) page.Entry(std::to_string(row.value), Flowed(row.words));

  page.Section("ENVIRONMENT");
  page.Entry("VESTRAL_ROOT",
             "Linux: the system root, the folder that holds what Windows keeps machine-wide: "
             "the registry (registry.reg), the device map (devices/comN), the library's shared "
             "records. Without it, $XDG_RUNTIME_DIR/vestral-UID or /tmp/vestral-UID, a private "
             "folder of the user's. Programs that are to share an adapter use the same root.");
  page.Entry("VESTRAL_REGISTRY_OVERLAY",
             "Linux: a second registry file whose values take precedence for this process "
             "alone; --debug puts one in place for its run.");
  page.Entry("VESTRAL_MQTT_USERNAME, VESTRAL_MQTT_PASSWORD",
             "publish: the broker's username and password, when --credentials names no file.");
  page.Section("FILES");
  page.Entry("$VESTRAL_ROOT/devices/comN",
             "Linux: port N's device: a link to a tty or to an emulated adapter's socket, or a "
             "file of one line, rfc2217://HOST:PORT, naming a remote adapter (remote writes "
             "it). Without it, COMN is /dev/ttyS(N-1).");
  page.Entry("$VESTRAL_ROOT/registry.reg",
             "Linux: the registry, in the text format of a registry export; the library's "
             "debug log is set under [HKEY_LOCAL_MACHINE\\Software\\Korvane\\Dorvik ZARN] by "
             "DebugLevel (0 to 9) and DebugFile.");
  page.Entry("lib/systemd/system/vestral-publish@.service, vestral-serve@.service",
             "the units that run publish and serve on COMN as services, with their options in "
             "/etc/vestral/publish-N.env and /etc/vestral/serve-N.env.");
  page.Section("SEE ALSO");
  page.Text(
      "vestral-sim(1), vestral-bench(1). In the source tree: docs/tool.md, "
      "docs/services.md, docs/linux-port.md and docs/remote-adapters.md.");

  return {page.roff(), BashCompletion("vestral", every, own, completed)};
}

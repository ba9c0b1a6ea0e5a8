#include "manual/bash_completion.h"

#include <algorithm>

namespace {

std::string Joined(const std::vector<std::string>& words, const char* separator) {
  std::string joined;
  for (const std::string& word : words) {
    if (!joined.empty()) joined += separator;
    joined += word;
  }
  return joined;
}

std::vector<std::string> NamesOf(const std::vector<CompletedOption>& options,
                                 CompletedValue value) {
  std::vector<std::string> names;
  for (const CompletedOption& option : options) {
    if (option.value == value) names.push_back(option.name);
  }
  return names;
}

std::vector<std::string> NamesTaking(const std::vector<CompletedOption>& options) {
  std::vector<std::string> names;
  for (const CompletedOption& option : options) {
    if (option.value != CompletedValue::kNone) names.push_back(option.name);
  }
  return names;
}

// A case branch of `patterns`, or nothing when there are none (an empty pattern is an error).
std::string Branch(const std::vector<std::string>& patterns, const std::string& action,
                   const std::string& indent = "    ") {
  if (patterns.empty()) return {};
  return indent + Joined(patterns, "|") + ") " + action + " ;;\n";
}

}  // namespace

CompletedValue ValueOf(const std::string& placeholder) {
  if (placeholder.empty()) return CompletedValue::kNone;
  if (placeholder == "FILE" || placeholder == "PATH") return CompletedValue::kFile;
  if (placeholder == "DIR") return CompletedValue::kDirectory;
  return CompletedValue::kOther;
}

std::string BashCompletion(const std::string& program, const std::vector<CompletedOption>& options,
                           const std::vector<CompletedOption>& commandOptions,
                           const std::vector<CompletedCommand>& commands) {
  std::string function = "_" + program;
  std::replace(function.begin(), function.end(), '-', '_');
  std::vector<CompletedOption> all = options;
  all.insert(all.end(), commandOptions.begin(), commandOptions.end());
  std::vector<std::string> everyName;
  for (const CompletedOption& option : options) everyName.push_back(option.name);

  std::string script = "# bash completion for " + program +
                       ", made at build time from its option table; do not edit.\n" + function +
                       "() {\n"
                       "  local cur=${COMP_WORDS[COMP_CWORD]} prev=\n"
                       "  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD-1]}\n";
  // The value of an option.
  std::string values =
      Branch(NamesOf(all, CompletedValue::kFile),
             "compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- \"$cur\")); return") +
      Branch(NamesOf(all, CompletedValue::kDirectory),
             "compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- \"$cur\")); return") +
      Branch(NamesOf(all, CompletedValue::kOther), "COMPREPLY=(); return");
  if (!values.empty()) script += "  case $prev in\n" + values + "  esac\n";
  script += "  local options=\"" + Joined(everyName, " ") + "\"\n";

  if (commands.empty()) {
    script += "  COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n";
  } else {
    // The command is the first word that is neither an option nor an option's value.
    script +=
        "  local command= arguments=0 words= i\n"
        "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
        "    case ${COMP_WORDS[i]} in\n" +
        Branch(NamesTaking(all), "i=$((i + 1))", "      ") +
        "      -*) ;;\n"
        "      *) if [[ -z $command ]]; then command=${COMP_WORDS[i]}; else "
        "arguments=$((arguments + 1)); fi ;;\n"
        "    esac\n"
        "  done\n"
        "  case $command in\n";
    std::vector<std::string> names;
    for (const CompletedCommand& command : commands) {
      names.push_back(command.name);
      std::string action;
      if (!command.options.empty()) action += "options+=\" " + Joined(command.options, " ") + "\"";
      if (!command.words.empty()) {
        if (!action.empty()) action += "; ";
        action += "words=\"" + Joined(command.words, " ") + "\"";
      }
      if (!action.empty()) script += Branch({command.name}, action);
    }
    script +=
        "  esac\n"
        "  if [[ $cur == -* ]]; then\n"
        "    COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
        "  elif [[ -z $command ]]; then\n"
        "    COMPREPLY=($(compgen -W \"" +
        Joined(names, " ") +
        "\" -- \"$cur\"))\n"
        "  elif ((arguments == 0)) && [[ -n $words ]]; then\n"
        "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
        "  fi\n";
  }
  script += "}\ncomplete -F " + function + " " + program + "\n";
  return script;
}

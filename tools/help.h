// The help texts: the tool's, listing the commands, options and exit codes, and each command's.
#pragma once

#include <string>

#include "commands/commands.h"

std::string ToolHelp();
std::string CommandHelp(const CommandSpec& command);
// An option's entry in either: its name and value, then its text from `column` on, wrapped.
std::string OptionHelp(const OptionSpec& option, std::size_t column);
// An option's text, its range written out ("0 to 15").
std::string OptionText(const OptionSpec& option);
// Where the output goes, in the help and the manual page alike.
extern const char kOutputHelp[];
// The version of this tool.
extern const char kToolVersion[];

// The help texts: the tool's, listing the commands, options and exit codes, and each command's.
#pragma once

#include <string>

#include "commands.h"

std::string ToolHelp();
std::string CommandHelp(const CommandSpec& command);
// The version of this tool.
extern const char kToolVersion[];

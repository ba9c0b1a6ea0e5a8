// libvestral.so exports exactly the names of the module definition, as VESTRAL.DLL does.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "test_support.h"

namespace {

std::set<std::string> DefinitionNames() {
  std::ifstream def(std::string(VESTRAL_SOURCE_DIR) + "/src/exports/VESTRAL.def");
  std::set<std::string> names;
  // Matches an indented name followed by an ordinal such as "@12"; other lines are skipped. A file
  // that cannot be opened gives an empty set.
  const std::regex entry(R"(^\s+([A-Za-z_][A-Za-z0-9_]*)\s+@\d+)");
  std::smatch match;
  for (std::string line; std::getline(def, line);) {
    if (std::regex_search(line, match, entry)) names.insert(match[1]);
  }
  return names;
}

std::set<std::string> ExportedNames() {
  const std::string command =
      "nm -D --defined-only " + testing_support::BuildPath("libvestral.so") + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::set<std::string> names;
  char line[512];
  while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) {
    char address[64], type[8], name[400];
    // Keeps lines with an address, a type and a name. The widths leave room for the terminating
    // zero in each buffer.
    if (std::sscanf(line, "%63s %7s %399s", address, type, name) == 3) names.insert(name);
  }
  if (pipe != nullptr) ::pclose(pipe);
  return names;
}

}  // namespace

TEST(Exports, SharedObjectExportsTheDefinitionsNamesOnly) {
  // Comparing sets catches a missing name as well as an extra one, whatever the order.
  EXPECT_EQ(ExportedNames(), DefinitionNames());
}

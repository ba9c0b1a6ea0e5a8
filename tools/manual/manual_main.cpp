// vestral-manual: writes the programs' manual pages and bash completions at build time.
//   vestral-manual MANDIR COMPLETIONDIR BENCH
// writes MANDIR/vestral.1, vestral-sim.1 and vestral-bench.1, and COMPLETIONDIR/vestral,
// vestral-sim and vestral-bench; BENCH is the built benchmark, whose --help it reads.
#include <cstdio>
#include <fstream>
#include <string>

#include "manual/manuals.h"

namespace {

bool Write(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  if (!file) std::fprintf(stderr, "vestral-manual: cannot write %s\n", path.c_str());
  return static_cast<bool>(file);
}

// What `program --help` prints, or "" when it cannot be run.
std::string HelpOf(const std::string& program) {
  const std::string command = "'" + program + "' --help";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string text;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    text.append(buffer, got);
  }
  return ::pclose(pipe) == 0 ? text : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: vestral-manual MANDIR COMPLETIONDIR BENCH\n");
    return 2;
  }
  const std::string pages = argv[1];
  const std::string completions = argv[2];
  const std::string benchHelp = HelpOf(argv[3]);
  if (benchHelp.empty()) {
    std::fprintf(stderr, "vestral-manual: %s --help gave nothing\n", argv[3]);
    return 1;
  }
  const struct {
    const char* program;
    Manual manual;
  } manuals[] = {{"vestral", ToolManual(VESTRAL_TOOL_VERSION)},
                 {"vestral-sim", SimManual(VESTRAL_TOOL_VERSION)},
                 {"vestral-bench", BenchManual(VESTRAL_TOOL_VERSION, benchHelp)}};
  bool written = true;
  for (const auto& entry : manuals) {
    written = Write(pages + "/" + entry.program + ".1", entry.manual.page) && written;
    written = Write(completions + "/" + entry.program, entry.manual.completion) && written;
  }
  return written ? 0 : 1;
}

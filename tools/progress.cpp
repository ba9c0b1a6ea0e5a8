/*
 * Keeps one progress line on the terminal and overwrites it in place with carriage returns. The
 * width of the last text links the steps: it says how much to blank out, and 0 that nothing is
 * shown.
 */
#include "progress.h"

#include <cstdio>

#include "platform/system.h"

namespace {

constexpr auto kQuietTime = std::chrono::seconds(1);
constexpr auto kRewriteTime = std::chrono::milliseconds(100);

}  // namespace

Progress::Progress(const Output& out)
    : active_(!out.json() && StandardErrorIsTerminal()),
      start_(std::chrono::steady_clock::now()),
      written_(start_) {}

Progress::~Progress() { Clear(); }

void Progress::Show(const std::string& text) {
  if (!active_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - start_ < kQuietTime || (width_ > 0 && now - written_ < kRewriteTime)) return;
  written_ = now;
  std::string line = "\r" + text;
  // Blanks cover the tail of a longer old text: going from 10 characters to 7 adds three, and the
  // text is written again to leave the cursor at its end.
  if (text.size() < width_) line += std::string(width_ - text.size(), ' ') + "\r" + text;
  width_ = text.size();
  std::fflush(stdout);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void Progress::Clear() {
  if (width_ == 0) return;
  std::fprintf(stderr, "\r%s\r", std::string(width_, ' ').c_str());
  std::fflush(stderr);
  width_ = 0;
}

#include "manual/roff_page.h"

#include <cctype>
#include <vector>

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool Indented(const std::string& line) { return line.rfind("  ", 0) == 0; }

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string Flowed(const std::string& text) {
  std::string flowed;
  bool blank = false;
  for (const char c : text) {
    if (c == ' ' || c == '\n' || c == '\t') {
      blank = !flowed.empty();
      continue;
    }
    if (blank) flowed += ' ';
    blank = false;
    flowed += c;
  }
  return flowed;
}

RoffPage::RoffPage(const std::string& name, const std::string& source, const std::string& summary) {
  roff_ = ".\\\" Made at build time from the program's option table; do not edit.\n";
  roff_ += ".TH " + Escape(Upper(name)) + " 1 \"\" \"" + Escape(source) + "\" \"User Commands\"\n";
  roff_ += ".nh\n.ad l\n";  // no hyphens in words and options, lines not stretched
  Section("NAME");
  roff_ += Escape(name) + " \\- " + Escape(summary) + "\n";
}

void RoffPage::Section(const std::string& title) { roff_ += ".SH " + Escape(title) + "\n"; }

void RoffPage::Subsection(const std::string& title) { roff_ += ".SS " + Escape(title) + "\n"; }

void RoffPage::Text(const std::string& text) {
  const std::vector<std::string> lines = Lines(text);
  std::string filled;
  std::string kept;
  auto flush = [&] {
    if (!filled.empty()) roff_ += Escape(filled) + "\n";
    if (!kept.empty()) Verbatim(kept);
    filled.clear();
    kept.clear();
  };
  for (const std::string& line : lines) {
    if (Indented(line)) {
      if (!filled.empty()) flush();
      kept += line.substr(2) + "\n";
    } else {
      if (!kept.empty()) flush();
      if (line.empty()) {
        flush();
        roff_ += ".PP\n";
        continue;
      }
      if (!filled.empty()) filled += '\n';
      filled += line;
    }
  }
  flush();
}

void RoffPage::Entry(const std::string& head, const std::string& text) {
  roff_ += ".TP\n.B " + Escape(head) + "\n";
  Text(text);
}

void RoffPage::Verbatim(const std::string& lines) {
  roff_ += ".RS\n.nf\n";
  for (const std::string& line : Lines(lines)) roff_ += Escape(line) + "\n";
  roff_ += ".fi\n.RE\n";
}

std::string RoffPage::Escape(const std::string& text) {
  std::string escaped;
  bool lineStart = true;
  for (const char c : text) {
    if (lineStart && (c == '.' || c == '\'')) escaped += "\\&";
    if (c == '\\') {
      escaped += "\\e";
    } else if (c == '-') {
      escaped += "\\-";
    } else {
      escaped += c;
    }
    lineStart = c == '\n';
  }
  return escaped;
}

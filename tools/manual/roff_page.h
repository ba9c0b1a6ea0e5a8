// A manual page in roff's man macros, written a piece at a time from the texts of the programs'
// option tables and help: sections, paragraphs that the formatter fills, tagged entries (an
// option and what it does), and blocks kept line for line.
#pragma once

#include <string>

// Runs of blanks and line ends as one blank, none at either end: a text wrapped for a terminal
// as one line.
std::string Flowed(const std::string& text);

class RoffPage {
 public:
  // .TH NAME SECTION "" SOURCE MANUAL, and the NAME section: "name - summary".
  RoffPage(const std::string& name, const std::string& source, const std::string& summary);

  void Section(const std::string& title);
  void Subsection(const std::string& title);
  // Text that the formatter fills; a line of the text that starts with two blanks starts a
  // block kept as it stands, up to the next line that does not.
  void Text(const std::string& text);
  // An entry: `head` in bold (an option and its value), then `text` (as Text) indented under it.
  void Entry(const std::string& head, const std::string& text);
  // A block of lines kept as they stand.
  void Verbatim(const std::string& lines);

  const std::string& roff() const { return roff_; }

  // `text` made safe for roff: backslashes, hyphens (which become minus signs, so that an
  // option copied from the page works), and a dot or quote at the start of a line.
  static std::string Escape(const std::string& text);

 private:
  std::string roff_;
};

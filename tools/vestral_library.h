// The VESTRAL library as this tool uses it: loaded at run time, as any caller program may load
// it, with each export looked up by name and typed by the header's own declaration. Loading
// late lets the tool put the system root and the debug settings in place first, since the
// library attaches to them when it is loaded. It stays loaded until the process ends and
// detaches then, as from any caller; the tool has given back its session and its port before.
#pragma once

#include <string>

#include "vestral.h"

class Library {
 public:
  Library() = default;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Loads the library and looks up every export; on failure says why in `error`.
  bool Load(std::string& error);
  // The file the tool loads ("libvestral.so.N" or "VESTRAL.DLL").
  static const char* FileName();

  // Every export of the library (vestral.h's VESTRAL_EXPORTS), by its name.
#define VESTRAL_TOOL_FIELD(name) decltype(&::name) name = nullptr;
  VESTRAL_EXPORTS(VESTRAL_TOOL_FIELD)
#undef VESTRAL_TOOL_FIELD

 private:
  void* handle_ = nullptr;
};

/*
 * Opens the VESTRAL library and fills each function pointer by looking up its exported name.
 */
#include "vestral_library.h"

#include "platform/load_library.h"

bool Library::Load(std::string& error) {
  handle_ = OpenToolLibrary(FileName(), error);
  if (handle_ == nullptr) return false;
  // A miss doesn't end the lookups; error keeps the first missing name, and later pointers are
  // still filled.
  bool complete = true;
#define VESTRAL_TOOL_FIND(name)                                           \
  name = reinterpret_cast<decltype(name)>(FindInLibrary(handle_, #name)); \
  if (name == nullptr && complete) {                                      \
    error = std::string(FileName()) + " does not export " + #name;        \
    complete = false;                                                     \
  }
  VESTRAL_EXPORTS(VESTRAL_TOOL_FIND)
#undef VESTRAL_TOOL_FIND
  return complete;
}

// The system root: the directory that holds what Windows keeps machine-wide (the shared
// section's backing file, named objects, the registry, the serial device map, the clock offset).
#pragma once

#include <string>

namespace host {

// $VESTRAL_ROOT, or a private per-user directory; created (mode 0700) when missing.
const std::string& SystemRoot();
// A path below the root, for a relative name such as "registry.reg".
std::string RootPath(const std::string& relative);

}  // namespace host

// The system root: the directory that holds what Windows keeps machine-wide (the shared
// section's backing file, named objects, the registry, the serial device map, the clock offset).
#pragma once

#include <string>

namespace host {

// $VESTRAL_ROOT (an absolute path: a directory this process may use), or a private per-user
// directory; created (mode 0700) when missing. A root that cannot be used leads where nothing
// can be opened or made, and SystemRootProblem says why.
const std::string& SystemRoot();
// "the system root /tmp/x cannot be used: it is not a directory", or "" for a root in use.
std::string SystemRootProblem();
// A path below the root, for a relative name such as "registry.reg".
std::string RootPath(const std::string& relative);

}  // namespace host

// What a process may keep in memory instead of under the system root, where nothing of it need
// outlive the process and files would only cost time (the fuzz targets): the registry, and one
// file that the C runtime opens.
#pragma once

#include <string>

namespace host {

// RegOpenKeyExA of this process reads `text` (the format of registry.reg) instead of the
// root's registry.reg; the overlay of $VESTRAL_REGISTRY_OVERLAY still applies.
void SetRegistryInMemory(const std::string& text);
// The root's registry.reg again.
void UseRegistryFile();

// _fsopen of exactly `name` opens a stream of this process's memory instead of a file: what is
// written to it is kept (at least its last megabyte) until ClearMemoryFile; reading it gives
// nothing.
// An empty name: none.
void SetMemoryFile(const std::string& name);
std::string MemoryFileText();
void ClearMemoryFile();

}  // namespace host

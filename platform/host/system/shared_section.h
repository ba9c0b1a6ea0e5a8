// The shared section on the host: one backing file under the system root, mapped over the
// section's pages in every process that loads the library.
#pragma once

#include <cstddef>

// Maps the root's shared backing file over [begin, begin + size), which must be whole pages.
// The first process to attach (no attached process alive) fills the file from the compiled
// initial values that the object holds before the mapping; later processes see one copy.
void HostAttachSharedSection(void* begin, std::size_t size);
// Unmaps it again, leaving the compiled initial values in place for a later attach.
void HostDetachSharedSection();

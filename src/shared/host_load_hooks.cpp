// On the host the library's attach and detach run from the shared object's load and unload,
// through the same DllMain that Windows calls. Built into libvestral.so only.
#include "host/system/shared_section.h"
#include "shared/library_entry.h"
#include "shared/shared_state.h"

namespace {

__attribute__((constructor)) void LibraryLoad() {
  HostAttachSharedSection(&shared, sizeof shared);
  DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) void LibraryUnload() {
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
  HostDetachSharedSection();
}

}  // namespace

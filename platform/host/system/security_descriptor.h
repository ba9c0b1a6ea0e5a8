// What the host layer keeps of a security descriptor: the rights that its access list grants to
// every account. Named objects take their file permissions and their access checks from it.
#pragma once

#include <sys/types.h>

#include "host/win32_host.h"

// The host's access list: everything it needs of the Win32 list is what every account may do.
struct ACL {
  DWORD everyoneAccess;  // object-specific rights, generic rights already mapped
};

namespace host {

// The generic rights of a mutex mapped to its specific ones, as Windows maps them.
DWORD MapMutexRights(DWORD rights);

// What every account may do with an object created with these attributes: all of it under a
// null access list, nothing without a descriptor or access list (only the creator's account).
DWORD EveryoneAccess(const SECURITY_ATTRIBUTES* attributes);

}  // namespace host

// Security descriptors, as far as named objects need them: the host keeps only the rights that
// the access list grants to every account (see security_descriptor.h).
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/system/security_descriptor.h"

namespace {

constexpr WORD kDaclPresent = 0x0004;
constexpr WORD kDaclDefaulted = 0x0008;
constexpr WORD kSelfRelative = 0x8000;
constexpr DWORD kUnknownRevision = 1305;
constexpr DWORD kInvalidSecurityDescriptor = 1338;

constexpr DWORD kGenericAll = 0x10000000;
constexpr DWORD kGenericExecute = 0x20000000;
constexpr DWORD kGenericWrite = 0x40000000;
constexpr DWORD kGenericRead = 0x80000000;

// A descriptor and its access list in one LocalAlloc block, as a self-relative descriptor is.
struct SelfRelativeDescriptor {
  SECURITY_DESCRIPTOR descriptor;
  ACL dacl;
};

struct RightToken {
  const char* name;
  DWORD rights;
};

constexpr RightToken kRightTokens[] = {
    {"GA", kGenericAll},  {"GR", kGenericRead}, {"GW", kGenericWrite}, {"GX", kGenericExecute},
    {"SD", 0x00010000},   {"RC", 0x00020000},   {"WD", 0x00040000},    {"WO", 0x00080000},
};

// Accounts that stand for everybody on the host. Others (system, administrators, the owner) are
// the superuser or the file's owner here, who may use the object anyway.
bool MeansEveryone(const std::string& sid) {
  return sid == "WD" || sid == "S-1-1-0" || sid == "AU" || sid == "BU";
}

bool ParseRights(const std::string& text, DWORD* rights) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str() + 2, &end, 16);
    if (*end != '\0' || value > 0xFFFFFFFFul) return false;
    *rights = static_cast<DWORD>(value);
    return true;
  }
  if (text.size() % 2 != 0) return false;
  DWORD total = 0;
  for (std::size_t at = 0; at < text.size(); at += 2) {
    const std::string token = text.substr(at, 2);
    bool known = false;
    for (const RightToken& candidate : kRightTokens) {
      if (token == candidate.name) {
        total |= candidate.rights;
        known = true;
      }
    }
    if (!known) return false;
  }
  *rights = total;
  return true;
}

// One entry "(type;flags;rights;object;inherited object;account)". Allow entries for everybody
// add rights, deny entries take them away; the rest does not concern the host.
bool ParseEntry(const std::string& entry, DWORD* everyone) {
  std::string fields[6];
  std::size_t field = 0;
  for (char c : entry) {
    if (c == ';') {
      if (++field == 6) return false;
    } else {
      fields[field] += c;
    }
  }
  if (field != 5) return false;
  DWORD rights = 0;
  if (!ParseRights(fields[2], &rights)) return false;
  if (fields[5].empty()) return false;
  const bool allow = fields[0] == "A";
  if (!allow && fields[0] != "D") return false;
  if (MeansEveryone(fields[5])) {
    const DWORD mapped = host::MapMutexRights(rights);
    *everyone = allow ? (*everyone | mapped) : (*everyone & ~mapped);
  }
  return true;
}

// Only the access list ("D:") is read; owner and group are skipped, a system list refused.
bool ParseDescriptor(const char* text, bool* hasDacl, DWORD* everyone) {
  const std::string sddl(text);
  std::size_t at = 0;
  *hasDacl = false;
  *everyone = 0;
  while (at < sddl.size()) {
    if (at + 1 >= sddl.size() || sddl[at + 1] != ':') return false;
    const char part = sddl[at];
    at += 2;
    if (part == 'O' || part == 'G') {
      while (at < sddl.size() && !(at + 1 < sddl.size() && sddl[at + 1] == ':' &&
                                   std::isupper(static_cast<unsigned char>(sddl[at])))) {
        ++at;
      }
      continue;
    }
    if (part != 'D') return false;
    *hasDacl = true;
    while (at < sddl.size() && sddl[at] != '(' && sddl[at + 1] != ':') ++at;  // P, AI, AR
    while (at < sddl.size() && sddl[at] == '(') {
      const std::size_t close = sddl.find(')', at);
      if (close == std::string::npos) return false;
      if (!ParseEntry(sddl.substr(at + 1, close - at - 1), everyone)) return false;
      at = close + 1;
    }
  }
  return true;
}

}  // namespace

namespace host {

DWORD MapMutexRights(DWORD rights) {
  DWORD mapped = rights & ~(kGenericAll | kGenericExecute | kGenericWrite | kGenericRead);
  if ((rights & kGenericAll) != 0) mapped |= MUTEX_ALL_ACCESS;
  if ((rights & kGenericRead) != 0) mapped |= 0x00020000 | MUTEX_MODIFY_STATE;
  if ((rights & kGenericWrite) != 0) mapped |= 0x00020000;
  if ((rights & kGenericExecute) != 0) mapped |= 0x00020000 | SYNCHRONIZE;
  return mapped;
}

DWORD EveryoneAccess(const SECURITY_ATTRIBUTES* attributes) {
  if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr) return 0;
  const auto* descriptor = static_cast<const SECURITY_DESCRIPTOR*>(attributes->lpSecurityDescriptor);
  if ((descriptor->Control & kDaclPresent) == 0) return 0;
  if (descriptor->Dacl == nullptr) return MUTEX_ALL_ACCESS;  // a null list restricts nobody
  return descriptor->Dacl->everyoneAccess;
}

}  // namespace host

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
  if (descriptor == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(kUnknownRevision);
    return FALSE;
  }
  auto* record = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  std::memset(record, 0, sizeof *record);
  record->Revision = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl,
                               BOOL daclDefaulted) {
  auto* record = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  if (record == nullptr || record->Revision != SECURITY_DESCRIPTOR_REVISION ||
      (record->Control & kSelfRelative) != 0) {
    SetLastError(kInvalidSecurityDescriptor);
    return FALSE;
  }
  record->Control = static_cast<WORD>(record->Control & ~(kDaclPresent | kDaclDefaulted));
  if (daclPresent) {
    record->Control = static_cast<WORD>(record->Control | kDaclPresent);
    if (daclDefaulted) record->Control = static_cast<WORD>(record->Control | kDaclDefaulted);
    record->Dacl = dacl;
  } else {
    record->Dacl = nullptr;
  }
  return TRUE;
}

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor,
                                                          ULONG* size) {
  if (text == nullptr || descriptor == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (revision != SDDL_REVISION_1) {
    SetLastError(kUnknownRevision);
    return FALSE;
  }
  bool hasDacl = false;
  DWORD everyone = 0;
  if (!ParseDescriptor(text, &hasDacl, &everyone)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* block = static_cast<SelfRelativeDescriptor*>(LocalAlloc(LPTR, sizeof(SelfRelativeDescriptor)));
  if (block == nullptr) return FALSE;
  block->descriptor.Revision = SECURITY_DESCRIPTOR_REVISION;
  block->descriptor.Control = kSelfRelative;
  if (hasDacl) {
    block->dacl.everyoneAccess = everyone;
    block->descriptor.Control = static_cast<WORD>(block->descriptor.Control | kDaclPresent);
    block->descriptor.Dacl = &block->dacl;
  }
  *descriptor = block;
  if (size != nullptr) *size = static_cast<ULONG>(sizeof(SelfRelativeDescriptor));
  return TRUE;
}

// The registry, read only, over $VESTRAL_ROOT/registry.reg in the text format of a registry
// export ("Windows Registry Editor Version 5.00" or "REGEDIT4"): keys in brackets, string
// values as "name"="text" with \\ and \" escapes, dword values as "name"=dword:0000000a.
//
// $VESTRAL_REGISTRY_OVERLAY may name a second file of the same format whose values take
// precedence over the root's for this process alone (a program can set the debug log of one
// run without rewriting the registry that every process of the root reads).
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "host/system/in_memory.h"
#include "host/system/system_root.h"
#include "host/win32_host.h"

struct HKEY__ {
  std::map<std::string, std::pair<DWORD, std::vector<BYTE>>> values;  // by lower-case name
};

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string RootName(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return "hkey_local_machine";
  if (key == HKEY_CURRENT_USER) return "hkey_current_user";
  return {};
}

std::string NormalisedKey(std::string path) {
  std::string result;
  for (char c : Lower(std::move(path))) {
    if (c == '/') c = '\\';
    if (c == '\\' && (result.empty() || result.back() == '\\')) continue;
    result += c;
  }
  while (!result.empty() && result.back() == '\\') result.pop_back();
  return result;
}

// Reads a quoted string starting at text[at] == '"'; at is left after the closing quote.
bool ReadQuoted(const std::string& text, std::size_t& at, std::string& out) {
  if (at >= text.size() || text[at] != '"') return false;
  for (++at; at < text.size(); ++at) {
    char c = text[at];
    if (c == '"') {
      ++at;
      return true;
    }
    if (c == '\\' && at + 1 < text.size()) c = text[++at];
    out += c;
  }
  return false;
}

void ParseValue(const std::string& line, HKEY__& key) {
  std::size_t at = 0;
  std::string name;
  if (line[0] == '@') {
    at = 1;
  } else if (!ReadQuoted(line, at, name)) {
    return;
  }
  if (at >= line.size() || line[at] != '=') return;
  ++at;
  std::vector<BYTE> data;
  DWORD type = REG_NONE;
  if (at < line.size() && line[at] == '"') {
    std::string text;
    if (!ReadQuoted(line, at, text)) return;
    data.assign(text.begin(), text.end());
    data.push_back(0);
    type = REG_SZ;
  } else if (Lower(line.substr(at, 6)) == "dword:") {
    const DWORD value = static_cast<DWORD>(std::strtoul(line.c_str() + at + 6, nullptr, 16));
    data.resize(sizeof value);
    std::memcpy(data.data(), &value, sizeof value);
    type = REG_DWORD;
  } else {
    return;  // other value types are not used by the library
  }
  key.values[Lower(name)] = {type, std::move(data)};
}

// The registry kept in memory, when one is (never destroyed: the library's unload may read it
// after static destructors).
std::mutex& InMemoryLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::unique_ptr<std::string>& InMemoryText() {
  static auto* text = new std::unique_ptr<std::string>;
  return *text;
}

// Adds the values of key `wanted` found in `file` to `key`, replacing values of the same name.
bool LoadKey(std::istream& file, const std::string& wanted, HKEY__& key) {
  bool found = false;
  bool inside = false;
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    line.erase(0, first);
    if (line[0] == ';') continue;
    if (line[0] == '[') {
      const std::size_t close = line.rfind(']');
      if (close == std::string::npos) continue;
      inside = NormalisedKey(line.substr(1, close - 1)) == wanted;
      found = found || inside;
      continue;
    }
    if (inside) ParseValue(line, key);
  }
  return found;
}

bool LoadKey(const std::string& path, const std::string& wanted, HKEY__& key) {
  std::ifstream file(path);
  return file && LoadKey(static_cast<std::istream&>(file), wanted, key);
}

bool LoadRootKey(const std::string& wanted, HKEY__& key) {
  {
    std::lock_guard<std::mutex> guard(InMemoryLock());
    if (InMemoryText()) {
      std::istringstream text(*InMemoryText());
      return LoadKey(text, wanted, key);
    }
  }
  return LoadKey(host::RootPath("registry.reg"), wanted, key);
}

}  // namespace

void host::SetRegistryInMemory(const std::string& text) {
  std::lock_guard<std::mutex> guard(InMemoryLock());
  InMemoryText() = std::make_unique<std::string>(text);
}

void host::UseRegistryFile() {
  std::lock_guard<std::mutex> guard(InMemoryLock());
  InMemoryText().reset();
}

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD /*options*/, REGSAM desired, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  const std::string root = RootName(key);
  if (root.empty()) return ERROR_INVALID_HANDLE;
  // The host registry cannot be written: asking for more than reading is refused.
  if ((desired & ~static_cast<REGSAM>(KEY_READ)) != 0) return ERROR_ACCESS_DENIED;
  auto* opened = new HKEY__;
  const std::string wanted = NormalisedKey(root + "\\" + (subKey != nullptr ? subKey : ""));
  bool found = LoadRootKey(wanted, *opened);
  const char* overlay = std::getenv("VESTRAL_REGISTRY_OVERLAY");
  if (overlay != nullptr && overlay[0] != '\0') found = LoadKey(overlay, wanted, *opened) || found;
  if (!found) {
    delete opened;
    return ERROR_FILE_NOT_FOUND;
  }
  *result = opened;
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD /*reserved*/, LPDWORD type,
                         LPBYTE data, LPDWORD dataSize) {
  if (key == nullptr || RootName(key) != "") return ERROR_INVALID_HANDLE;
  const auto found = key->values.find(Lower(valueName != nullptr ? valueName : ""));
  if (found == key->values.end()) return ERROR_FILE_NOT_FOUND;
  const std::vector<BYTE>& value = found->second.second;
  if (type != nullptr) *type = found->second.first;
  if (data == nullptr) {
    if (dataSize != nullptr) *dataSize = static_cast<DWORD>(value.size());
    return ERROR_SUCCESS;
  }
  if (dataSize == nullptr) return ERROR_INVALID_PARAMETER;
  if (value.size() > *dataSize) {
    *dataSize = static_cast<DWORD>(value.size());
    return ERROR_MORE_DATA;
  }
  std::memcpy(data, value.data(), value.size());
  *dataSize = static_cast<DWORD>(value.size());
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
  if (key == nullptr || RootName(key) != "") return ERROR_INVALID_HANDLE;
  delete key;
  return ERROR_SUCCESS;
}

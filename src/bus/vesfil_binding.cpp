// The binding to the sibling library VESFIL.DLL, whose ZNSearchState carries the search
// position between a caller's state buffer and this process's PortRecord. It is loaded on
// first use and kept for the life of the process; while it cannot be loaded, the search works
// from the PortRecord alone and tries again at its next load or save.
#include <atomic>
#include <cstring>

#include "bus/search.h"
#include "exports/exports.h"
#include "shared/shared_state.h"

namespace {

constexpr char kSiblingName[] = "VESFIL.DLL";

// The sibling's own type: the record goes as an untyped address, which the call must match.
using SearchStateFunction = std::int32_t(VESTRAL_CALL*)(std::int32_t session, void* state,
                                                        std::int32_t direction, void* record);

// From this library's own folder, else from the application's folder or the system folders;
// never from the current directory, where anyone may have left a library of that name.
HMODULE LoadSibling() {
  HMODULE self = nullptr;
  char path[MAX_PATH];
  if (GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCSTR>(&LoadSibling), &self) != 0) {
    const DWORD length = GetModuleFileNameA(self, path, sizeof path);
    if (length > 0 && length < sizeof path) {
      std::size_t folder = length;
      while (folder > 0 && path[folder - 1] != '\\' && path[folder - 1] != '/') --folder;
      if (folder > 0 && folder + sizeof kSiblingName <= sizeof path) {
        std::memcpy(path + folder, kSiblingName, sizeof kSiblingName);
        if (HMODULE beside = LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) {
          return beside;
        }
      }
    }
  }
  return LoadLibraryExA(kSiblingName, nullptr,
                        LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

std::int32_t CallSearchState(std::int32_t session, void* state, std::int32_t direction) {
  // The flag is published after the function's address, so a set flag finds the address.
  if (std::atomic_ref<std::int16_t>(searchStateBound).load() == 0) BindSearchState();
  if (std::atomic_ref<std::int16_t>(searchStateBound).load() == 0) return 0;
  const FARPROC bound = std::atomic_ref<FARPROC>(searchStateFn).load();
  // Through void (*)(), the type that every function pointer may be cast to and back.
  const auto function = reinterpret_cast<SearchStateFunction>(reinterpret_cast<void (*)()>(bound));
  return function(session, state, direction, &PortRecord[session & 0x0F]);
}

}  // namespace

// Threads of one process may bind at once: the first binding published stands, and a later
// one gives its reference to the library back.
std::int16_t BindSearchState() {
  const HMODULE library = LoadSibling();
  const FARPROC function = library == nullptr ? nullptr : GetProcAddress(library, "ZNSearchState");
  FARPROC none = nullptr;
  if (function != nullptr &&
      std::atomic_ref<FARPROC>(searchStateFn).compare_exchange_strong(none, function)) {
    std::atomic_ref<HMODULE>(searchStateLibrary).store(library);
  } else if (library != nullptr) {
    FreeLibrary(library);
  }
  if (std::atomic_ref<FARPROC>(searchStateFn).load() == nullptr) return 0;
  std::atomic_ref<std::int16_t>(searchStateBound).store(1);
  return 1;
}

std::int32_t LoadSearchState(std::int32_t session, void* state) {
  return CallSearchState(session, state, 1);
}

std::int32_t SaveSearchState(std::int32_t session, void* state) {
  return CallSearchState(session, state, 0);
}

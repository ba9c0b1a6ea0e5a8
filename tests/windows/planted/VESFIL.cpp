// A stand-in VESFIL.DLL for the Wine runs only: a run plants it where the library must never
// load its sibling from (the current directory). Wherever it is loaded it leaves marks: a file
// beside itself as soon as the loader maps it, and "PLANTED" in every search-state buffer it
// is handed.
#include <windows.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr char kMarkFile[] = "planted-VESFIL-loaded";
constexpr char kMark[] = "PLANTED";

void LeaveMarkFile(HINSTANCE self) {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(self, path, sizeof path);
  if (length == 0 || length >= sizeof path) return;
  DWORD folder = length;
  while (folder > 0 && path[folder - 1] != '\\' && path[folder - 1] != '/') --folder;
  if (folder + sizeof kMarkFile > sizeof path) return;
  std::memcpy(path + folder, kMarkFile, sizeof kMarkFile);
  const HANDLE file =
      CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) LeaveMarkFile(self);
  return TRUE;
}

extern "C" std::int32_t __stdcall ZNSearchState(std::int32_t, void* buffer, std::int32_t, void*) {
  if (buffer != nullptr) std::memcpy(buffer, kMark, sizeof kMark);
  return 1;
}

// The Win32 subset that the library uses, as the host layer provides it on Linux.
//
// Written from what the library expects of each call; types have their Win32 widths, so that
// records such as DCB keep their Win32 layout. Where the library's correctness depends on a
// Win32 behaviour, the host layer reproduces it (see the comments of each group).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- Base types ----------------------------------------------------------------------------

#define WINAPI
#define CALLBACK
#define TRUE 1
#define FALSE 0

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using UINT = unsigned int;
using CHAR = char;
using ULONG_PTR = std::uintptr_t;
using SIZE_T = std::size_t;
using LPVOID = void*;
using PVOID = void*;
using LPCVOID = const void*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPBYTE = BYTE*;
using LPDWORD = DWORD*;
using LPBOOL = BOOL*;
using HANDLE = void*;
using HLOCAL = void*;
using PHANDLE = HANDLE*;
using LPHANDLE = HANDLE*;
using LSTATUS = LONG;
using REGSAM = DWORD;

struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using FARPROC = void (*)();

union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};

// A handle value of the host layer is a file descriptor of the process (3 and up), so that a
// handle can be duplicated into another process as a Windows handle can. These two are the
// pseudo-handles and the failure value of CreateFileA, as on Windows.
#define MAXDWORD 0xFFFFFFFF
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))

// ---- Errors ---------------------------------------------------------------------------------

#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_GEN_FAILURE 31L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_SEM_TIMEOUT 121L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_MORE_DATA 234L
#define ERROR_NOT_OWNER 288L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_IO_INCOMPLETE 996L
#define ERROR_IO_PENDING 997L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L

DWORD GetLastError();
void SetLastError(DWORD error);

// ---- Library entry --------------------------------------------------------------------------

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

// ---- Processes and handles ------------------------------------------------------------------

#define PROCESS_DUP_HANDLE 0x0040
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
#define PROCESS_ALL_ACCESS 0x1F0FFF
#define SYNCHRONIZE 0x00100000L
#define DUPLICATE_CLOSE_SOURCE 0x00000001
#define DUPLICATE_SAME_ACCESS 0x00000002

DWORD GetCurrentProcessId();
HANDLE GetCurrentProcess();  // the pseudo-handle (HANDLE)-1
HANDLE GetCurrentThread();   // the pseudo-handle (HANDLE)-2
// A process handle is a pidfd. Access rights are checked as Linux checks them: duplicating out of
// a process of another account is refused with ERROR_ACCESS_DENIED; a process that has ended
// gives ERROR_INVALID_PARAMETER, as on Windows.
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
// From another process into this one the duplicate is the same open file (pidfd_getfd); a
// handle that is not open in the source gives ERROR_INVALID_HANDLE. Duplicates are made only
// into the calling process (its pseudo-handle or a handle of it); within it a duplicate is
// a new handle of the same object (for a serial handle, of the same device).
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess,
                     LPHANDLE targetHandle, DWORD desiredAccess, BOOL inheritHandle, DWORD options);
BOOL CloseHandle(HANDLE object);

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
using LPFILETIME = FILETIME*;

// Only the creation time is told (100 ns units since 1601, to the kernel's clock tick), of this
// process (its pseudo-handle) or of a process opened by OpenProcess that is still there; the
// other three times are 0. Of a process that has ended the times cannot be told here (its id
// may name another process by now): FALSE, ERROR_INVALID_PARAMETER.
BOOL GetProcessTimes(HANDLE process, LPFILETIME creationTime, LPFILETIME exitTime,
                     LPFILETIME kernelTime, LPFILETIME userTime);

// ---- Memory and security descriptors --------------------------------------------------------

#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL LocalFree(HLOCAL memory);

struct ACL;
using PACL = ACL*;
// Opaque here: the host layer keeps the descriptor's access list in it. The files behind named
// objects get the permissions that the list allows (see the mutex group).
struct SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  WORD Control;
  PVOID Owner;
  PVOID Group;
  PACL Sacl;
  PACL Dacl;
};
using PSECURITY_DESCRIPTOR = void*;
#define SECURITY_DESCRIPTOR_REVISION 1
#define SECURITY_DESCRIPTOR_MIN_LENGTH (sizeof(SECURITY_DESCRIPTOR))
#define SDDL_REVISION_1 1

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl,
                               BOOL daclDefaulted);
// Allocates with LocalAlloc; the caller frees with LocalFree.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor,
                                                          ULONG* size);

// ---- Synchronisation and scheduling ---------------------------------------------------------

#define INFINITE 0xFFFFFFFF
#define WAIT_OBJECT_0 0x00000000L
#define WAIT_ABANDONED 0x00000080L
#define WAIT_TIMEOUT 0x00000102L
#define WAIT_FAILED 0xFFFFFFFF
#define MUTEX_MODIFY_STATE 0x0001
#define MUTEX_ALL_ACCESS 0x1F0001
#define EVENT_MODIFY_STATE 0x0002
#define EVENT_ALL_ACCESS 0x1F0003

#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

// Events belong to their process; a name is unique within the process.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// A named mutex is shared by every process under one system root. It is robust: the next waiter
// after an owner that died holding it gets WAIT_ABANDONED and owns it. It is recursive for its
// owning thread; ReleaseMutex by any other thread fails with ERROR_NOT_OWNER. It lives in the
// root's objects/ directory (reachable by every account) as a file whose mode follows the access
// list: 0666 when the list grants every account some right (a null list grants all), else 0600.
// Another account opens it only for rights the list grants it (CreateMutexA of an existing
// mutex asks for all of them), the creator's account and the superuser for any.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name);
HANDLE OpenMutexA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name);
BOOL ReleaseMutex(HANDLE mutex);

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);

// Only for GetCurrentThread(). The value read back is the value set, per thread; the thread's
// nice value follows it where the process may (a lowered thread is lowered only when it could
// come back; raising without privileges is refused by the kernel, not reported).
int GetThreadPriority(HANDLE thread);
BOOL SetThreadPriority(HANDLE thread, int priority);
void Sleep(DWORD milliseconds);
// A hint to the processor inside a wait that spins: the pause instruction, as on Windows. In
// virtual time (host/time/clock.h) it lets time pass as a read of the clock does, so that a
// wait that spins between reads of the counter gets there in a few dozen turns.
void YieldProcessorInVirtualTime();
inline void YieldProcessor() {
  YieldProcessorInVirtualTime();
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// ---- Time -----------------------------------------------------------------------------------

// Milliseconds, 32 bits, wrapping; plus the system root's clock offset (file clock_offset),
// so that tests can move time forward.
DWORD GetTickCount();
// The frequency is 0 when the environment variable VESTRAL_HOST_NO_PERFORMANCE_COUNTER is set,
// as on a machine without a performance counter.
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);

// ---- Registry (read only, over $VESTRAL_ROOT/registry.reg) ----------------------------------

#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001)))
#define KEY_QUERY_VALUE 0x0001
#define KEY_READ 0x20019
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result);
// A string value is returned with its terminating NUL; one that does not fit the caller's
// buffer gives ERROR_MORE_DATA and the size it needs, and leaves the buffer as it was.
LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize);
LSTATUS RegCloseKey(HKEY key);

// ---- Modules --------------------------------------------------------------------------------

#define MAX_PATH 260
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008
#define LOAD_LIBRARY_SEARCH_APPLICATION_DIR 0x00000200
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004

// Only "VESFIL.DLL" is known: the host's libvesfil.so. With a folder in the name it is loaded
// from that folder. A bare name takes the path in VESTRAL_HOST_VESFIL when that is set, else
// the application's folder and the loader's system search, as the flags ask; without a search
// flag it takes the standard search of Windows, which ends in the working directory.
HMODULE LoadLibraryExA(LPCSTR fileName, HANDLE file, DWORD flags);
// FROM_ADDRESS only: the module holding an address (the main program's handle for code linked
// into the program).
BOOL GetModuleHandleExA(DWORD flags, LPCSTR name, HMODULE* module);
DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
BOOL FreeLibrary(HMODULE module);

// ---- C runtime --------------------------------------------------------------------------------

#define _SH_DENYNO 0x40
// Opens a file as the C runtime does; a Windows path ("c:\dir\file") resolves under the system
// root's drive_c/.
FILE* _fsopen(const char* fileName, const char* mode, int shareFlag);

// ---- Serial communications ------------------------------------------------------------------

#include "host/win32_host_serial.h"

// A caller program for the Wine runs: loads VESTRAL.DLL as any caller does (LoadLibraryA,
// GetProcAddress) and runs commands from standard input, one a line, answering each with one
// line that starts with "ok" or "err" (the command language of the host's vestral_agent):
//
//   load | unload               LoadLibraryA / FreeLibrary of the DLL (attach / detach)
//   pid                         this process's id (GetCurrentProcessId), in decimal
//   call NAME ARG...            an export; integer arguments, "null" for a null pointer,
//                               hex bytes (e.g. "0a1b") for WriteCOM's data; the exports that
//                               take a buffer are listed below
//   state NAME                  shows a search-state buffer kept by this program (zeroed when
//                               first named)
//   probe DLL NAME ARG...       any DLL's function, through the same thunk (shows the
//                               thunk telling the two calling conventions apart)
//   quit                        leave main normally (the DLL detaches at exit)
//   crash                       end at once, without detaching anything
//
// Exports with buffers (hex in, and the whole buffer after the call in hex out; "-" for none):
//
//   call WriteCOM PORT TIMEOUT HEX|null [LENGTH]          -> ok RESULT
//   call ReadCOM PORT TIMEOUT LENGTH                      -> ok COUNT HEX WAITING|unset
//   call ZNExtendedStartSession PORT TYPE FLAGS|null      -> ok SESSION
//   call ZNBlockIO|ZNBlockStream SESSION HEX|null [LENGTH] -> ok RESULT HEX
//                               (a LENGTH beyond the data is zero-filled to that length)
//   call ZNLine SESSION HEX|null                          -> ok RESULT HEX (the 32-byte record)
//   call ZNGetAdapterSpec SESSION [null]                  -> ok RESULT HEX (89 bytes, 0xA5 where
//                                                            the library wrote nothing)
//   call ZNGetVersion [null]                              -> ok RESULT TEXT
//   call ZNFirst|ZNNext|ZNFirstAlarm|ZNNextAlarm SESSION STATE|null   -> ok RESULT HEX
//   call ZNSearch SESSION STATE|null FIRST DORESET COMMAND            -> ok RESULT HEX
//                               (STATE names a buffer of the state command; HEX is that buffer
//                               after the call)
//
// Every export is called through a thunk that pushes the arguments, calls, and measures how
// much of them the callee left on the stack: an export that does not remove its own arguments
// (not the standard calling convention) is answered with "err", whatever it returned. Every
// buffer handed over is followed by guard bytes: a call that writes past its buffer is answered
// with "err" too.
//
// Usage: vestral_caller.exe [DLL] [--no-load]     (DLL defaults to VESTRAL.DLL)
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vestral.h"

extern "C" std::int32_t CallCountingLeftover(FARPROC function, const std::int32_t* arguments,
                                             std::int32_t count, std::int32_t* leftoverBytes);

// cdecl itself; pushes arguments[count-1] .. arguments[0], calls, then restores the stack from
// a callee-saved register and reports how many bytes the callee did not pop.
asm(R"(
    .text
    .globl _CallCountingLeftover
_CallCountingLeftover:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 12(%ebp), %esi
    movl 16(%ebp), %ecx
    movl %esp, %ebx
    testl %ecx, %ecx
    jz 2f
1:  pushl -4(%esi,%ecx,4)
    decl %ecx
    jnz 1b
2:  call *8(%ebp)
    movl %ebx, %ecx
    subl %esp, %ecx
    movl %ebx, %esp
    movl 20(%ebp), %edx
    movl %ecx, (%edx)
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
)");

namespace {

HMODULE library = nullptr;
std::string libraryName = "VESTRAL.DLL";

// Exports whose result is a whole 32-bit value; every other one returns a 16-bit code.
const std::map<std::string, bool> kWideResult = {{"ZNExtendedStartSession", true}};

std::int32_t Int(const std::string& text) {
  return static_cast<std::int32_t>(std::strtol(text.c_str(), nullptr, 0));
}

std::vector<unsigned char> Hex(const std::string& text) {
  std::vector<unsigned char> bytes;
  for (std::size_t at = 0; at + 1 < text.size(); at += 2) {
    bytes.push_back(
        static_cast<unsigned char>(std::strtoul(text.substr(at, 2).c_str(), nullptr, 16)));
  }
  return bytes;
}

std::string HexOf(const unsigned char* bytes, std::size_t count) {
  std::string text;
  char two[3];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    text += two;
  }
  return text.empty() ? "-" : text;
}

std::int32_t Address(const void* pointer) {
  return static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

constexpr std::size_t kGuardBytes = 16;
constexpr unsigned char kUnwritten = 0xA5;
constexpr std::size_t kAdapterRecordBytes = 89;  // what a caller's record must hold at least

// A buffer handed to an export, followed by guard bytes that the export must leave alone.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(std::size_t size = 0, unsigned char fill = 0)
      : size_(size), bytes_(size + kGuardBytes, kUnwritten) {
    std::fill_n(bytes_.begin(), size, fill);
  }
  GuardedBuffer(const std::vector<unsigned char>& data, std::size_t size) : GuardedBuffer(size) {
    std::copy_n(data.begin(), std::min(size, data.size()), bytes_.begin());
  }
  unsigned char* data() { return bytes_.data(); }
  std::size_t size() const { return size_; }
  bool GuardIntact() const {
    return std::all_of(bytes_.begin() + static_cast<std::ptrdiff_t>(size_), bytes_.end(),
                       [](unsigned char b) { return b == kUnwritten; });
  }
  std::string Hex() const { return HexOf(bytes_.data(), size_); }

 private:
  std::size_t size_;
  std::vector<unsigned char> bytes_;
};

// The search-state buffers, by name; each lives as long as the program.
std::map<std::string, GuardedBuffer> searchStates;

GuardedBuffer& SearchState(const std::string& name) {
  auto found = searchStates.find(name);
  if (found == searchStates.end()) {
    found = searchStates.emplace(name, GuardedBuffer(sizeof(VestralSearchState))).first;
  }
  return found->second;
}

std::string State(const std::vector<std::string>& words) {
  if (words.size() != 2 || words[1] == "null") return "err usage";
  return "ok " + SearchState(words[1]).Hex();
}

// Calls a function of `module`; false when it is missing or did not pop its arguments (the
// answer is then in `failure`).
bool InvokeIn(HMODULE module, const std::string& name, const std::vector<std::int32_t>& arguments,
              std::int32_t& result, std::string& failure) {
  const FARPROC function = module == nullptr ? nullptr : GetProcAddress(module, name.c_str());
  if (function == nullptr) {
    failure = "err missing";
    return false;
  }
  std::int32_t leftover = 0;
  result = CallCountingLeftover(function, arguments.data(),
                                static_cast<std::int32_t>(arguments.size()), &leftover);
  if (leftover != 0) {
    failure =
        "err " + name + " left " + std::to_string(leftover) + " bytes of arguments on the stack";
    return false;
  }
  return true;
}

bool Invoke(const std::string& name, const std::vector<std::int32_t>& arguments,
            std::int32_t& result, std::string& failure) {
  return InvokeIn(library, name, arguments, result, failure);
}

// As Invoke, and the export must have left the guard bytes after `buffer` alone.
bool InvokeGuarded(const std::string& name, const std::vector<std::int32_t>& arguments,
                   const GuardedBuffer& buffer, std::int32_t& result, std::string& failure) {
  if (!Invoke(name, arguments, result, failure)) return false;
  if (buffer.GuardIntact()) return true;
  failure = "err " + name + " wrote past the end of its " + std::to_string(buffer.size()) +
            "-byte buffer";
  return false;
}

bool IsSearchExport(const std::string& name) {
  return name == "ZNFirst" || name == "ZNNext" || name == "ZNFirstAlarm" || name == "ZNNextAlarm" ||
         name == "ZNSearch";
}

std::string Probe(const std::vector<std::string>& words) {
  if (words.size() < 3) return "err usage";
  std::vector<std::int32_t> args;
  for (std::size_t i = 3; i < words.size(); ++i) args.push_back(Int(words[i]));
  std::int32_t result = 0;
  std::string failure;
  if (!InvokeIn(LoadLibraryA(words[1].c_str()), words[2], args, result, failure)) return failure;
  return "ok " + std::to_string(result);
}

std::string Result(const std::string& name, std::int32_t value) {
  if (kWideResult.count(name) != 0) return std::to_string(value);
  return std::to_string(static_cast<std::int16_t>(value & 0xFFFF));
}

std::string Call(const std::vector<std::string>& words) {
  if (words.size() < 2) return "err usage";
  const std::string& name = words[1];
  std::vector<std::int32_t> args;
  for (std::size_t i = 2; i < words.size(); ++i) args.push_back(Int(words[i]));
  auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : 0; };
  auto word = [&](std::size_t i) { return i + 2 < words.size() ? words[i + 2] : std::string(); };
  std::int32_t result = 0;
  std::string failure;

  if (name == "WriteCOM") {  // WriteCOM PORT TIMEOUT HEXDATA|null [LENGTH]
    std::vector<unsigned char> data = Hex(word(2));
    const std::int32_t length = words.size() > 5 ? arg(3) : static_cast<std::int32_t>(data.size());
    const std::int32_t pointer = word(2) == "null" ? 0 : Address(data.data());
    if (!Invoke(name, {arg(0), arg(1), length, pointer}, result, failure)) return failure;
    return "ok " + Result(name, result);
  }
  if (name == "ReadCOM") {  // ReadCOM PORT TIMEOUT LENGTH -> ok COUNT HEXDATA WAITING|unset
    std::vector<unsigned char> buffer(arg(2) > 0 ? static_cast<std::size_t>(arg(2)) : 0, 0);
    std::uint32_t waiting = 0xFFFFFFFF;
    if (!Invoke(name, {arg(0), arg(1), arg(2), Address(buffer.data()), Address(&waiting)}, result,
                failure)) {
      return failure;
    }
    const auto got = static_cast<std::int16_t>(result & 0xFFFF);
    const std::size_t shown = got > 0 && static_cast<std::size_t>(got) <= buffer.size()
                                  ? static_cast<std::size_t>(got)
                                  : 0;
    return "ok " + std::to_string(got) + " " + HexOf(buffer.data(), shown) + " " +
           (waiting == 0xFFFFFFFF ? std::string("unset") : std::to_string(waiting));
  }
  if (name == "ZNExtendedStartSession") {  // PORT TYPE FLAGS|null
    std::int32_t flags = arg(2);
    const std::int32_t pointer = word(2) == "null" ? 0 : Address(&flags);
    if (!Invoke(name, {arg(0), arg(1), pointer}, result, failure)) return failure;
    return "ok " + Result(name, result);
  }
  if (name == "ZNBlockIO" || name == "ZNBlockStream") {  // SESSION HEX|null [LENGTH]
    const std::vector<unsigned char> data = Hex(word(1));
    const std::int32_t length = words.size() > 4 ? arg(2) : static_cast<std::int32_t>(data.size());
    GuardedBuffer buffer(data, std::max<std::size_t>(data.size(), length > 0 ? length : 0));
    const std::int32_t pointer = word(1) == "null" ? 0 : Address(buffer.data());
    if (!InvokeGuarded(name, {arg(0), pointer, length}, buffer, result, failure)) return failure;
    return "ok " + Result(name, result) + " " + buffer.Hex();
  }
  if (name == "ZNLine") {  // SESSION HEX|null
    GuardedBuffer record(Hex(word(1)), sizeof(VestralLineRecord));
    const std::int32_t pointer = word(1) == "null" ? 0 : Address(record.data());
    if (!InvokeGuarded(name, {arg(0), pointer}, record, result, failure)) return failure;
    return "ok " + Result(name, result) + " " + record.Hex();
  }
  if (name == "ZNGetAdapterSpec") {  // SESSION [null]
    GuardedBuffer record(kAdapterRecordBytes, kUnwritten);
    const std::int32_t pointer = word(1) == "null" ? 0 : Address(record.data());
    if (!InvokeGuarded(name, {arg(0), pointer}, record, result, failure)) return failure;
    return "ok " + Result(name, result) + " " + record.Hex();
  }
  if (name == "ZNGetVersion") {  // [null]
    GuardedBuffer text(VESTRAL_VERSION_LENGTH, kUnwritten);
    const bool none = word(0) == "null";
    if (!InvokeGuarded(name, {none ? 0 : Address(text.data())}, text, result, failure)) {
      return failure;
    }
    // Up to its NUL; a text without one in the buffer is shown as none.
    const unsigned char* begin = text.data();
    const unsigned char* end = std::find(begin, begin + text.size(), '\0');
    if (none || end == begin + text.size()) return "ok " + Result(name, result);
    return "ok " + Result(name, result) + " " + std::string(begin, end);
  }
  if (IsSearchExport(name)) {  // SESSION STATE|null [FIRST DORESET COMMAND]
    const bool none = word(1) == "null";
    GuardedBuffer unused;
    GuardedBuffer& state = none ? unused : SearchState(word(1));
    std::vector<std::int32_t> arguments = {arg(0), none ? 0 : Address(state.data())};
    if (name == "ZNSearch") arguments.insert(arguments.end(), {arg(2), arg(3), arg(4)});
    if (!InvokeGuarded(name, arguments, state, result, failure)) return failure;
    return "ok " + Result(name, result) + " " + state.Hex();
  }
  // Every other export takes integers only.
  if (!Invoke(name, args, result, failure)) return failure;
  return "ok " + Result(name, result);
}

std::string Run(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) return "err empty";
  const std::string& command = words[0];
  if (command == "load") {
    if (library == nullptr) library = LoadLibraryA(libraryName.c_str());
    return library != nullptr ? "ok"
                              : "err LoadLibraryA failed, error " + std::to_string(GetLastError());
  }
  if (command == "unload") {
    if (library != nullptr) FreeLibrary(library);
    library = nullptr;
    return "ok";
  }
  if (command == "pid") return "ok " + std::to_string(GetCurrentProcessId());
  if (command == "call") return Call(words);
  if (command == "state") return State(words);
  if (command == "probe") return Probe(words);
  if (command == "crash") TerminateProcess(GetCurrentProcess(), 3);
  return "err unknown command";
}

}  // namespace

int main(int argc, char** argv) {
  bool load = true;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--no-load") {
      load = false;
    } else {
      libraryName = argument;
    }
  }
  if (load) std::cout << Run("load") << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "quit") break;
    std::cout << Run(line) << std::endl;
  }
  return 0;
}

// A caller program for the multi-process tests: loads libvestral.so as any caller does
// (dlopen, dlsym) and runs commands from standard input, one a line, answering each with one
// line that starts with "ok" or "err".
//
//   load [PATH] | unload        dlopen / dlclose the library (attach / detach); PATH replaces
//                               the library named on the command line
//   pid                         this process's id
//   call NAME ARG...            an export; up to four integer arguments, "null" for a null
//                               pointer, hex bytes (e.g. "0a1b") for WriteCOM's data,
//                               "stateN" (N 0 to 3) for one of the agent's search-state buffers
//   state N [HEX]               search-state buffer N in hex; with HEX, set it first
//   cd DIR                      change the working directory
//   become UID                  take another account's user and group id (before "load")
//   quit                        leave main normally (the library unloads at exit)
//   crash                       end at once, without unloading anything
#include <dlfcn.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

void* library = nullptr;
std::string libraryPath;

template <class F>
F Export(const std::string& name) {
  return library == nullptr ? nullptr : reinterpret_cast<F>(::dlsym(library, name.c_str()));
}

std::int32_t Int(const std::string& text) {
  return static_cast<std::int32_t>(std::strtol(text.c_str(), nullptr, 0));
}

std::vector<unsigned char> Hex(const std::string& text) {
  std::vector<unsigned char> bytes;
  for (std::size_t at = 0; at + 1 < text.size(); at += 2) {
    bytes.push_back(static_cast<unsigned char>(std::strtoul(text.substr(at, 2).c_str(), nullptr, 16)));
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

// Search-state buffers that the agent keeps for the search exports (zero at start).
constexpr std::size_t kStateBytes = 16;
unsigned char states[4][kStateBytes] = {};

// "stateN" names buffer N, "null" (or anything else) a null pointer.
void* StateArgument(const std::string& word) {
  if (word.size() == 6 && word.rfind("state", 0) == 0 && word[5] >= '0' && word[5] <= '3') {
    return states[word[5] - '0'];
  }
  return nullptr;
}

std::string State(const std::vector<std::string>& words) {
  if (words.size() < 2 || words[1].size() != 1 || words[1][0] < '0' || words[1][0] > '3') {
    return "err usage";
  }
  unsigned char* state = states[words[1][0] - '0'];
  if (words.size() > 2) {
    const std::vector<unsigned char> bytes = Hex(words[2]);
    if (bytes.size() != kStateBytes) return "err want 16 bytes";
    std::copy(bytes.begin(), bytes.end(), state);
  }
  return "ok " + HexOf(state, kStateBytes);
}

std::string Call(const std::vector<std::string>& words) {
  if (words.size() < 2) return "err usage";
  const std::string& name = words[1];
  std::vector<std::int32_t> args;
  for (std::size_t i = 2; i < words.size(); ++i) args.push_back(Int(words[i]));
  auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : 0; };
  auto word = [&](std::size_t i) { return i + 2 < words.size() ? words[i + 2] : std::string(); };

  if (name == "WriteCOM") {
    auto fn = Export<std::int16_t (*)(std::int32_t, std::int32_t, std::int32_t, unsigned char*)>(name);
    if (fn == nullptr) return "err missing";
    std::vector<unsigned char> data = Hex(word(2));
    const std::int32_t length = words.size() > 5 ? arg(3) : static_cast<std::int32_t>(data.size());
    return "ok " + std::to_string(fn(arg(0), arg(1), length, word(2) == "null" ? nullptr : data.data()));
  }
  if (name == "ReadCOM") {
    auto fn = Export<std::int16_t (*)(std::int32_t, std::int32_t, std::int32_t, unsigned char*,
                                      std::uint32_t*)>(name);
    if (fn == nullptr) return "err missing";
    std::vector<unsigned char> buffer(arg(2) > 0 ? static_cast<std::size_t>(arg(2)) : 0, 0);
    std::uint32_t waiting = 0xFFFFFFFF;
    const std::int16_t got = fn(arg(0), arg(1), arg(2), buffer.data(), &waiting);
    return "ok " + std::to_string(got) + " " +
           HexOf(buffer.data(), got > 0 ? static_cast<std::size_t>(got) : 0) + " " +
           (waiting == 0xFFFFFFFF ? std::string("unset") : std::to_string(waiting));
  }
  if (name == "ZNExtendedStartSession") {
    auto fn = Export<std::int32_t (*)(std::int32_t, std::int32_t, std::int32_t*)>(name);
    if (fn == nullptr) return "err missing";
    std::int32_t flags = arg(2);
    return "ok " + std::to_string(fn(arg(0), arg(1), word(2) == "null" ? nullptr : &flags));
  }
  if (name == "ZNFirst" || name == "ZNNext" || name == "ZNFirstAlarm" || name == "ZNNextAlarm") {
    auto fn = Export<std::int16_t (*)(std::int32_t, void*)>(name);
    if (fn == nullptr) return "err missing";
    return "ok " + std::to_string(fn(arg(0), StateArgument(word(1))));
  }
  if (name == "ZNSearch") {
    auto fn =
        Export<std::int16_t (*)(std::int32_t, void*, std::int32_t, std::int32_t, std::int32_t)>(
            name);
    if (fn == nullptr) return "err missing";
    return "ok " + std::to_string(fn(arg(0), StateArgument(word(1)), arg(2), arg(3), arg(4)));
  }
  // Every other export takes one to four integers and returns a 16-bit result.
  if (args.size() >= 4) {
    auto fn =
        Export<std::int16_t (*)(std::int32_t, std::int32_t, std::int32_t, std::int32_t)>(name);
    if (fn == nullptr) return "err missing";
    return "ok " + std::to_string(fn(arg(0), arg(1), arg(2), arg(3)));
  }
  if (args.size() == 3) {
    auto fn = Export<std::int16_t (*)(std::int32_t, std::int32_t, std::int32_t)>(name);
    if (fn == nullptr) return "err missing";
    return "ok " + std::to_string(fn(arg(0), arg(1), arg(2)));
  }
  if (args.size() <= 1) {
    auto fn = Export<std::int16_t (*)(std::int32_t)>(name);
    if (fn == nullptr) return "err missing";
    return "ok " + std::to_string(fn(arg(0)));
  }
  auto fn = Export<std::int16_t (*)(std::int32_t, std::int32_t)>(name);
  if (fn == nullptr) return "err missing";
  return "ok " + std::to_string(fn(arg(0), arg(1)));
}

std::string Run(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) return "err empty";
  const std::string& command = words[0];
  if (command == "load") {
    if (words.size() == 2) libraryPath = words[1];
    if (library == nullptr) library = ::dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    return library != nullptr ? "ok" : std::string("err ") + ::dlerror();
  }
  if (command == "unload") {
    if (library != nullptr) ::dlclose(library);
    library = nullptr;
    return "ok";
  }
  if (command == "pid") return "ok " + std::to_string(::getpid());
  if (command == "become" && words.size() == 2) {
    const auto id = static_cast<uid_t>(std::strtoul(words[1].c_str(), nullptr, 10));
    if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) {
      return "err cannot change account";
    }
    return "ok";
  }
  if (command == "call") return Call(words);
  if (command == "state") return State(words);
  if (command == "cd" && words.size() == 2) {
    return ::chdir(words[1].c_str()) == 0 ? "ok" : "err cannot change directory";
  }
  if (command == "crash") ::_exit(3);
  return "err unknown command";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vestral_agent LIBRARY [--no-load]\n");
    return 2;
  }
  libraryPath = argv[1];
  if (argc < 3 || std::string(argv[2]) != "--no-load") std::cout << Run("load") << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "quit") break;
    std::cout << Run(line) << std::endl;
  }
  return 0;
}

// The device map's entry for a remote adapter is a file of one line, "rfc2217://HOST:PORT",
// written to a temporary name beside it and renamed into place, so that an open never reads
// half of it; only its owner may write it (the library refuses one that anybody may write).
#include "platform/device_map.h"

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/remote_port.h"

namespace {

constexpr char kScheme[] = "rfc2217://";

// Colon and percent sign are let through for IPv6 addresses with a zone, such as fe80::1%eth0.
// Spaces, slashes and line breaks are refused, which keeps an entry to one line.
bool ValidHost(const std::string& host) {
  if (host.empty()) return false;
  for (const char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_' &&
        c != ':' && c != '%') {
      return false;
    }
  }
  return true;
}

// "HOST:PORT", "[IPv6]:PORT", or either after "rfc2217://": the entry's text, or "" if none.
std::string EntryOf(std::string text) {
  if (text.rfind(kScheme, 0) == 0) text.erase(0, std::strlen(kScheme));
  std::string host;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    // In "[::1]:4000" the bracket closes at index 4 and the colon must follow at 5; the host is
    // then "::1" and the port "4000". "[::1]" alone has no port and is refused.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return {};
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    // Brackets are for IPv6 only, so "[host]:4000" is no entry.
    if (host.find(':') == std::string::npos) return {};
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return {};
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // The split was at the last colon; another one before it means an IPv6 address without
    // brackets, where "::1:4000" could be read with or without a port.
    if (host.find(':') != std::string::npos) return {};
  }
  // Digits only, because strtol would also take a sign or leading spaces; at most five of them, so
  // the number cannot overflow before the range test.
  if (!ValidHost(host) || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return {};
  }
  const long number = std::strtol(port.c_str(), nullptr, 10);
  if (number < 1 || number > 65535) return {};
  return std::string(kScheme) + text;
}

bool RootConfigured() {
  const char* configured = std::getenv("VESTRAL_ROOT");
  // A variable that is set but empty counts as not set.
  return configured != nullptr && configured[0] != '\0';
}

// Where the library finds the system root: $VESTRAL_ROOT, else the user's private folder.
std::string RootPath() {
  if (RootConfigured()) return std::getenv("VESTRAL_ROOT");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative XDG_RUNTIME_DIR is ignored in favour of /tmp. The user id keeps users apart where
  // they share that folder: user 1000 gets /tmp/vestral-1000.
  return (runtime != nullptr && runtime[0] == '/' ? std::string(runtime) : "/tmp") + "/vestral-" +
         std::to_string(::getuid());
}

}  // namespace

// The checks of the library's own: a root of VESTRAL_ROOT is an absolute path to a directory
// this process may use (made when missing); the default one is a private folder of the user's.
Failure SystemRootFolder(std::string& root) {
  root = RootPath();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  struct stat info = {};
  std::string why;
  if (RootConfigured()) {
    if (root[0] != '/') {
      why = "VESTRAL_ROOT is no absolute path";
    } else {
      // Makes the parents from the top down: for /a/b/c first /a, then /a/b, and the root itself
      // after the loop. The results of mkdir are not looked at, since a folder that exists already
      // is the usual case; the stat below decides.
      for (std::size_t slash = root.find('/', 1); slash != std::string::npos;
           slash = root.find('/', slash + 1)) {
        ::mkdir(root.substr(0, slash).c_str(), 0700);
      }
      ::mkdir(root.c_str(), 0700);
      if (::stat(root.c_str(), &info) != 0) {
        why = std::string("it cannot be made: ") + std::strerror(errno);
      } else if (!S_ISDIR(info.st_mode)) {
        why = "it is not a directory";
      } else if (::access(root.c_str(), R_OK | W_OK | X_OK) != 0) {
        why = std::strerror(errno);
      }
    }
  } else {
    ::mkdir(root.c_str(), 0700);
    // lstat looks at the name itself, so a symbolic link is refused here even if it leads to a
    // directory. A root from VESTRAL_ROOT may be a link, as stat follows it.
    if (::lstat(root.c_str(), &info) != 0) {
      why = std::string("it cannot be made: ") + std::strerror(errno);
    } else if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
      why = "it is not a private directory of yours";
    }
  }
  if (why.empty()) return Success();
  return Fail(kUnusable, "the system root " + root + " cannot be used: " + why);
}

namespace {

std::string Describe(const std::string& path, int port) {
  struct stat entry = {};
  if (::lstat(path.c_str(), &entry) != 0) {
    // COM1 is ttyS0; COM0 comes before the first tty and has none.
    if (port == 0) return "no entry: the port has no serial device without one";
    return "no entry: the port is /dev/ttyS" + std::to_string(port - 1);
  }
  if (S_ISLNK(entry.st_mode)) {
    char target[4096];
    // readlink adds no terminator, so the string is built from the length; a failure gives an
    // empty one.
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
    const std::string to(target, length > 0 ? static_cast<std::size_t>(length) : 0);
    struct stat device = {};
    // stat follows the link to its end, where a socket marks an emulated adapter and a tty does
    // not.
    const bool socket = ::stat(path.c_str(), &device) == 0 && S_ISSOCK(device.st_mode);
    return to + (socket ? " (an emulated adapter)" : "");
  }
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

}  // namespace

bool CheckRemote(const Options& options, std::string& error) {
  if (options.sim) {
    error = "remote changes the device map of your system root, which --sim does not use";
    return false;
  }
  // Without an argument the command only shows the entry, so there is nothing to check.
  if (options.arguments.empty() || options.arguments[0] == "none" ||
      !EntryOf(options.arguments[0]).empty()) {
    return true;
  }
  error = "remote takes HOST:PORT (rfc2217://HOST:PORT, [IPv6]:PORT) or none, not \"" +
          options.arguments[0] + "\"";
  return false;
}

Failure Remote(Context& context) {
  const int port = context.options.port;
  std::string root;
  Failure failure = SystemRootFolder(root);
  if (failure.failed()) return failure;
  const std::string folder = root + "/devices";
  const std::string path = folder + "/com" + std::to_string(port);
  const std::vector<std::string>& arguments = context.options.arguments;
  if (!arguments.empty() && arguments[0] == "none") {
    // An entry that is not there is already removed, so "none" may be repeated.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Fail(kUnusable, "cannot remove " + path + ": " + std::strerror(errno));
    }
  } else if (!arguments.empty()) {
    ::mkdir(root.c_str(), 0700);
    ::mkdir(folder.c_str(), 0700);
    // The temporary file lies in the same folder because rename replaces a file in one step only
    // within one file system. mkstemp overwrites the X's in place, so `temporary` then holds the
    // real name.
    std::string temporary = folder + "/.com" + std::to_string(port) + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());  // mode 0600
    if (fd < 0) return Fail(kUnusable, "cannot write in " + folder + ": " + std::strerror(errno));
    // Needs an argument that CheckRemote has accepted; EntryOf gives an empty text for others.
    const std::string line = EntryOf(arguments[0]) + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
      const std::string why = std::strerror(errno);
      ::unlink(temporary.c_str());
      return Fail(kUnusable, "cannot write " + path + ": " + why);
    }
  }
  // Read back from the device map rather than taken from the argument, so the answer shows what is
  // there now, after a change as well as without one.
  const std::string device = Describe(path, port);
  context.out.Print(PortName(port) + ": " + device + "\n",
                    Json::Object()
                        .Add("command", Json::String("remote"))
                        .Add("port", Json::Number(port))
                        .Add("device", Json::String(device)));
  return Success();
}

// Gives "HOST:PORT" without the scheme, or an empty string when the port has no valid remote
// entry. It only reads: unlike SystemRootFolder, it neither makes nor checks the root.
std::string RemoteAddressOf(int port) {
  std::string root = RootPath();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const std::string path = root + "/devices/com" + std::to_string(port);
  // Only a regular file is opened: the entry may be a link to a tty, whose open would raise
  // its DTR and RTS, the adapter's power.
  struct stat info = {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  // O_NONBLOCK and O_NOCTTY matter if the name has come to mean something else since the stat: the
  // open then neither waits nor gains a controlling terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return {};
  char text[512];
  ssize_t got = -1;
  // Checks the opened file itself, since the path may have been replaced between stat and open.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) got = ::read(fd, text, sizeof text);
  ::close(fd);
  if (got <= 0) return {};
  std::string line(text, static_cast<std::size_t>(got));
  // Without a line break find gives npos, and erase would throw on that; min turns it into the
  // length, where nothing is erased.
  line.erase(std::min(line.find('\n'), line.size()));
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  // EntryOf also takes an address without the scheme, but in the map the scheme is required, so it
  // is tested separately.
  if (line.rfind(kScheme, 0) != 0 || EntryOf(line).empty()) return {};
  return line.substr(std::strlen(kScheme));
}

namespace {

// What the message names: the device a link leads to, else the path.
std::string Shown(const std::string& path) {
  char resolved[PATH_MAX];
  // realpath follows the whole chain but fails if the device is missing. readlink then still gives
  // the link's own target, so that a message can name the absent device.
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  char target[4096];
  const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : path;
}

std::string Refused(const std::string& name, const std::string& shown, const struct stat& device) {
  // Joining the group helps only if it may both read and write: mode 0660 names the device's own
  // group, 0600 falls back to "dialout", as does a group id without a name.
  const group* owners = (device.st_mode & 060) == 060 ? ::getgrgid(device.st_gid) : nullptr;
  const std::string group = owners != nullptr ? owners->gr_name : "dialout";
  return name + " cannot be opened: you may not open " + shown + " (join the group " + group +
         ", which may, then log in again)";
}

}  // namespace

Failure WhyPortFails(int port) {
  std::string root;
  if (SystemRootFolder(root).failed()) return Success();
  const std::string name = PortName(port);
  std::string path = root + "/devices/com" + std::to_string(port);
  struct stat entry = {};
  // A link whose target is missing still counts as an entry here, because lstat does not follow
  // it. Without an entry COM3 stands for /dev/ttyS2.
  if (::lstat(path.c_str(), &entry) != 0) {
    if (port == 0) {
      return Fail(kPortUnavailable, name + " cannot be opened: it has no serial device (no " +
                                        "entry devices/com0 in the system root names one)");
    }
    path = "/dev/ttyS" + std::to_string(port - 1);
  }
  // Worked out before the stat, since its own system calls would change the errno that the message
  // below depends on.
  const std::string shown = Shown(path);
  struct stat device = {};
  if (::stat(path.c_str(), &device) != 0) {
    const std::string why = errno == ENOENT ? "there is no " + shown + " (no such port)"
                                            : shown + ": " + std::strerror(errno);
    return Fail(kPortUnavailable, name + " cannot be opened: " + why);
  }
  // A simulated adapter's socket or a remote adapter's entry fails for reasons of its own.
  if (!S_ISCHR(device.st_mode)) return Success();
  // Only a plain lack of permission is answered here; for other errors the open below gives the
  // reason.
  if (::access(path.c_str(), R_OK | W_OK) != 0 && errno == EACCES) {
    return Fail(kPortUnavailable, Refused(name, shown, device));
  }
  // Without O_NONBLOCK the open of a serial line could wait for a carrier signal.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  const std::string held =
      name + " is in use by a program that does not use this library (it holds " + shown + ")";
  if (fd < 0) {
    // A tty that another program has put into exclusive mode refuses further opens with EBUSY.
    if (errno == EBUSY) return Fail(kPortInUse, held);
    if (errno == EACCES || errno == EPERM)
      return Fail(kPortUnavailable, Refused(name, shown, device));
    return Fail(kPortUnavailable,
                name + " cannot be opened: " + shown + ": " + std::strerror(errno));
  }
  // A character device need not be a tty: /dev/null opens without error and is then reported as no
  // serial port. The lock is tried on a tty only, and closing the descriptor gives it up again.
  const bool tty = ::isatty(fd) != 0;
  // Serial programs lock the tty they hold, as the library's own open does.
  const bool locked = tty && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  if (locked) return Fail(kPortInUse, held);
  if (!tty)
    return Fail(kPortUnavailable, name + " cannot be opened: " + shown + " is no serial port");
  return Success();
}

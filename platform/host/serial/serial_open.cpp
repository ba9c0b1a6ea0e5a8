// CreateFileA for serial ports: "COMn" is a device of this process plugged in there
// (serial_inprocess.h), else what the root's devices/comN names (the socket of a simulated
// device, a file naming a network serial port, or a link to one of them or to a tty), else
// /dev/ttyS{n-1}.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <strings.h>

#include "host/serial/serial_device.h"
#include "host/system/system_root.h"

namespace {

// The port number of "COMn" (also "\\.\COMn"), or -1 for any other name.
long PortNumber(const char* name) {
  if (std::strncmp(name, "\\\\.\\", 4) == 0) name += 4;
  if (::strncasecmp(name, "COM", 3) != 0) return -1;
  name += 3;
  if (*name == '\0') return -1;
  long number = 0;
  for (; *name != '\0'; ++name) {
    if (!std::isdigit(static_cast<unsigned char>(*name)) || number > 100000) return -1;
    number = number * 10 + (*name - '0');
  }
  return number;
}

DWORD ErrorOfOpen(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EBUSY: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_FILE_NOT_FOUND;  // no such device, or nobody behind it
  }
}

int MoveAboveStandardStreams(int fd) {
  if (fd < 0 || fd >= 3) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

int ConnectSocket(const std::string& path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

HANDLE Fail(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

}  // namespace

HANDLE CreateFileA(LPCSTR fileName, DWORD /*desiredAccess*/, DWORD /*shareMode*/,
                   LPSECURITY_ATTRIBUTES /*attributes*/, DWORD /*creationDisposition*/,
                   DWORD /*flagsAndAttributes*/, HANDLE /*templateFile*/) {
  if (fileName == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const long port = PortNumber(fileName);
  if (port < 0) return Fail(ERROR_FILE_NOT_FOUND);
  HANDLE inProcess = INVALID_HANDLE_VALUE;
  if (host::OpenInProcessPort(port, inProcess)) return inProcess;

  // Without its root the port is not known: its device map may name another device.
  if (!host::SystemRootProblem().empty()) return Fail(ERROR_PATH_NOT_FOUND);
  std::string path = host::RootPath("devices/com" + std::to_string(port));
  struct stat entry = {};
  if (::lstat(path.c_str(), &entry) != 0) path = "/dev/ttyS" + std::to_string(port - 1);
  struct stat target = {};
  if (::stat(path.c_str(), &target) != 0) return Fail(ERROR_FILE_NOT_FOUND);

  int fd = -1;
  host::SerialDriverKind kind = host::SerialDriverKind::Tty;
  if (S_ISSOCK(target.st_mode)) {
    kind = host::SerialDriverKind::Simulated;
    fd = ConnectSocket(path);
  } else if (S_ISREG(target.st_mode)) {
    kind = host::SerialDriverKind::Network;
    DWORD error = ERROR_FILE_NOT_FOUND;
    fd = host::OpenNetworkPort(path, error);
    if (fd < 0) return Fail(error);
  } else if (S_ISCHR(target.st_mode)) {
    fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && ::isatty(fd) == 0) {
      ::close(fd);
      return Fail(ERROR_FILE_NOT_FOUND);
    }
    // A COM port is one program's at a time. A program that holds the tty locked (as serial
    // programs lock theirs) has it; the lock taken here goes with the last handle to this open,
    // duplicates in other processes included.
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      return Fail(error == EWOULDBLOCK ? ERROR_ACCESS_DENIED : ErrorOfOpen(error));
    }
  } else {
    return Fail(ERROR_FILE_NOT_FOUND);
  }
  fd = MoveAboveStandardStreams(fd);
  if (fd < 0) return Fail(ErrorOfOpen(errno));

  std::shared_ptr<host::SerialObject> device = host::CreateSerialDevice(fd, kind);
  if (!device) {
    const DWORD error = GetLastError();
    ::close(fd);
    return Fail(error);
  }
  HANDLE handle = host::RegisterHandle(fd, device);
  if (handle == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  SetLastError(ERROR_SUCCESS);
  return handle;
}

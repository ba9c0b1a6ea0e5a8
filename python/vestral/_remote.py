"""A port that the system root's device map points at a remote adapter (Linux): why it cannot
be opened, found by connecting as the library does, with the time-outs the library gives each
step, since the library's own result does not tell. On Windows a network serial port is the
system's own COM port, and none of this applies."""
from __future__ import annotations

import errno
import os
import select
import socket
import stat
import time
from typing import Optional

from . import _root

_SCHEME = "rfc2217://"
# What the library gives the TCP connection, and then the server's agreement to the COM port
# option (its host layer's time-outs).
_CONNECT_TIME = 3
_ANSWER_TIME = 3
# Telnet: IAC WILL COM-PORT-OPTION asks; the server answers IAC DO or IAC DONT.
_IAC, _WILL, _DO, _DONT, _COM_PORT = 255, 251, 253, 254, 44


def address_of(port: int, root: Optional[str]) -> Optional[str]:
    """"HOST:PORT" of the server the device map points the port at, or None."""
    if os.name != "posix":
        return None
    path = os.path.join(_root.path(root), "devices", f"com{port}")
    # Only a regular file is opened: the entry may be a link to a tty, whose open would raise
    # its DTR and RTS, the adapter's power.
    if not os.path.isfile(path):
        return None
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError:
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        line = os.read(fd, 512).decode("ascii", "replace").split("\n")[0].strip()
    finally:
        os.close(fd)
    if not line.startswith(_SCHEME) or ":" not in line[len(_SCHEME):]:
        return None
    return line[len(_SCHEME):]


def _answer(connection: socket.socket, address: str) -> Optional[str]:
    try:
        connection.sendall(bytes([_IAC, _WILL, _COM_PORT]))
    except OSError as failure:
        return f"connection to {address} lost: {failure.strerror}"
    end = time.monotonic() + _ANSWER_TIME
    stream = b""
    while (left := end - time.monotonic()) > 0:
        if not select.select([connection], [], [], left)[0]:
            break
        try:
            got = connection.recv(256)
        except OSError:
            got = b""
        if not got:
            return f"{address} closed the connection"
        stream = stream[-2:] + got
        for i in range(len(stream) - 2):
            if stream[i] == _IAC and stream[i + 2] == _COM_PORT:
                if stream[i + 1] == _DO:
                    return None
                if stream[i + 1] == _DONT:
                    return f"{address} refused the COM port option (no serial port)"
    return f"{address} did not answer (timed out after {_ANSWER_TIME} s)"


def why_fails(address: str) -> Optional[str]:
    """Why the server at `address` cannot be opened as a network serial port now: "connection
    to HOST:PORT refused", "... timed out after 3 s", ...; None when it answers as one."""
    host, _, service = address.rpartition(":")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    try:
        candidates = socket.getaddrinfo(host, int(service), type=socket.SOCK_STREAM)
    except (OSError, ValueError) as failure:
        return f"the address of {host} is not found ({failure})"
    end = time.monotonic() + _CONNECT_TIME
    error = 0
    for family, kind, protocol, _, target in candidates:
        connection = socket.socket(family, kind, protocol)
        try:
            connection.settimeout(max(end - time.monotonic(), 0.001))
            connection.connect(target)
        except socket.timeout:
            error = errno.ETIMEDOUT
            connection.close()
            continue
        except OSError as failure:
            error = failure.errno or 0
            connection.close()
            continue
        with connection:
            connection.setblocking(True)
            return _answer(connection, address)
    if error == errno.ECONNREFUSED:
        return f"connection to {address} refused"
    if error == errno.ETIMEDOUT:
        return f"connection to {address} timed out after {_CONNECT_TIME} s"
    return f"connection to {address} failed: {os.strerror(error)}"

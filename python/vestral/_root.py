"""The system root of the Linux build, checked as the library checks it, and what the root's
device map says a port is, asked when the library could not open it (the library's results do
not tell why)."""
from __future__ import annotations

import errno
import os
import stat
from typing import Optional, Tuple


def path(root: Optional[str]) -> str:
    """The root: `root` ($VESTRAL_ROOT), else the user's private folder."""
    if root:
        return root.rstrip("/") or "/"
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    return f"{runtime if runtime.startswith('/') else '/tmp'}/vestral-{os.getuid()}"


def problem() -> Optional[str]:
    """"the system root R cannot be used: WHY" for a root the library cannot use (which then
    fails every call that needs it), else None. A root of $VESTRAL_ROOT is an absolute path to
    a directory this process may use, made when missing; the default one is a private folder
    of the user's."""
    if os.name != "posix":
        return None
    configured = os.environ.get("VESTRAL_ROOT") or None
    root = path(configured)
    why = None
    if configured:
        if not root.startswith("/"):
            why = "VESTRAL_ROOT is no absolute path"
        else:
            try:
                os.makedirs(root, mode=0o700, exist_ok=True)
            except OSError:
                pass
            try:
                info = os.stat(root)
            except OSError as failure:
                why = f"it cannot be made: {failure.strerror}"
            else:
                if not stat.S_ISDIR(info.st_mode):
                    why = "it is not a directory"
                elif not os.access(root, os.R_OK | os.W_OK | os.X_OK):
                    why = os.strerror(errno.EACCES)
    else:
        try:
            os.mkdir(root, 0o700)
        except OSError:
            pass
        try:
            info = os.lstat(root)
        except OSError as failure:
            why = f"it cannot be made: {failure.strerror}"
        else:
            if (not stat.S_ISDIR(info.st_mode) or info.st_uid != os.getuid()
                    or info.st_mode & 0o077):
                why = "it is not a private directory of yours"
    return f"the system root {root} cannot be used: {why}" if why else None


def _refused(name: str, shown: str, info: os.stat_result) -> str:
    import grp  # Linux only, as this is
    group = "dialout"
    if info.st_mode & 0o060 == 0o060:
        try:
            group = grp.getgrgid(info.st_gid).gr_name
        except KeyError:
            pass
    return (f"{name} cannot be opened: you may not open {shown} (join the group {group}, which "
            "may, then log in again)")


def why_port_fails(port: int, root: Optional[str]) -> Optional[Tuple[bool, str]]:
    """Why the library could not open COM`port`, found by asking its device as the library
    opens it: (in use, words), e.g. (False, "COM1 cannot be opened: there is no /dev/ttyS0 (no
    such port)") or (True, "COM1 is in use by a program that does not use this library (it holds
    /dev/ttyUSB0)"); None when nothing tells."""
    if os.name != "posix" or problem() is not None:
        return None
    import fcntl  # Linux only, as this is
    name = f"COM{port}"
    device = os.path.join(path(root), "devices", f"com{port}")
    if not os.path.lexists(device):
        device = f"/dev/ttyS{port - 1}"
    shown = os.path.realpath(device) if os.path.exists(device) else (
        os.readlink(device) if os.path.islink(device) else device)
    try:
        info = os.stat(device)
    except OSError as failure:
        why = (f"there is no {shown} (no such port)" if failure.errno == errno.ENOENT
               else f"{shown}: {failure.strerror}")
        return False, f"{name} cannot be opened: {why}"
    if not stat.S_ISCHR(info.st_mode):
        return None  # a simulated adapter's socket, a remote adapter: reasons of their own
    if not os.access(device, os.R_OK | os.W_OK):
        return False, _refused(name, shown, info)
    held = f"{name} is in use by a program that does not use this library (it holds {shown})"
    try:
        fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as failure:
        if failure.errno == errno.EBUSY:
            return True, held
        if failure.errno in (errno.EACCES, errno.EPERM):
            return False, _refused(name, shown, info)
        return False, f"{name} cannot be opened: {shown}: {failure.strerror}"
    try:
        if not os.isatty(fd):
            return False, f"{name} cannot be opened: {shown} is no serial port"
        # Serial programs lock the tty they hold, as the library's own open does.
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return True, held
        except OSError:
            pass
    finally:
        os.close(fd)
    return None

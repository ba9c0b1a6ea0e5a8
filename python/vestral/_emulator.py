"""An emulated adapter (the project's vestral-sim) for programs and tests without hardware."""
from __future__ import annotations

import atexit
import logging
import os
import pathlib
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
from types import FrameType, TracebackType
from typing import Iterable, List, NoReturn, Optional, Set, SupportsIndex, Tuple, Type, Union

from . import _library
from ._arguments import kind_of, port_number
from ._errors import ArgumentError, LibraryError
from ._identity import DeviceId

_log = logging.getLogger("vestral")

_START_LIMIT = 10.0  # seconds for the emulator to start, or to answer a command
_STATUS = re.compile(rb"^(command|data) mode, \d+ baud, level ")

# One private system root for the process: the library takes the root it finds when it loads,
# and keeps it, so every emulated adapter of the process is a port of that same root. The
# process holds a lock in it for its life (a lock that dies with its process), so that a root
# that its program left behind (killed by SIGKILL) is known and removed by the next start.
_ROOT_PREFIX = "vestral-sim-"
_OWNER_LOCK = "owner.lock"
_lock = threading.Lock()
_root: Optional[str] = None
_root_owner = 0  # the process that made the root: a child made by fork() leaves it alone
_root_lock = -1  # the descriptor of the root's lock
_root_before: Optional[str] = None  # $VESTRAL_ROOT before the private root replaced it
_running: Set["EmulatedAdapter"] = set()


def _simulator() -> str:
    explicit = os.environ.get("VESTRAL_SIM")
    if explicit:
        if not os.access(explicit, os.X_OK):
            raise LibraryError(f"VESTRAL_SIM names {explicit}, which is not a program")
        return explicit
    for candidate in _library.beside_library("vestral-sim", "sim"):
        if os.access(candidate, os.X_OK) and candidate.is_file():
            return str(candidate)
    found = shutil.which("vestral-sim")
    if found is None:
        raise LibraryError("cannot find the emulator vestral-sim beside the library or on the "
                           "PATH; set VESTRAL_SIM to its path")
    return found


def _clear_leftovers() -> None:
    """Removes the private roots that this user's programs left behind when they ended without
    removing them: those whose lock nobody holds."""
    import fcntl  # Linux only, as the emulated adapter is
    folder = tempfile.gettempdir()
    try:
        names = [name for name in os.listdir(folder) if name.startswith(_ROOT_PREFIX)]
    except OSError:
        return
    for name in names:
        root = os.path.join(folder, name)
        try:
            info = os.lstat(root)
            if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.getuid():
                continue
            # No lock: not a root of this package's, or one that is being made.
            held = os.open(os.path.join(root, _OWNER_LOCK),
                           os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            continue  # its program runs
        finally:
            os.close(held)
        shutil.rmtree(root, ignore_errors=True)
        _log.debug("removed %s, left behind by a program that ended without removing it", root)


def _make_root() -> Tuple[str, int]:
    """A new private root, mode 0700, and the descriptor of its lock, held."""
    import fcntl
    root = tempfile.mkdtemp(prefix=_ROOT_PREFIX)
    # Locked before it has its name, so that no other start takes the root for a leftover.
    making = os.path.join(root, _OWNER_LOCK + ".new")
    held = os.open(making, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    fcntl.flock(held, fcntl.LOCK_EX)
    os.rename(making, os.path.join(root, _OWNER_LOCK))
    return root, held


def _private_root() -> str:
    """The process's private root, made (and made $VESTRAL_ROOT) by the first adapter."""
    global _root, _root_before, _root_owner, _root_lock
    library = _library.loaded()
    if _root is not None and (library is None or library.root == _root):
        return _root
    if library is not None:
        where = f"the system root {library.root}" if library.root else "its default system root"
        raise LibraryError(
            f"the VESTRAL library is already loaded in this process, with {where}, and takes "
            "no other: start the EmulatedAdapter before the first Session (or any other call "
            "of the library), or use it in a process of its own")
    _clear_leftovers()
    _root_before = os.environ.get("VESTRAL_ROOT")
    _root, _root_lock = _make_root()
    _root_owner = os.getpid()
    os.environ["VESTRAL_ROOT"] = _root
    _catch_terminate()
    _log.debug("made the private root %s", _root)
    return _root


def _remove_root() -> None:
    """Removes the root, when this process made it."""
    global _root, _root_lock
    if _root is None or _root_owner != os.getpid():
        return
    shutil.rmtree(_root, ignore_errors=True)
    os.close(_root_lock)
    _log.debug("removed the private root %s", _root)
    _root, _root_lock = None, -1


def _release_root() -> None:
    """Once no adapter runs: the root goes, unless the library has taken it for good."""
    if _root is None or _running or _library.loaded() is not None:
        return
    if _root_before is None:
        os.environ.pop("VESTRAL_ROOT", None)
    else:
        os.environ["VESTRAL_ROOT"] = _root_before
    _remove_root()
    _let_terminate_be()


def _catch_terminate() -> None:
    """SIGTERM removes the root too, where the program has no handler of its own for it (its
    action is the default one) and from the main thread, which alone may set one: the handler
    removes the root, then ends the program by the signal's default action, as it would have
    ended without the handler. A handler that the program sets later replaces this one."""
    if threading.current_thread() is not threading.main_thread():
        return
    try:
        if signal.getsignal(signal.SIGTERM) is signal.SIG_DFL:
            signal.signal(signal.SIGTERM, _on_terminate)
    except (ValueError, OSError):
        pass


def _let_terminate_be() -> None:
    """The default action again, when the handler is still this package's."""
    if threading.current_thread() is not threading.main_thread():
        return
    try:
        if signal.getsignal(signal.SIGTERM) is _on_terminate:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
    except (ValueError, OSError):
        pass


def _on_terminate(number: int, frame: Optional[FrameType]) -> None:
    # No lock: the signal may come while the main thread holds one. The emulators end with
    # the program, as the pipes of their standard input close.
    _remove_root()
    signal.signal(number, signal.SIG_DFL)
    signal.raise_signal(number)


@atexit.register
def _at_exit() -> None:
    if _root_owner != os.getpid():
        return  # a child made by fork(): the adapters and the root are its parent's
    for adapter in list(_running):
        adapter.stop()
    _remove_root()


def _after_fork_in_child() -> None:
    global _lock
    _lock = threading.Lock()  # another thread of the parent may have held it


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


BusLines = Union[None, str, "os.PathLike[str]", Iterable[Union[str, DeviceId]]]


class EmulatedAdapter:
    """An emulated SK4410R adapter with a simulated bus, on a port of a private system root,
    as the vestral tool's ``--sim`` has it::

        with vestral.EmulatedAdapter() as adapter, vestral.Session(port=adapter.port) as s:
            print(list(s.search()))

    ``bus`` is None for the emulator's default bus, the path of a bus file in
    the format of ``vestral-sim --bus``, or its lines: devices as ``"28:1A2B"`` (family and
    serial number in hexadecimal; add ``":alarm"`` for a device with its alarm set) or
    DeviceId objects, and ``"short"``; ``[]`` is an empty bus. ``port`` is the first port free
    from 1 when not given.

    The private root is made by the process's first adapter, which points $VESTRAL_ROOT at it,
    since the library takes its root when it loads: start the first adapter before the first
    Session. Later adapters of the process are further ports of that root. It is removed when
    the process ends, also by SIGTERM where the program has no handler of its own for it (or
    when the last adapter stops before the library was loaded); a root that a killed program
    left behind (SIGKILL) is removed by the next program's first adapter. The emulator runs as
    a program of its own (vestral-sim: $VESTRAL_SIM, else beside the library, else on the
    PATH), which ends with this program however this one ends. An adapter belongs to the
    process that started it: a child made by fork() leaves it and the root alone.
    """

    port: int
    root: str

    def __init__(self, bus: BusLines = None, port: Optional[int] = None) -> None:
        if port is not None:
            port = port_number(port)
        if isinstance(bus, (str, os.PathLike)):
            if os.path.isdir(bus):
                raise ArgumentError(f"cannot read the bus file {os.fspath(bus)}: it is a "
                                    "directory")
            if not os.access(bus, os.R_OK):
                raise ArgumentError(f"cannot read the bus file {os.fspath(bus)}")
            self._bus_file: Optional[str] = os.fspath(bus)
            self._bus_lines: Optional[List[str]] = None
        elif bus is None:
            self._bus_file, self._bus_lines = None, None
        else:
            try:
                lines = list(bus)
            except TypeError:
                raise TypeError(f"a bus is a bus file or its lines, not {kind_of(bus)} "
                                f"{bus!r}") from None
            for line in lines:
                if not isinstance(line, (str, DeviceId)):
                    raise TypeError(f"a line of a bus is a text or a DeviceId, not "
                                    f"{kind_of(line)} {line!r}")
            self._bus_file, self._bus_lines = None, [str(line) for line in lines]
        self._wanted_port = port
        self.port = -1
        self.root = ""
        self._process: Optional[subprocess.Popen[bytes]] = None
        self._owner = 0  # the process that started it
        self._output = b""

    def __repr__(self) -> str:
        return (f"<vestral.EmulatedAdapter COM{self.port}>" if self._process
                else "<vestral.EmulatedAdapter, stopped>")

    def __enter__(self) -> "EmulatedAdapter":
        return self.start()

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.stop()

    def __reduce_ex__(self, protocol: SupportsIndex) -> NoReturn:
        raise TypeError(f"cannot pickle {self!r}: an emulated adapter belongs to the process "
                        "that started it")

    def start(self) -> "EmulatedAdapter":
        """Starts the emulator and links its port; the port number is then ``port``."""
        if sys.platform == "win32":
            raise LibraryError("the emulated adapter runs with the Linux build only")
        if self._process is not None:
            self._check_process()
            return self
        with _lock:
            program = _simulator()
            root = _private_root()
            try:
                self._launch(program, root)
            except BaseException:
                _release_root()
                raise
            _running.add(self)
        return self

    def _launch(self, program: str, root: str) -> None:
        taken = {adapter.port for adapter in _running}
        devices = pathlib.Path(root, "devices")
        free = [n for n in list(range(1, 16)) + [0]
                if n not in taken and not os.path.lexists(devices / f"com{n}")]
        port = self._wanted_port if self._wanted_port is not None else (free or [-1])[0]
        if port not in free:
            raise ArgumentError(f"COM{port} of the emulated adapters' root is taken" if port >= 0
                                else "every port of the emulated adapters' root is taken")
        command = [program, "--socket", os.path.join(root, f"adapter{port}.sock"),
                   "--com", str(port), "--root", root, "--stop-at-eof"]
        bus_file = self._bus_file
        if self._bus_lines is not None:
            bus_file = os.path.join(root, f"bus{port}.txt")
            with open(bus_file, "w", encoding="utf-8") as file:
                file.write("".join(line + "\n" for line in self._bus_lines))
        if bus_file is not None:
            command += ["--bus", bus_file]
        errors = tempfile.TemporaryFile()
        # Standard input is the emulator's lifeline: it stops when the pipe closes.
        process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=errors)
        _log.debug("COM%d: started the emulated adapter, process %d: %s", port, process.pid,
                   " ".join(command))
        self._process = process
        self._owner = os.getpid()
        self._output = b""
        try:
            self._read_until(re.compile(rf"^vestral-sim: COM{port} of ".encode()))
            self.command("")  # what it printed as it started (its devices) is not an answer
        except LibraryError:
            self._end_process()
            errors.seek(0)
            said = errors.read().decode(errors="replace").strip()
            if bus_file is not None and said.startswith(f"vestral-sim: {bus_file}: "):
                raise ArgumentError("the bus: " + said[len(f"vestral-sim: {bus_file}: "):]
                                    ) from None
            raise LibraryError(f"the emulated adapter did not start: {said or program}") from None
        finally:
            errors.close()
        self.port = port
        self.root = root

    def _read_until(self, pattern: "re.Pattern[bytes]") -> List[bytes]:
        """The emulator's lines up to the first that matches, which ends the list."""
        process = self._process
        assert process is not None and process.stdout is not None
        deadline = time.monotonic() + _START_LIMIT
        lines: List[bytes] = []
        while True:
            while b"\n" in self._output:
                line, self._output = self._output.split(b"\n", 1)
                lines.append(line)
                if pattern.search(line):
                    return lines
            left = deadline - time.monotonic()
            readable = select.select([process.stdout], [], [], max(left, 0))[0] if left > 0 else []
            chunk = os.read(process.stdout.fileno(), 4096) if readable else b""
            if not chunk:
                raise LibraryError("the emulated adapter "
                                   + ("stopped" if readable else "did not answer in time"))
            self._output += chunk

    def command(self, line: str) -> str:
        """Runs a command of the emulator's console and returns its answer: "devices",
        "add 28:1A2B", "remove ID", "alarm ID on", "short on", "silent on" (no answers at all),
        "unplug", "replug", ... (vestral-sim --help lists them)."""
        if not isinstance(line, str):
            raise TypeError(f"a command is a text, not {kind_of(line)} {line!r}")
        process = self._process
        if process is None or process.stdin is None:
            raise LibraryError("the emulated adapter is not running")
        self._check_process()
        if "\n" in line:
            raise ArgumentError("one command at a time")
        # The answer of a status command after it marks the end of the answer.
        process.stdin.write(line.encode() + b"\nstatus\n")
        process.stdin.flush()
        lines = self._read_until(_STATUS)
        if line.split()[:1] == ["status"]:
            self._read_until(_STATUS)
        else:
            lines.pop()
        answer = "".join(text.decode(errors="replace") + "\n" for text in lines)
        if line:
            _log.debug("COM%d: emulator command %r: %r", self.port, line, answer)
        return answer

    def _check_process(self) -> None:
        if self._owner != os.getpid():
            raise LibraryError(f"this emulated adapter belongs to process {self._owner}, which "
                               "started it")

    def stop(self) -> None:
        """Stops the emulator and takes its port away; nothing when it is not running (nor in a
        child made by fork(), whose parent's adapter it is)."""
        if self._owner != os.getpid():
            return
        with _lock:
            if self._process is None:
                return
            _log.debug("COM%d: stopping the emulated adapter", self.port)
            self._end_process()
            _running.discard(self)
            if self.root:
                for leftover in (f"devices/com{self.port}", f"adapter{self.port}.sock",
                                 f"bus{self.port}.txt"):
                    try:
                        os.unlink(os.path.join(self.root, leftover))
                    except OSError:
                        pass
            _release_root()

    def _end_process(self) -> None:
        process, self._process = self._process, None
        if process is None:
            return
        if process.stdin is not None:
            try:
                process.stdin.close()  # it stops at the end of its input
            except OSError:
                pass
        try:
            process.wait(_START_LIMIT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        if process.stdout is not None:
            process.stdout.close()

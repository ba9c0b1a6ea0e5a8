"""A session on one port: the adapter set up, the bus operations, the session kept alive."""
from __future__ import annotations

import atexit
import ctypes
import enum
import logging
import os
import threading
import time
import warnings
from types import TracebackType
from typing import (Callable, Dict, Iterable, Iterator, List, NoReturn, Optional, SupportsIndex,
                    Tuple, Type, Union)

from . import _library, _remote, _results, _root
from ._arguments import kind_of, number_in, port_number, seconds, whole_number
from ._errors import (ArgumentError, BusShortedError, Error, ExchangeError, LibraryError,
                      NoAdapterError, NoDeviceError, NotSupportedError, PortInUseError,
                      PortUnavailableError, known_words, operation_failed)
from ._families import family_of
from ._identity import DeviceId
from ._readings import Channel, Counters, Power, Reading, Status, SwitchState

_log = logging.getLogger("vestral")

# A session not validated for a second may be taken over by another program; a session that
# has run 35 s gives way at its next validation once another program has asked for the port.
# The keeper validates an idle session well within that second.
KEEP_ALIVE_INTERVAL = 0.25
_START_RETRY = 0.05
_LONGEST_BLOCK = 1024
DEFAULT_WAIT = 2.0  # seconds, as the vestral tool's --wait


def _format_worded(member: enum.IntEnum, format_spec: str) -> str:
    # Words for str() and f"{member}", the number for a numeric format such as f"{member:d}".
    if format_spec and format_spec[-1] in "bcdoxXneEfFgG%":
        return format(member.value, format_spec)
    return format(str(member), format_spec)


class Presence(enum.IntEnum):
    """What answered a bus reset. NONE is false, so ``if session.reset():`` reads well.
    ``str()`` gives the vestral tool's words: "presence", "alarming presence", "no device"."""

    NONE = _results.NO_PRESENCE
    PRESENT = _results.PRESENCE
    ALARM = _results.ALARMING_PRESENCE  # a device with its alarm set

    def __str__(self) -> str:
        return _PRESENCE_WORDS[self.value]

    def __format__(self, format_spec: str) -> str:
        return _format_worded(self, format_spec)


class Level(enum.IntEnum):
    """The bus's power level; ``str()`` gives the vestral tool's words: "normal", "strong
    pull-up", "programming voltage"."""

    NORMAL = 0
    PULL_UP = 1  # strong pull-up
    PROGRAM = 3  # programming voltage

    def __str__(self) -> str:
        return _LEVEL_WORDS[self.value]

    def __format__(self, format_spec: str) -> str:
        return _format_worded(self, format_spec)


class Speed(enum.IntEnum):
    """The bus speed; ``str()`` gives the vestral tool's words: "normal", "overdrive",
    "normal2"."""

    NORMAL = 0
    OVERDRIVE = 1
    NORMAL2 = 2  # normal speed with the third row of timing parameters

    def __str__(self) -> str:
        return _SPEED_WORDS[self.value]

    def __format__(self, format_spec: str) -> str:
        return _format_worded(self, format_spec)


# The words of the vestral tool's reset, level and speed commands.
_PRESENCE_WORDS = {0: "no device", 1: "presence", 2: "alarming presence"}
_LEVEL_WORDS = {0: "normal", 1: "strong pull-up", 3: "programming voltage"}
_SPEED_WORDS = {0: "normal", 1: "overdrive", 2: "normal2"}

_PRIME = {None: 0, "bit": 1, "byte": 2}
_NO_CONVERSION = 1  # VesdevReadTemperatures: read what the sensors hold
_BAD_ARGUMENT = -300
_NO_LIBRARY = -301
_BUS_SHORTED = -302  # the device library's: a reset found the bus shorted
_VERIFY_FAILED = 5
# Where VesdevWriteMemoryReport stopped, in words.
_WHY_STOPPED = {
    1: "its scratchpad did not read back as written, twice; that part was not copied",
    2: "the memory did not confirm the copy: it refused it, or lacked the power",
    3: "every copy was confirmed, and the memory did not keep it: write-protected, or worn out",
}

Identity = Union[DeviceId, str, bytes, bytearray, memoryview]
Bytes = Union[bytes, bytearray, memoryview, Iterable[int]]


def _device(identity: Identity) -> DeviceId:
    device = DeviceId(identity)
    if not device.crc_holds:
        raise ArgumentError(f"{device} is no identity of a device: its CRC does not hold")
    return device


def _bytes_of(data: Bytes, what: str) -> bytes:
    """Bytes from bytes, a bytearray, a memoryview or numbers 0 to 255; not from a number (a
    count of zeros) or a text."""
    if isinstance(data, (int, str)):
        raise TypeError(f"{what} takes bytes, not {kind_of(data)} {data!r}")
    try:
        return bytes(data)
    except TypeError:
        raise TypeError(f"{what} takes bytes, not {kind_of(data)} {data!r}") from None
    except ValueError as failure:
        raise ArgumentError(f"{what} takes bytes: {failure}") from None


class _Link:
    """An open session as its Session and the Session's keep-alive thread share it. The thread
    holds this, never the Session, so that a Session nobody holds any more is collected."""

    def __init__(self, port: int) -> None:
        self.port = port
        self.lock = threading.RLock()  # calls on the session take turns
        self.handle = 0  # 0 once the session has ended, or was taken over
        self.last_call = 0.0
        self.taken_over = False
        self.stop = threading.Event()


# The ports that Sessions of this process hold, with their sessions: a second Session on one of
# them fails at once (the library would refuse it until the wait ran out), and the program's end
# ends those still open. No lock of its own: a Session collected while one was held would wait
# for it in its finalizer; each step is one operation on the dict.
_held: Dict[int, _Link] = {}


def _forget(link: _Link) -> None:
    if _held.get(link.port) is link:
        _held.pop(link.port, None)


if hasattr(os, "register_at_fork"):
    # A child made by fork() holds none of its parent's sessions.
    os.register_at_fork(after_in_child=_held.clear)


def _release(link: _Link) -> None:
    """Ends the session: the port's resources and the session go back to the library."""
    link.stop.set()
    with link.lock:
        library = _library.loaded()  # loaded while a session is open; no load lock here
        if link.handle and library is not None:
            for name in ("ZNClose", "ZNEndSession"):
                _traced(link, library.functions[name], name, ())
        link.handle = 0
    _forget(link)


def _taken_over(link: _Link) -> None:
    """The session is no longer this program's: another program was given the port."""
    _log.debug("COM%d: taken over by another program", link.port)
    link.handle = 0
    link.taken_over = True
    link.stop.set()
    _forget(link)


@atexit.register
def _end_sessions_at_exit() -> None:
    # Before the emulated adapters stop (registered earlier, so run later) and while the
    # library can still be called: the ports are free the moment the program ends.
    for link in list(_held.values()):
        _release(link)


def _keep_alive(link: _Link) -> None:
    library = _library.load()
    while not link.stop.wait(KEEP_ALIVE_INTERVAL):
        with link.lock:
            if not link.handle or link.stop.is_set():
                return
            if time.monotonic() - link.last_call < KEEP_ALIVE_INTERVAL:
                continue
            if library.ZNValidSession(link.handle) != 1:
                _taken_over(link)  # the next call reports it
                return
            link.last_call = time.monotonic()


def _shown(argument: object) -> str:
    """An argument as the debug log shows it: numbers, bytes in hexadecimal, records by type."""
    if isinstance(argument, int):
        return str(argument)
    if isinstance(argument, ctypes.Array) and argument._type_ is ctypes.c_ubyte:
        data = bytes(argument)
        text = data[:32].hex(" ").upper()
        return text + (f" ... ({len(data)} bytes)" if len(data) > 32 else "") if data else "-"
    record = getattr(argument, "_obj", argument)  # what ctypes.byref() points at
    return type(record).__name__


def _traced(link: _Link, function: Callable[..., int], name: str,
            arguments: Tuple[object, ...]) -> int:
    """One call of an export on the session, written to the debug log with its result."""
    if not _log.isEnabledFor(logging.DEBUG):
        return function(link.handle, *arguments)
    shown = ", ".join([f"0x{link.handle:X}"] + [_shown(a) for a in arguments])
    result = function(link.handle, *arguments)
    words = known_words(name, result)
    read = [_shown(a) for a in arguments if isinstance(a, ctypes.Array)
            and a._type_ is ctypes.c_ubyte]
    _log.debug("COM%d: %s(%s) = %d%s%s", link.port, name, shown, result,
               f" ({words})" if words else "", f", read {'; '.join(read)}" if read else "")
    return result


class Session:
    """The use of the adapter on COM``port``, as a context manager::

        with vestral.Session(port=1) as session:
            for device in session.search():
                print(device)

    Entering takes the port's session (waiting up to ``wait`` seconds while another program
    has it, 2 s by default as with the vestral tool), sets the adapter up and keeps the session
    alive; leaving releases the port and ends the session, also on an exception. ``open()`` and
    ``close()`` do the same by hand; a Session that is dropped while open is closed when it is
    collected, with a ResourceWarning.

    The library gives a port to whoever asks once its session has gone a second without a
    call, so while the program holds a Session a thread of its own validates the session
    whenever no call has been made for a quarter of a second. A session that has run 35 s
    still gives way to another program that asks for the port: the next call then raises
    PortInUseError. Calls on one Session from several threads take turns. A Session belongs to
    the process that opened it: in a child made by fork() it is not open.
    """

    port: int
    wait: float

    def __init__(self, port: int = 1, wait: float = DEFAULT_WAIT) -> None:
        self.port = port_number(port)
        self.wait = seconds(wait, "wait")
        self._link = _Link(self.port)
        self._owner = 0  # the process that opened the session
        self._keeper: Optional[threading.Thread] = None
        # What the device library learnt of each sensor (resolution, power), handed back to it
        # so that it need not ask again.
        self._learnt: Dict[DeviceId, Tuple[int, int]] = {}

    @property
    def handle(self) -> int:
        """The session handle, 0 when the session is not open."""
        return self._link.handle if self._owner == os.getpid() else 0

    @property
    def is_open(self) -> bool:
        """Whether the session is open: opened by this process, not closed, not taken over."""
        return self.handle != 0

    def __repr__(self) -> str:
        if self._owner and self._owner != os.getpid():
            state = f"of process {self._owner}"
        else:
            state = f"handle 0x{self.handle:X}" if self.handle else "closed"
        return f"<vestral.Session COM{self.port}, {state}>"

    def __enter__(self) -> "Session":
        return self.open()

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def __reduce_ex__(self, protocol: SupportsIndex) -> NoReturn:
        raise TypeError(f"cannot pickle {self!r}: a session belongs to the process that opened "
                        "it (open a Session in the other process)")

    def __del__(self) -> None:
        link = getattr(self, "_link", None)
        if link is None or not link.handle or getattr(self, "_owner", 0) != os.getpid():
            return
        unclosed = f"unclosed {self!r}: its session ended as the Session was collected"
        _release(link)
        warnings.warn(unclosed, ResourceWarning, source=self)

    def open(self) -> "Session":
        """Takes the session, sets the adapter up and starts keeping the session alive."""
        self._check_process()
        if self.is_open:
            return self
        library = _library.load()
        deadline = time.monotonic() + self.wait
        refused = False
        while True:
            if self.port in _held:
                raise PortInUseError(f"COM{self.port} is in use by another Session of this "
                                     "program")
            flags = ctypes.c_int32(0)  # not permanent: a killed program frees the port soon
            handle = library.ZNExtendedStartSession(self.port, 0, ctypes.byref(flags))
            if handle != 0:
                break
            if not refused:
                _log.debug("COM%d: ZNExtendedStartSession(%d, 0) = 0 (in use by another "
                           "program; waiting up to %.1f s)", self.port, self.port, self.wait)
                refused = True
            if time.monotonic() >= deadline:
                raise PortInUseError(f"COM{self.port} is in use by another program (waited "
                                     f"{self.wait:.1f} s for it)", "ZNExtendedStartSession", 0)
            time.sleep(_START_RETRY)
        _log.debug("COM%d: ZNExtendedStartSession(%d, 0) = 0x%X", self.port, self.port, handle)
        link = self._link = _Link(self.port)
        link.handle = handle
        link.last_call = time.monotonic()
        self._owner = os.getpid()
        _held[self.port] = link
        try:
            self._set_up(library)
        except BaseException:
            self.close()
            raise
        self._keeper = threading.Thread(target=_keep_alive, args=(link,), daemon=True,
                                        name=f"vestral COM{self.port} keep-alive")
        self._keeper.start()
        return self

    def _set_up(self, library: _library.Library) -> None:
        result = self._call("ZNSetup")
        if result == _results.ADAPTER_FOUND:
            return
        port = f"COM{self.port}"
        if result == _results.ADAPTER_FOUND_BUS_SHORTED:
            raise BusShortedError(f"the bus on {port} is shorted", "ZNSetup", result)
        if result == _results.NO_ADAPTER:
            # The library does not tell a port that cannot be opened from a silent one. A
            # remote port's server tells why it cannot be reached; else, and when it answers
            # now, ask the port.
            remote = _remote.address_of(self.port, library.root)
            why = _remote.why_fails(remote) if remote else None
            if why:
                raise PortUnavailableError(f"{port} cannot be opened: {why}", "ZNSetup", result)
            opened = library.OpenCOM(self.port, 9600)
            _log.debug("COM%d: OpenCOM(%d, 9600) = %d", self.port, self.port, opened)
            if opened == 0:
                device = _root.why_port_fails(self.port, library.root)
                if device is not None:
                    in_use, words = device
                    raise (PortInUseError if in_use else PortUnavailableError)(
                        words, "ZNSetup", result)
                raise PortUnavailableError(
                    f"{port} cannot be opened (no such port, or a program that does not use "
                    "this library has it open)", "ZNSetup", result)
            library.CloseCOM(self.port)
            raise NoAdapterError(f"no adapter answered on {port}", "ZNSetup", result)
        raise operation_failed("the adapter set-up", self.port, "ZNSetup", result)

    def close(self) -> None:
        """Releases the port and ends the session; nothing when it is not open (nor in a child
        made by fork(), whose parent's session it is)."""
        if self._owner != os.getpid():
            return
        keeper, self._keeper = self._keeper, None
        _release(self._link)
        if keeper is not None and keeper is not threading.current_thread():
            keeper.join()
        self._link = _Link(self.port)  # closed, whatever became of the session before
        self._owner = 0
        self._learnt.clear()

    def _check_process(self) -> None:
        if self._owner and self._owner != os.getpid():
            raise Error(f"this session belongs to process {self._owner}, which opened it on "
                        f"COM{self.port}: a child process opens a Session of its own")

    def _open_link(self) -> _Link:
        """The session's link while it is open; else why it cannot be used."""
        self._check_process()
        link = self._link
        if link.handle:
            return link
        if link.taken_over:
            raise PortInUseError(f"COM{self.port} was taken over by another program: the "
                                 "session is no longer this program's")
        raise Error(f"the session on COM{self.port} is not open")

    def _call(self, name: str, *arguments: object,
              library: _library.LibraryFiles = _library.VESTRAL) -> int:
        while True:
            link = self._open_link()
            function = _library.load(library).functions[name]
            with link.lock:
                if not link.handle:
                    continue  # closed or taken over while this call waited its turn
                try:
                    result = _traced(link, function, name, arguments)
                finally:
                    link.last_call = time.monotonic()
                if result == _results.INVALID_SESSION:
                    _taken_over(link)
                return result

    def _shorted(self, function: str, result: int) -> BusShortedError:
        return BusShortedError(f"the bus on COM{self.port} is shorted", function, result)

    def _nothing_answered(self) -> Optional[Exception]:
        """A reset's "nothing answered" is the same for an empty bus and a shorted one: a reset
        of its own tells them apart. The failure for a shorted bus (or a failed reset)."""
        result = self._call("ZNTouchReset")
        if result == _results.BUS_SHORTED:
            return self._shorted("ZNTouchReset", result)
        if result < 0:
            return self._failed("the bus reset", "ZNTouchReset", result)
        return None

    def _failed(self, operation: str, function: str, result: int) -> Exception:
        if result == _BUS_SHORTED:
            return self._shorted(function, result)
        if result == _BAD_ARGUMENT:
            return ArgumentError(f"the device library refused the arguments of {operation}",
                                 function, result)
        if result == _NO_LIBRARY:
            return LibraryError(f"the device library cannot load VESTRAL from its own folder "
                                f"for {operation}", function, result)
        return operation_failed(operation, self.port, function, result)

    # The bus operations.

    def search(self, alarm: bool = False) -> Iterator[DeviceId]:
        """The devices on the bus, one at a time in the order of the search's walk (only those
        with their alarm set, with ``alarm``). An empty bus yields nothing; a shorted one raises
        BusShortedError."""
        first, following = ("ZNFirstAlarm", "ZNNextAlarm") if alarm else ("ZNFirst", "ZNNext")
        state = _library.SearchState()  # zeroed: it holds no position yet
        seen = set()
        function = first
        result = self._call(function, ctypes.byref(state))
        ended = False
        while result == _results.SUCCESS:
            if bytes(state.mark) != b"VSS1":
                raise LibraryError(
                    f"the search found a device on COM{self.port} but cannot tell which: the "
                    "library did not load its sibling VESFIL (libvesfil.so beside "
                    "libvestral.so, VESFIL.DLL beside VESTRAL.DLL)")
            device = DeviceId(bytes(state.romId))
            if device in seen:
                raise ExchangeError(f"the search on COM{self.port} met a device twice: the bus "
                                    "changed while it ran")
            seen.add(device)
            _log.debug("COM%d: the search found %s", self.port, device)
            yield device
            if state.lastDevice:
                ended = True
                break
            function = following
            result = self._call(function, ctypes.byref(state))
        if result < 0:
            raise self._failed("the search", function, result)
        if not seen:
            # The search's own reset tells only that nothing answered.
            failure = self._nothing_answered()
            if failure is not None:
                raise failure
        if seen and not ended:
            raise ExchangeError(f"the search on COM{self.port} ended early (an answer was "
                                "rejected, or the devices left the bus)", function, result)

    def reset(self) -> Presence:
        """Resets the bus: Presence.PRESENT, Presence.ALARM (a device with its alarm set), or
        Presence.NONE when nothing answered. A shorted bus raises BusShortedError."""
        result = self._call("ZNTouchReset")
        if result < 0:
            raise self._failed("the bus reset", "ZNTouchReset", result)
        if result == _results.BUS_SHORTED:
            raise self._shorted("ZNTouchReset", result)
        return Presence(result)

    def touch_bit(self, bit: int = 1) -> int:
        """One bit time slot: sends ``bit`` (1 leaves the bus to the devices) and returns the
        bit seen on the bus."""
        sent = number_in(bit, (0, 1), "a bit is 0 or 1")
        result = self._call("ZNTouchBit", sent)
        if result < 0:
            raise self._failed("the bit time slot", "ZNTouchBit", result)
        return result

    def touch_byte(self, byte: int = 0xFF) -> int:
        """Eight time slots: sends ``byte`` and returns the byte seen on the bus."""
        sent = number_in(byte, tuple(range(256)), "a byte is 0 to 255")
        result = self._call("ZNTouchByte", sent)
        if result < 0:
            raise self._failed("the byte time slots", "ZNTouchByte", result)
        return result

    def block(self, data: Bytes, reset: bool = True) -> bytes:
        """Sends the bytes of ``data`` in byte time slots and returns the bytes seen on the bus
        in their place, at most 1024. With ``reset`` the bus is reset first, and a bus where
        nothing answers raises NoDeviceError before anything is sent."""
        sent = _bytes_of(data, "block")
        if len(sent) > _LONGEST_BLOCK:
            raise ArgumentError(f"a block holds at most 1024 bytes, not {len(sent)}")
        buffer = (ctypes.c_ubyte * len(sent)).from_buffer_copy(sent)
        function = "ZNBlockIO" if reset else "ZNBlockStream"
        result = self._call(function, buffer, len(sent))
        if result == _results.NO_DEVICE_AT_RESET:
            raise self._nothing_answered() or NoDeviceError(
                f"no device answered the reset on COM{self.port}", function, result)
        if result < 0:
            raise self._failed("the block", function, result)
        if result != len(sent):
            raise ExchangeError(f"the block on COM{self.port} came back short", function, result)
        return bytes(buffer)

    def level(self, level: Optional[int] = None, *, after: Optional[str] = None) -> Level:
        """The bus's power level; with ``level``, sets it now and returns it. A raised level
        lasts until the next bus operation, which returns the bus to normal.

        ``after="bit"`` or ``after="byte"`` sets the level instead right after this session's
        next touch_bit() or touch_byte() (the strong pull-up that a device powered from the bus
        needs right after a command); the level now is returned, unchanged.
        """
        if after is not None and not isinstance(after, str):
            raise TypeError(f'after is "bit", "byte" or None, not {kind_of(after)} {after!r}')
        if level is None:
            if after is not None:
                raise ArgumentError("after needs a level")
            result = self._call("ZNMivelLevel", 1, 0, 0)
        else:
            wanted = number_in(level, (0, 1, 3), "a level is Level.NORMAL, PULL_UP or PROGRAM")
            if after not in _PRIME:
                raise ArgumentError(f'after is "bit", "byte" or None, not {after!r}')
            result = self._call("ZNMivelLevel", 0, wanted, _PRIME[after])
        if result == _results.NOT_SUPPORTED and level == Level.PROGRAM:
            raise NotSupportedError(f"the adapter on COM{self.port} supplies no programming "
                                    "voltage", "ZNMivelLevel", result)
        if result < 0:
            raise self._failed("the power level", "ZNMivelLevel", result)
        return Level(result)

    def program_pulse(self) -> None:
        """One programming-voltage pulse of fixed length, which ends by itself."""
        result = self._call("ZNProgramPulse")
        if result == _results.NOT_SUPPORTED:
            raise NotSupportedError(f"the adapter on COM{self.port} supplies no programming "
                                    "voltage", "ZNProgramPulse", result)
        if result < 0:
            raise self._failed("the programming pulse", "ZNProgramPulse", result)

    @property
    def speed(self) -> Speed:
        """The bus speed; set it to change it (read back to be sure the adapter took it)."""
        result = self._call("ZNMivelCom", 1, 0)
        if result < 0:
            raise self._failed("reading the bus speed", "ZNMivelCom", result)
        return Speed(result)

    @speed.setter
    def speed(self, speed: int) -> None:
        wanted = number_in(speed, (0, 1, 2), "a speed is Speed.NORMAL, OVERDRIVE or NORMAL2")
        result = self._call("ZNMivelCom", 0, wanted)
        if result < 0:
            raise self._failed("setting the bus speed", "ZNMivelCom", result)
        # A set that the adapter did not answer in full leaves the speed as it was; set to
        # normal, the result alone cannot tell.
        if self._call("ZNMivelCom", 1, 0) != wanted:
            raise ExchangeError(f"the adapter on COM{self.port} did not take speed "
                                f"{Speed(wanted)}", "ZNMivelCom", result)

    # The devices, through the device library.

    def temperatures(self, devices: Optional[Iterable[Identity]] = None, *,
                     convert: bool = True) -> List[Reading]:
        """A reading of each temperature sensor, in the order given: those of ``devices``, or
        every temperature sensor that a search finds (none on the bus: an empty list). One
        conversion serves them all; ``convert=False`` reads what the sensors hold instead.

        Each device has a status of its own: a sensor that did not answer is Status.ABSENT, one
        whose answer failed its CRC twice Status.CRC_ERROR, one that holds no reading
        Status.NOT_CONVERTED, a device that is no temperature sensor Status.NOT_SUPPORTED.
        A failure of the call as a whole (the adapter, the session) raises, as a bus operation
        does. What the library learns of a sensor (its resolution, its power) is kept for the
        next call of this Session.
        """
        if isinstance(devices, (DeviceId, str, bytes, bytearray, memoryview)):
            raise TypeError(f"temperatures takes a list of devices, not one ({devices!r})")
        listed: List[Identity] = []
        if devices is not None:
            try:
                listed = list(devices)
            except TypeError:
                raise TypeError(f"temperatures takes a list of devices, not {kind_of(devices)} "
                                f"{devices!r}") from None
        with self._open_link().lock:
            if devices is None:
                chosen = [d for d in self.search() if d.kind == "temperature sensor"]
            else:
                chosen = [_device(d) for d in listed]
            if not chosen:
                return []
            records = (_library.TemperatureRecord * len(chosen))()
            for record, device in zip(records, chosen):
                ctypes.memmove(record.id, device.bytes, 8)
                record.resolution, record.power = self._learnt.get(device, (0, 0))
            function = "VesdevReadTemperatures"
            result = self._call(function, records, len(chosen),
                                0 if convert else _NO_CONVERSION, library=_library.VESDEV)
            if result < 0:
                raise self._failed("reading the temperatures", function, result)
            readings = []
            for record, device in zip(records, chosen):
                status = Status(record.status)
                read = status in (Status.OK, Status.NOT_CONVERTED)
                if status is not Status.NOT_SUPPORTED:
                    self._learnt[device] = (record.resolution, record.power)
                readings.append(Reading(
                    device=device,
                    celsius=record.celsius if status is Status.OK else None,
                    status=status,
                    resolution=record.resolution if read and record.resolution else None,
                    power=Power(record.power),
                    bus_result=record.busResult,
                    scratchpad=bytes(record.scratchpad) if read or status is Status.CRC_ERROR
                    else b""))
                _log.debug("COM%d: %r", self.port, readings[-1])
            return readings

    def _memory(self, identity: Identity, address: int,
                length: Optional[int]) -> Tuple[DeviceId, int]:
        """The device and the length, checked against its memory."""
        device = _device(identity)
        family = family_of(device.family)
        if family is None or family.kind != "memory":
            what = family.name if family else "a family the device library does not know"
            raise NotSupportedError(f"{device} is not a memory ({what})")
        where = f"an address of {device} is 0 to {family.memory_bytes}"
        address = number_in(address, tuple(range(family.memory_bytes + 1)), where)
        if length is None:
            length = family.memory_bytes - address
        length = whole_number(length, "a length is a number of bytes")
        if length < 0:
            raise ArgumentError(f"a length is a number of bytes, not {length!r}")
        if length > family.memory_bytes - address:
            raise ArgumentError(f"{device} holds {family.memory_bytes} bytes: {length} from "
                                f"address {address} do not fit")
        return device, length

    def _memory_failed(self, device: DeviceId, operation: str, function: str,
                       status: int) -> Exception:
        if status < 0:
            return self._failed(f"{operation} of {device}", function, status)
        kind = {Status.ABSENT: NoDeviceError, Status.NOT_SUPPORTED: NotSupportedError}.get(
            Status(status), ExchangeError)
        failure: Error = kind(f"{operation} of {device} on COM{self.port} failed", function,
                              status)
        return failure

    def read_memory(self, device: Identity, address: int = 0,
                    length: Optional[int] = None) -> Optional[bytes]:
        """``length`` bytes of a memory device from ``address`` (to the end of its memory when
        not given), read twice and compared. None when the device did not answer; a memory
        whose reads did not agree raises ExchangeError, a device that is not a memory
        NotSupportedError."""
        checked, length = self._memory(device, address, length)
        identity = (ctypes.c_ubyte * 8).from_buffer_copy(checked.bytes)
        buffer = (ctypes.c_ubyte * max(length, 1))()
        function = "VesdevReadMemory"
        status = self._call(function, identity, address, buffer, length,
                            library=_library.VESDEV)
        if status == Status.ABSENT.value:
            return None
        if status != Status.OK.value:
            raise self._memory_failed(checked, "reading the memory", function, status)
        return bytes(buffer)[:length]

    def write_memory(self, device: Identity, address: int, data: Bytes) -> None:
        """Writes ``data`` into a memory device from ``address``, through its scratchpad in the
        parts the device copies (a 0x2D keeps what a row holds beyond ``data``), each read back
        before it is copied and its copy confirmed, and all it wrote read back last. A device
        that did not answer raises NoDeviceError (a write does not fail quietly); one whose
        memory did not hold what was written ExchangeError, which says where, what was expected
        there and what was found. The write stops at the first part that did not hold: the
        parts before it may have been written."""
        written = _bytes_of(data, "write_memory")
        checked, length = self._memory(device, address, len(written))
        identity = (ctypes.c_ubyte * 8).from_buffer_copy(checked.bytes)
        buffer = (ctypes.c_ubyte * max(length, 1)).from_buffer_copy(written.ljust(1, b"\0"))
        report = _library.WriteReport()
        function = "VesdevWriteMemoryReport"
        status = self._call(function, identity, address, buffer, length, ctypes.byref(report),
                            library=_library.VESDEV)
        if status == _VERIFY_FAILED:
            raise ExchangeError(f"writing the memory of {checked} on COM{self.port} failed"
                                + _where_it_stopped(report, address), function, status)
        if status != Status.OK.value:
            raise self._memory_failed(checked, "writing the memory", function, status)

    # Switches and counters.

    def _device_of_kind(self, identity: Identity, kind: str) -> DeviceId:
        device = _device(identity)
        family = family_of(device.family)
        if family is None or family.kind != kind:
            what = family.name if family else "a family the device library does not know"
            raise NotSupportedError(f"{device} is not a {kind} ({what})")
        return device

    def _device_failed(self, device: DeviceId, operation: str, function: str,
                       status: int) -> Exception:
        if status < 0:
            return self._failed(f"{operation} of {device}", function, status)
        if status == Status.ABSENT.value:
            return NoDeviceError(f"{device} did not answer on COM{self.port}", function, status)
        why = {Status.VERIFY_FAILED.value: "it did not take (the switch did not confirm it, or "
                                           "it did not read back as written)",
               Status.CRC_ERROR.value: "its answer failed its check, twice"}.get(
                   status, str(Status(status)) if status in _STATUSES else f"status {status}")
        return ExchangeError(f"{operation} of {device} on COM{self.port} failed: {why}",
                             function, status)

    def switches(self, device: Identity) -> Optional[SwitchState]:
        """The channels of a switch (family 0x3A: 2, 0x29: 8): each on or off, its pin's level
        and, for 0x29, its activity latch; every answer checked (complements, CRC16s). None
        when the switch did not answer; an answer that failed its check twice raises
        ExchangeError, a device that is no switch NotSupportedError."""
        checked = self._device_of_kind(device, "switch")
        identity = (ctypes.c_ubyte * 8).from_buffer_copy(checked.bytes)
        record = _library.SwitchRecord()
        function = "VesdevReadSwitch"
        status = self._call(function, identity, ctypes.byref(record), library=_library.VESDEV)
        if status == Status.ABSENT.value:
            return None
        if status != Status.OK.value:
            raise self._device_failed(checked, "reading the switch", function, status)
        return _switch_state(checked, record)

    def switch(self, device: Identity, channel: int, on: bool) -> SwitchState:
        """Switches ``channel`` (from 0) of a switch on (its output conducts, pulling its pin
        low) or off, the other channels as they are; the write is confirmed by the switch and
        read back. Gives the state read back. A switch that did not answer raises
        NoDeviceError; a write that did not take (not confirmed, or not read back as written)
        ExchangeError; a channel the switch does not have ArgumentError."""
        checked = self._device_of_kind(device, "switch")
        channels = 2 if checked.family == 0x3A else 8
        channel = number_in(channel, tuple(range(channels)),
                            f"the channels of {checked} are 0 to {channels - 1}")
        if not isinstance(on, bool):
            raise TypeError(f"on is True or False, not {kind_of(on)} {on!r}")
        identity = (ctypes.c_ubyte * 8).from_buffer_copy(checked.bytes)
        record = _library.SwitchRecord()
        function = "VesdevSetSwitch"
        status = self._call(function, identity, channel, int(on), ctypes.byref(record),
                            library=_library.VESDEV)
        if status != Status.OK.value:
            raise self._device_failed(checked, f"switching channel {channel} "
                                      f"{'on' if on else 'off'}", function, status)
        return _switch_state(checked, record)

    def counters(self, device: Identity) -> Optional[Counters]:
        """The counts of a counter device's inputs A and B (family 0x1D, pages 14 and 15), each
        checked by its CRC16. None when the device did not answer; an answer that failed its
        check twice raises ExchangeError, a device that is no counter NotSupportedError."""
        checked = self._device_of_kind(device, "counter")
        identity = (ctypes.c_ubyte * 8).from_buffer_copy(checked.bytes)
        counts: List[int] = []
        function = "VesdevReadCounter"
        with self._open_link().lock:
            for page in (_COUNTER_PAGE_A, _COUNTER_PAGE_B):
                count = ctypes.c_uint32()
                status = self._call(function, identity, page, ctypes.byref(count),
                                    library=_library.VESDEV)
                if status == Status.ABSENT.value:
                    return None
                if status != Status.OK.value:
                    raise self._device_failed(checked, "reading the counters", function, status)
                counts.append(count.value)
        return Counters(checked, counts[0], counts[1])


_COUNTER_PAGE_A = 14
_COUNTER_PAGE_B = 15
_STATUSES = {status.value for status in Status}


def _switch_state(device: DeviceId, record: _library.SwitchRecord) -> SwitchState:
    eight = record.channels == 8
    return SwitchState(device, tuple(
        Channel(number, bool(record.on >> number & 1), bool(record.pins >> number & 1),
                bool(record.activity >> number & 1) if eight else None)
        for number in range(record.channels)))


def _where_it_stopped(report: _library.WriteReport, address: int) -> str:
    """" at 0x0028: expected 6C 6F, found FF FF (why); the 8 bytes from 0x0020 hold what was
    written", as the vestral tool says it."""
    if report.stopped == 0:  # before any part: the reads of a row it keeps did not agree
        return ": its reads did not agree"
    text = ""
    if report.at >= 0 and report.count > 0:
        expected = " ".join(f"{b:02X}" for b in bytes(report.expected)[:report.count])
        found = " ".join(f"{b:02X}" for b in bytes(report.found)[:report.count])
        text += f" at 0x{report.at:04X}: expected {expected}, found {found}"
    if report.stopped in _WHY_STOPPED:
        text += f" ({_WHY_STOPPED[report.stopped]})"
    if report.verified > 0:
        text += (f"; the {report.verified} byte{'' if report.verified == 1 else 's'} from "
                 f"0x{address:04X} hold what was written")
    return text

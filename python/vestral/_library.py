"""Finding and loading the VESTRAL library and the device library VESDEV beside it, as any
program loads them: once, on first use, and never unloaded. Loading waits for that first use
because the Linux build of VESTRAL attaches to its system root ($VESTRAL_ROOT) when it is
loaded, and an emulated adapter puts a root of its own in place first.

Where a library comes from, the first that applies:
  1. its environment variable ($VESTRAL_LIBRARY, $VESDEV_LIBRARY), the library file's path;
  2. for VESDEV, the folder of the VESTRAL library that step 1 or 2 finds: the device library
     works on the sessions of the VESTRAL beside it;
  3. the install prefix that holds this package (PREFIX/lib/pythonX.Y/site-packages/vestral):
     PREFIX/lib, PREFIX/lib64 or PREFIX/lib/<multiarch> on Linux, PREFIX/bin on Windows;
  4. the system's own search for its file, "libvestral.so.3" (the dynamic loader's path) or
     "VESTRAL.DLL" (the Python program's folder and the system's folders, never the current one).
"""
from __future__ import annotations

import ctypes
import logging
import os
import pathlib
import struct
import sys
import sysconfig
import threading
from typing import Any, Callable, Dict, List, Mapping, NamedTuple, Optional, Sequence, Tuple

from . import _root
from ._errors import LibraryError

WINDOWS = sys.platform == "win32"

_int = ctypes.c_int32
_result = ctypes.c_int16  # results are signed 16-bit, in the low half of the return value
_bytes = ctypes.POINTER(ctypes.c_ubyte)

# Every export the package calls: (result type, argument types).
_EXPORTS: Dict[str, Tuple[Any, Sequence[Any]]] = {
    "OpenCOM": (_result, [_int, _int]),
    "CloseCOM": (_result, [_int]),
    "ZNExtendedStartSession": (_int, [_int, _int, ctypes.POINTER(_int)]),
    "ZNValidSession": (_result, [_int]),
    "ZNEndSession": (_result, [_int]),
    "ZNSetup": (_result, [_int]),
    "ZNClose": (_result, [_int]),
    "ZNMivelCom": (_result, [_int, _int, _int]),
    "ZNGetVersion": (_result, [ctypes.c_char_p]),
    "ZNTouchReset": (_result, [_int]),
    "ZNTouchBit": (_result, [_int, _int]),
    "ZNTouchByte": (_result, [_int, _int]),
    "ZNMivelLevel": (_result, [_int, _int, _int, _int]),
    "ZNProgramPulse": (_result, [_int]),
    "ZNBlockIO": (_result, [_int, _bytes, _int]),
    "ZNBlockStream": (_result, [_int, _bytes, _int]),
    "ZNFirst": (_result, [_int, ctypes.c_void_p]),
    "ZNNext": (_result, [_int, ctypes.c_void_p]),
    "ZNFirstAlarm": (_result, [_int, ctypes.c_void_p]),
    "ZNNextAlarm": (_result, [_int, ctypes.c_void_p]),
}

VERSION_LENGTH = 55  # the version text with its NUL


class FamilyInfo(ctypes.Structure):
    """What the device library knows of a family."""

    _fields_ = [
        ("family", ctypes.c_int32),
        ("kind", ctypes.c_int32),
        ("memoryBytes", ctypes.c_int32),
        ("pageBytes", ctypes.c_int32),
        ("name", ctypes.c_char * 48),
    ]


class TemperatureRecord(ctypes.Structure):
    """One sensor's record for VesdevReadTemperatures."""

    _fields_ = [
        ("id", ctypes.c_ubyte * 8),
        ("celsius", ctypes.c_double),
        ("status", ctypes.c_int32),
        ("busResult", ctypes.c_int32),
        ("resolution", ctypes.c_int32),
        ("power", ctypes.c_int32),
        ("scratchpad", ctypes.c_ubyte * 9),
        ("reserved", ctypes.c_ubyte * 7),
    ]


class WriteReport(ctypes.Structure):
    """What VesdevWriteMemoryReport did: where it stopped, what it expected and found there."""

    _fields_ = [
        ("stopped", ctypes.c_int32),
        ("verified", ctypes.c_int32),
        ("at", ctypes.c_int32),
        ("count", ctypes.c_int32),
        ("expected", ctypes.c_ubyte * 16),
        ("found", ctypes.c_ubyte * 16),
    ]


class SwitchRecord(ctypes.Structure):
    """A switch's state, as VesdevReadSwitch and VesdevSetSwitch give it."""

    _fields_ = [
        ("channels", ctypes.c_int32),
        ("pins", ctypes.c_ubyte),
        ("latches", ctypes.c_ubyte),
        ("on", ctypes.c_ubyte),
        ("activity", ctypes.c_ubyte),
        ("searchMask", ctypes.c_ubyte),
        ("searchPolarity", ctypes.c_ubyte),
        ("status", ctypes.c_ubyte),
        ("reserved", ctypes.c_ubyte * 5),
    ]


_DEVICE_EXPORTS: Dict[str, Tuple[Any, Sequence[Any]]] = {
    "VesdevFamily": (_int, [_int, ctypes.POINTER(FamilyInfo)]),
    "VesdevFamilyAt": (_int, [_int, ctypes.POINTER(FamilyInfo)]),
    "VesdevReadTemperatures": (_int, [_int, ctypes.POINTER(TemperatureRecord), _int, _int]),
    "VesdevReadMemory": (_int, [_int, _bytes, _int, _bytes, _int]),
    "VesdevWriteMemory": (_int, [_int, _bytes, _int, _bytes, _int]),
    "VesdevWriteMemoryReport": (_int, [_int, _bytes, _int, _bytes, _int,
                                       ctypes.POINTER(WriteReport)]),
    "VesdevReadSwitch": (_int, [_int, _bytes, ctypes.POINTER(SwitchRecord)]),
    "VesdevSetSwitch": (_int, [_int, _bytes, _int, _int, ctypes.POINTER(SwitchRecord)]),
    "VesdevReadCounter": (_int, [_int, _bytes, _int, ctypes.POINTER(ctypes.c_uint32)]),
}


class LibraryFiles(NamedTuple):
    """A library of the project: its files, the variable that may name its path, its exports."""

    linux_file: str
    windows_file: str
    variable: str
    exports: Mapping[str, Tuple[Any, Sequence[Any]]]

    @property
    def file(self) -> str:
        return self.windows_file if WINDOWS else self.linux_file


VESTRAL = LibraryFiles("libvestral.so.3", "VESTRAL.DLL", "VESTRAL_LIBRARY", _EXPORTS)
VESDEV = LibraryFiles("libvesdev.so.3", "VESDEV.DLL", "VESDEV_LIBRARY", _DEVICE_EXPORTS)


class SearchState(ctypes.Structure):
    """The search exports' state buffer, zeroed until the sibling library saves into it."""

    _fields_ = [
        ("romId", ctypes.c_ubyte * 8),
        ("lastDiscrepancy", ctypes.c_ubyte),
        ("lastFamilyDiscrepancy", ctypes.c_ubyte),
        ("lastDevice", ctypes.c_ubyte),
        ("check", ctypes.c_ubyte),
        ("mark", ctypes.c_ubyte * 4),
    ]


class Library:
    """The loaded library: each export as a typed function, by its name."""

    def __init__(self, files: LibraryFiles, path: str, handle: Any, root: Optional[str]) -> None:
        self.path = path
        self.root = root  # $VESTRAL_ROOT as it was at the load; None for the default root
        self.functions: Dict[str, Callable[..., int]] = {}
        for name, (restype, argtypes) in files.exports.items():
            try:
                function = getattr(handle, name)
            except AttributeError:
                raise LibraryError(f"{path} has no export {name}") from None
            function.restype = restype
            function.argtypes = list(argtypes)
            self.functions[name] = function

    def __getattr__(self, name: str) -> Callable[..., int]:
        try:
            return self.functions[name]
        except KeyError:
            raise AttributeError(name) from None


_lock = threading.Lock()
_loaded: Dict[str, Library] = {}  # by the variable that names the library


def install_prefix(package: Optional[pathlib.PurePath] = None) -> Optional[pathlib.PurePath]:
    """The prefix this package (or the package folder given) is installed under, if it is in a
    site-packages folder."""
    if package is None:
        package = pathlib.Path(__file__).resolve().parent
    site = package.parent
    if site.name not in ("site-packages", "dist-packages"):
        return None
    # PREFIX/lib/pythonX.Y/site-packages, PREFIX/lib/python3/dist-packages, PREFIX\Lib\site-packages
    above = site.parent
    if above.name.lower().startswith("python"):
        above = above.parent
    return above.parent if above.name.lower().startswith("lib") else None


def locate(files: LibraryFiles = VESTRAL) -> str:
    """The library's path, or its bare name for the system's own search."""
    explicit = os.environ.get(files.variable)
    if explicit:
        return os.path.abspath(explicit)
    if files.variable != VESTRAL.variable:
        library = loaded()
        vestral = library.path if library is not None else locate()
        if os.path.basename(vestral) != vestral:
            return str(pathlib.Path(vestral).parent / files.file)
    installed = install_prefix()
    if installed is not None:
        prefix = pathlib.Path(installed)
        if WINDOWS:
            folders = [prefix / "bin"]
        else:
            folders = [prefix / "lib", prefix / "lib64"]
            multiarch = sysconfig.get_config_var("MULTIARCH")
            if multiarch:
                folders.append(prefix / "lib" / multiarch)
        for folder in folders:
            candidate = folder / files.file
            if candidate.is_file():
                return str(candidate)
    return files.file


def loaded(files: LibraryFiles = VESTRAL) -> Optional[Library]:
    """The library if this process has loaded it, else None."""
    return _loaded.get(files.variable)


def load(files: LibraryFiles = VESTRAL) -> Library:
    """The library, loaded on the first call."""
    with _lock:
        library = _loaded.get(files.variable)
        if library is None:
            # A root the library cannot use would fail every call: the load fails instead.
            unusable = _root.problem() if files is VESTRAL and not WINDOWS else None
            if unusable is not None:
                raise LibraryError(unusable)
            path = locate(files)
            root = os.environ.get("VESTRAL_ROOT") or None
            try:
                # Windows: the exports use the standard calling convention (the callee pops).
                handle = (ctypes.WinDLL(path)  # type: ignore[attr-defined]
                          if WINDOWS else ctypes.CDLL(path))
            except OSError as failure:
                hint = ""
                if WINDOWS and struct.calcsize("P") == 8:
                    hint = f" ({files.file} is a 32-bit library: it needs a 32-bit Python)"
                where = ("" if os.environ.get(files.variable) else
                         f"; set {files.variable} to the library's path")
                raise LibraryError(f"cannot load {path}: {failure}{hint}{where}") from None
            library = _loaded[files.variable] = Library(files, path, handle, root)
            logging.getLogger("vestral").debug(
                "loaded %s%s", path, "" if files is not VESTRAL else
                f" (system root {root})" if root else " (the default system root)")
        return library


def version() -> str:
    """The library's version text, e.g. "SERQ SK4410R V3.20B  05/11/01 (VESTRAL.DLL)"; it
    gains the chip's revision once an adapter has answered a reset."""
    buffer = ctypes.create_string_buffer(VERSION_LENGTH)
    load().ZNGetVersion(buffer)
    return buffer.value.decode("ascii", "replace")


def beside_library(program: str, build_folder: str) -> List[pathlib.Path]:
    """Where a program installed with the library would be: in the build tree, its folder's
    `build_folder`; installed, PREFIX/bin beside PREFIX/lib (or PREFIX/lib/<multiarch>)."""
    library = loaded()
    path = library.path if library is not None else locate()
    if os.path.basename(path) == path:
        return []  # found by the system's search: where is not known
    folder = pathlib.Path(path).parent
    return [folder / build_folder / program, folder.parent / "bin" / program,
            folder.parent.parent / "bin" / program]

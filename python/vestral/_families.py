"""What a device is, from its family code (the first byte of its identity): the device
library's table of families."""
from __future__ import annotations

import ctypes
import threading
from typing import Dict, List, NamedTuple, Optional

from . import _library

# The device library's kinds, in words.
_KINDS = {1: "temperature sensor", 2: "memory", 3: "switch", 4: "counter"}


class Family(NamedTuple):
    """A family the device library knows. Its code shows in hexadecimal, as in an identity
    (family 0x28 is the "28" of 28.0000A1B2C3D4.A1)."""

    code: int          # the family code, 0 to 255
    kind: str          # "temperature sensor", "memory", "switch" or "counter"
    name: str          # e.g. "temperature sensor, 9 to 12 bits"
    memory_bytes: int  # a memory's (or a counter's RAM's) size; 0 for other kinds
    page_bytes: int    # its page size; 0 for other kinds

    def __repr__(self) -> str:
        return (f"Family(code=0x{self.code:02X}, kind={self.kind!r}, name={self.name!r}, "
                f"memory_bytes={self.memory_bytes}, page_bytes={self.page_bytes})")


_lock = threading.Lock()
_table: Optional[Dict[int, Family]] = None


def _read_table() -> Dict[int, Family]:
    # The family exports need no session, no bus and no VESTRAL: loading the device library for
    # them leaves the system root to the first Session.
    library = _library.load(_library.VESDEV)
    table: Dict[int, Family] = {}
    info = _library.FamilyInfo()
    index = 0
    while library.VesdevFamilyAt(index, ctypes.byref(info)) == 1:
        table[info.family] = Family(info.family, _KINDS.get(info.kind, "unknown"),
                                    info.name.decode("ascii", "replace"), info.memoryBytes,
                                    info.pageBytes)
        index += 1
    return table


def families() -> List[Family]:
    """The families that the device library knows, in order of their codes."""
    global _table
    with _lock:
        if _table is None:
            _table = _read_table()
        return list(_table.values())


def family_of(code: int) -> Optional[Family]:
    """The family of a code, or None for one the device library does not know."""
    for family in families():
        if family.code == code:
            return family
    return None


def family_kind(code: int) -> str:
    """"temperature sensor", "memory", "switch", "counter", or "unknown"."""
    family = family_of(code)
    return family.kind if family is not None else "unknown"

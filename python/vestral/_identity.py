"""The 64-bit identity of a device on the bus."""
from __future__ import annotations

import re
from typing import Any, Tuple, Union

from ._arguments import kind_of
from ._errors import ArgumentError
from ._families import family_kind

_DOTTED = re.compile(r"([0-9A-Fa-f]{2})\.([0-9A-Fa-f]{12})\.([0-9A-Fa-f]{2})")
_ROM = re.compile(r"[0-9A-Fa-f]{16}")


def _crc8(data: bytes) -> int:
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8C if crc & 1 else crc >> 1
    return crc


class DeviceId:
    """A device's identity: 8 bytes, the family code first and the CRC last.

    ``str()`` gives the text of the vestral tool's search, "28.0000A1B2C3D4.A1": the family
    code, the serial number from its most significant byte, the CRC. A DeviceId is made from
    its 8 bytes (bytes, bytearray or memoryview), from that text, or from the 16 hex digits of
    the bytes in order (the tool's "rom", "28D4C3B2A10000A1"). Anything else is a TypeError
    (a number is no identity), a text or length that is no identity an ArgumentError.
    """

    __slots__ = ("_bytes",)

    def __init__(self, identity: Union[bytes, bytearray, memoryview, str, "DeviceId"]) -> None:
        if isinstance(identity, DeviceId):
            value = identity.bytes
        elif isinstance(identity, str):
            dotted = _DOTTED.fullmatch(identity)
            if dotted:
                family, serial, crc = (bytes.fromhex(part) for part in dotted.groups())
                value = family + serial[::-1] + crc
            elif _ROM.fullmatch(identity):
                value = bytes.fromhex(identity)
            else:
                raise ArgumentError(f"not an identity: {identity!r} (as 28.0000A1B2C3D4.A1, or "
                                    "16 hex digits)")
        elif isinstance(identity, (bytes, bytearray, memoryview)):
            value = bytes(identity)
            if len(value) != 8:
                raise ArgumentError(f"an identity has 8 bytes, not {len(value)}")
        else:
            raise TypeError(f"an identity is a text or 8 bytes, not {kind_of(identity)} "
                            f"{identity!r}")
        self._bytes = value

    @property
    def bytes(self) -> bytes:
        """The 8 bytes in the order a block sends them: family code, serial number from its
        least significant byte, CRC."""
        return self._bytes

    @property
    def family(self) -> int:
        """The family code, the first byte."""
        return self._bytes[0]

    @property
    def kind(self) -> str:
        """What the device is, from its family code in the device library's table of families:
        "temperature sensor", "memory", or "unknown"."""
        return family_kind(self.family)

    def __str__(self) -> str:
        b = self._bytes
        return f"{b[0]:02X}.{b[6:0:-1].hex().upper()}.{b[7]:02X}"

    def __repr__(self) -> str:
        return f"DeviceId({str(self)!r})"

    def __reduce__(self) -> Tuple[Any, ...]:
        return DeviceId, (self._bytes,)

    @property
    def crc_holds(self) -> bool:
        """Whether the last byte is the CRC of the seven before it, as on the bus."""
        return _crc8(self._bytes) == 0

    def __eq__(self, other: object) -> bool:
        return isinstance(other, DeviceId) and other._bytes == self._bytes

    def __hash__(self) -> int:
        return hash(self._bytes)

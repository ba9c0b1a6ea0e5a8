"""What the device library gives back for one device: its status, and a sensor's reading."""
from __future__ import annotations

import enum
from typing import NamedTuple, Optional, Tuple

from . import _results
from ._identity import DeviceId


class Status(enum.Enum):
    """What became of one device in a call. Every member is true: test ``status is Status.OK``
    (or ``reading.ok``). ``str()`` gives the vestral tool's word for it: "ok", "crc error"."""

    OK = 0             # read (or written) and checked
    CRC_ERROR = 1      # its answer failed its CRC, also when read again
    NOT_CONVERTED = 2  # a sensor that holds no reading: its power-on value, or a conversion
    #                    that did not end in time
    ABSENT = 3         # it did not answer
    BUS_ERROR = 4      # a bus call failed for it: Reading.bus_result has the result
    VERIFY_FAILED = 5  # what was written did not read back, or two reads did not agree
    NOT_SUPPORTED = 6  # its family has no such function (not a temperature sensor, say)
    SHORTED = 7        # the bus is shorted (the call raises BusShortedError)

    def __str__(self) -> str:
        return _STATUS_WORDS[self.value]


class Power(enum.Enum):
    """Where a temperature sensor takes its power from; ``str()`` gives the vestral tool's word:
    "bus", "supply", or "unknown"."""

    UNKNOWN = 0
    BUS = 1     # from the bus itself: it needs the strong pull-up while it converts
    SUPPLY = 2  # a supply of its own

    def __str__(self) -> str:
        return _POWER_WORDS[self.value]


# The vestral tool's words for each status, which its lines for a person print.
_STATUS_WORDS = {value: words for _, value, _, words in _results.DEVICE_STATUSES}
_POWER_WORDS = {0: "unknown", 1: "bus", 2: "supply"}


class Reading(NamedTuple):
    """One temperature sensor's reading. ``celsius`` is None unless ``status`` is Status.OK."""

    device: DeviceId
    celsius: Optional[float]
    status: Status
    resolution: Optional[int]  # bits, 9 to 12, when its scratchpad was read
    power: Power
    bus_result: int            # with Status.BUS_ERROR, the library's result of the failed call
    scratchpad: bytes          # the 9 bytes read last (CRC last), empty when none were read

    @property
    def ok(self) -> bool:
        """Whether the sensor was read: ``status is Status.OK``."""
        return self.status is Status.OK

    def __repr__(self) -> str:
        return (f"Reading('{self.device}', celsius={self.celsius!r}, "
                f"status={self.status.name})")


class Channel(NamedTuple):
    """One channel of a switch. It is on when its output conducts and pulls its pin low; off,
    its pin is what is wired to it makes it (a load may hold it low)."""

    number: int                # from 0
    on: bool
    pin: bool                  # the pin's level: True high, False low
    activity: Optional[bool]   # family 0x29: its pin changed since the activity latches were
    #                            reset; None for family 0x3A, which has none

    def __repr__(self) -> str:
        return (f"Channel({self.number}, on={self.on}, pin={'high' if self.pin else 'low'}"
                + (f", activity={self.activity}" if self.activity is not None else "") + ")")


class SwitchState(NamedTuple):
    """A switch's channels as it was read: two for family 0x3A, eight for 0x29."""

    device: DeviceId
    channels: Tuple[Channel, ...]

    def __repr__(self) -> str:
        on = [channel.number for channel in self.channels if channel.on]
        return f"SwitchState('{self.device}', on={on})"


class Counters(NamedTuple):
    """The counts of a counter device's two inputs (family 0x1D: A counts in page 14, B in page
    15), each a 32-bit count that goes on from 4294967295 to 0."""

    device: DeviceId
    a: int
    b: int

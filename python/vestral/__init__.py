"""vestral: SK4410R adapters (RQ6204 chip) and the devices on their Mivel bus, from Python,
through the VESTRAL library (libvestral.so, or VESTRAL.DLL on Windows) and its device library
(libvesdev.so, VESDEV.DLL).

    import vestral

    with vestral.EmulatedAdapter() as adapter, vestral.Session(port=adapter.port) as session:
        for device in session.search():
            print(device, device.kind)
        for reading in session.temperatures():
            print(reading.device, reading.celsius, reading.status)

Without the emulated adapter, ``vestral.Session(port=1)`` uses the adapter on COM1.
"""
from __future__ import annotations

import logging as _logging

from ._emulator import EmulatedAdapter
from ._errors import (ArgumentError, BusShortedError, Error, ExchangeError, LibraryError,
                      NoAdapterError, NoDeviceError, NotSupportedError, PortInUseError,
                      PortUnavailableError)
from ._families import Family, families
from ._identity import DeviceId
from ._library import version
from ._readings import Channel, Counters, Power, Reading, Status, SwitchState
from ._session import Level, Presence, Session, Speed

__version__ = "3.20.0"

__all__ = [
    "ArgumentError", "BusShortedError", "Channel", "Counters", "DeviceId", "EmulatedAdapter",
    "Error", "ExchangeError", "Family", "Level", "LibraryError", "NoAdapterError",
    "NoDeviceError", "NotSupportedError", "PortInUseError", "PortUnavailableError", "Power",
    "Presence", "Reading", "Session", "Speed", "Status", "SwitchState", "families", "version",
]

# What the package does, at DEBUG: the library's calls with their results, the sessions, the
# emulated adapters. A library logs nothing of its own accord: no handler of its own.
_logging.getLogger(__name__).addHandler(_logging.NullHandler())

# The public names are the package's: tracebacks and reprs say vestral.PortInUseError, and
# pickles name them where they are.
for _name in __all__:
    _public = globals()[_name]
    if isinstance(_public, type) or callable(_public):
        _public.__module__ = __name__
del _name, _public

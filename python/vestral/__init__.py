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

from ._emulator import EmulatedAdapter
from ._errors import (ArgumentError, BusShortedError, Error, ExchangeError, LibraryError,
                      NoAdapterError, NoDeviceError, NotSupportedError, PortInUseError,
                      PortUnavailableError)
from ._families import Family, families
from ._identity import DeviceId
from ._library import version
from ._readings import Power, Reading, Status
from ._session import Level, Presence, Session, Speed

__version__ = "3.20.0"

__all__ = [
    "ArgumentError", "BusShortedError", "DeviceId", "EmulatedAdapter", "Error", "ExchangeError",
    "Family", "Level", "LibraryError", "NoAdapterError", "NoDeviceError", "NotSupportedError",
    "PortInUseError", "PortUnavailableError", "Power", "Presence", "Reading", "Session", "Speed",
    "Status", "families", "version",
]

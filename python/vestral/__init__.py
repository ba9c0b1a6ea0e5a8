"""vestral: SK4410R adapters (RQ6204 chip) and the devices on their Mivel bus, from Python,
through the VESTRAL library (libvestral.so, or VESTRAL.DLL on Windows).

    import vestral

    with vestral.EmulatedAdapter() as adapter, vestral.Session(port=adapter.port) as session:
        for device in session.search():
            print(device, device.kind)

Without the emulated adapter, ``vestral.Session(port=1)`` uses the adapter on COM1.
"""
from __future__ import annotations

from ._emulator import EmulatedAdapter
from ._errors import (ArgumentError, BusShortedError, Error, ExchangeError, LibraryError,
                      NoAdapterError, NoDeviceError, NotSupportedError, PortInUseError,
                      PortUnavailableError)
from ._identity import DeviceId
from ._library import version
from ._session import Level, Presence, Session, Speed

__version__ = "3.20.0"

__all__ = [
    "ArgumentError", "BusShortedError", "DeviceId", "EmulatedAdapter", "Error", "ExchangeError",
    "Level", "LibraryError", "NoAdapterError", "NoDeviceError", "NotSupportedError",
    "PortInUseError", "PortUnavailableError", "Presence", "Session", "Speed", "version",
]

"""Shared helpers of the package's tests. They run against the emulated adapter: the library
from $VESTRAL_LIBRARY (or wherever the package finds it), the emulator beside it or from
$VESTRAL_SIM; $VESTRAL_TOOL, when set, is the vestral tool to compare with."""
from __future__ import annotations

import contextlib
import os
import subprocess
import sys
from typing import Iterator, Optional, Sequence, Tuple

import pytest

import vestral

LIMIT = 60  # seconds any one program may take


def crc8(data: bytes) -> int:
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8C if crc & 1 else crc >> 1
    return crc


def identity(family: int, serial: int) -> bytes:
    """The identity the emulator makes of "FF:SERIAL"."""
    body = bytes([family]) + serial.to_bytes(6, "little")
    return body + bytes([crc8(body)])


@contextlib.contextmanager
def session_on(bus: Optional[Sequence[str]] = None
               ) -> Iterator[Tuple[vestral.EmulatedAdapter, vestral.Session]]:
    with vestral.EmulatedAdapter(bus=bus) as adapter, vestral.Session(port=adapter.port) as session:
        yield adapter, session


def run_python(code: str, **environment: str) -> subprocess.CompletedProcess:
    """`code` in a Python of its own, with this one's package and library."""
    env = dict(os.environ, **environment)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=LIMIT)


@pytest.fixture
def tool() -> str:
    path = os.environ.get("VESTRAL_TOOL")
    if not path:
        pytest.skip("VESTRAL_TOOL names no vestral tool to compare with")
    return path

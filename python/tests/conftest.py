"""Shared helpers of the package's tests. They run against the emulated adapter: the library
from $VESTRAL_LIBRARY (or wherever the package finds it), the emulator beside it or from
$VESTRAL_SIM; $VESTRAL_TOOL, when set, is the vestral tool to compare with.

Run by hand (``cd python && python3 -m pytest``), they find what they need in the host build,
$VESTRAL_BUILD or else build/host of the source tree, and say what to build when it is not
there; ctest sets each variable itself."""
from __future__ import annotations

import contextlib
import os
import pathlib
import re
import subprocess
import sys
from typing import Iterator, Optional, Sequence, Tuple

import pytest

import vestral  # it looks for the library at its first use, after the variables below

PACKAGE_SOURCE = pathlib.Path(__file__).resolve().parents[1]
SOURCE = PACKAGE_SOURCE.parent
LIMIT = 60  # seconds any one program may take


def _build() -> pathlib.Path:
    return pathlib.Path(os.environ.get("VESTRAL_BUILD") or SOURCE / "build" / "host")


def _find_the_build() -> Optional[str]:
    """Fills in the variables that ctest sets from the host build; why it cannot, or None."""
    # The children that the tests start import this package, from wherever pytest runs.
    path = os.environ.get("PYTHONPATH", "")
    if str(PACKAGE_SOURCE) not in path.split(os.pathsep):
        os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (str(PACKAGE_SOURCE), path) if p)
    if os.environ.get("VESTRAL_LIBRARY"):
        return None
    build = _build()
    library = build / "libvestral.so.3"
    if not library.is_file():
        return (f"the package's tests need the host build of the library, and {build} holds "
                f"none: build it first, from {SOURCE},\n\n"
                "    bash scripts/setup.sh python\n"
                "    cmake -S . -B build/host && cmake --build build/host -j\"$(nproc)\"\n\n"
                "or name a host build with VESTRAL_BUILD (or the library with VESTRAL_LIBRARY)")
    os.environ["VESTRAL_LIBRARY"] = str(library)
    os.environ["VESTRAL_BUILD"] = str(build)
    tool = build / "tools" / "vestral"
    if not os.environ.get("VESTRAL_TOOL") and tool.is_file():
        os.environ["VESTRAL_TOOL"] = str(tool)
    try:
        cache = (build / "CMakeCache.txt").read_text(errors="replace")
    except OSError:
        cache = ""
    version = re.search(r"^CMAKE_PROJECT_VERSION:\w+=(\S+)$", cache, re.MULTILINE)
    if not os.environ.get("VESTRAL_VERSION") and version:
        os.environ["VESTRAL_VERSION"] = version.group(1)
    return None


_MISSING = _find_the_build()


def pytest_sessionstart(session: pytest.Session) -> None:
    if _MISSING is not None:
        pytest.exit(_MISSING, returncode=4)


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

"""An emulated adapter for the Wine runs: a vestral-sim process on a pseudo-terminal that a Wine
prefix's COM port opens, with its trace read as it grows, so that a scenario can say exactly
which bytes reached the adapter.

On a terminal the emulator sees bytes and the line rate only: no break, DTR or RTS. The adapter
is always powered there, and a drop of the rate to 9600 while the chip runs faster is its
power-on reset.
"""
from __future__ import annotations

import queue
import re
import subprocess
import threading
import time
from dataclasses import dataclass

TRACE_LINE = re.compile(r"^\s*(-?\d+\.\d{3}) ms  (.*)$")
RECEIVED = re.compile(r"^rx 0x([0-9A-F]{2}) (\w+)")
SLAVE = re.compile(r"^vestral-sim: pseudo-terminal (\S+)$")


class SimError(Exception):
    """vestral-sim did not start or answer as a run needs."""


@dataclass(frozen=True)
class Entry:
    text: str              # the trace line after its time, e.g. "rx 0xC5 timing"
    received: int | None   # the byte from the port, for "rx" lines
    reception: str | None  # how the chip took it: command, data, timing, garbage, ...


def crc8(data: bytes) -> int:
    """The identity CRC: x^8 + x^5 + x^4 + 1, least significant bit first, start 0."""
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8C if crc & 1 else crc >> 1
    return crc


def identity(family: int, serial: int) -> bytes:
    """A device's 8 identity bytes: family, 48-bit serial (least significant byte first), CRC."""
    body = bytes([family]) + serial.to_bytes(6, "little")
    return body + bytes([crc8(body)])


def walk_order(identities) -> list[bytes]:
    """The order a search walk visits identities in: by their bits from bit 0 upwards, 0 first."""
    return sorted(identities, key=lambda i: [(i[n // 8] >> (n % 8)) & 1 for n in range(64)])


def device_argument(ident: bytes, alarm: bool = False) -> str:
    """The identity as vestral-sim's --device or bus-file item takes it."""
    return ident.hex().upper() + (":alarm" if alarm else "")


class SimAdapter:
    def __init__(self, program: str, options: list[str], name: str = "vestral-sim"):
        self.name = name
        self.process = subprocess.Popen(
            [program, "--pty", "--trace", *options], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
        self.entries: list[Entry] = []
        self._replies: queue.Queue[str | None] = queue.Queue()
        self._lock = threading.Lock()
        self._slave: queue.Queue[str | None] = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        try:
            slave = self._slave.get(timeout=30)
        except queue.Empty:
            slave = None
        if slave is None:
            self.stop()
            raise SimError(f"{name}: no pseudo-terminal announced; said: "
                           f"{' | '.join(self._drain_replies())}")
        self.slave_path = slave
        self.sync()  # the banner (devices) has been read when the first reply comes

    def _read(self) -> None:
        for raw in self.process.stdout:
            line = raw.rstrip("\n")
            traced = TRACE_LINE.match(line)
            if traced:
                text = traced.group(2)
                rx = RECEIVED.match(text)
                entry = Entry(text, int(rx.group(1), 16) if rx else None,
                              rx.group(2) if rx else None)
                with self._lock:
                    self.entries.append(entry)
                continue
            slave = SLAVE.match(line)
            if slave:
                self._slave.put(slave.group(1))
            elif not line.startswith("vestral-sim: "):
                self._replies.put(line)
        self._slave.put(None)
        self._replies.put(None)

    def _drain_replies(self) -> list[str]:
        lines = []
        while True:
            try:
                line = self._replies.get_nowait()
            except queue.Empty:
                return lines
            if line is None:
                return lines
            lines.append(line)

    def command(self, line: str, timeout: float = 10.0) -> str:
        """Runs one console command of the emulator that answers in one line (status, add,
        remove, alarm, short, silent, unplug, replug, ...); returns that line."""
        try:
            self.process.stdin.write(line + "\n")
            self.process.stdin.flush()
        except (BrokenPipeError, OSError) as error:
            raise SimError(f"{self.name}: cannot send {line!r}: {error}") from None
        try:
            reply = self._replies.get(timeout=timeout)
        except queue.Empty:
            raise SimError(f"{self.name}: no reply to {line!r} within {timeout:.0f} s") from None
        if reply is None:
            raise SimError(f"{self.name}: ended (status {self.process.poll()})")
        return reply

    def sync(self) -> str:
        """Waits until the trace read so far holds everything the emulator traced before the
        call; returns the chip's status line.

        The emulator prints a reply, then the trace it holds by then: the second reply comes
        after all of that.
        """
        status = self.command("status")
        self.command("status")
        return status

    def mark(self) -> int:
        """A position in the trace, for `since`."""
        self.sync()
        with self._lock:
            return len(self.entries)

    def since(self, mark: int) -> list[Entry]:
        """The trace from `mark` to now."""
        self.sync()
        with self._lock:
            return self.entries[mark:]

    def received(self, mark: int) -> bytes:
        """The bytes the adapter received from the port since `mark`, however it took them."""
        return bytes(e.received for e in self.since(mark) if e.received is not None)

    def receptions(self, mark: int) -> list[tuple[int, str]]:
        return [(e.received, e.reception) for e in self.since(mark) if e.received is not None]

    def stop(self) -> None:
        if self.process.poll() is None:
            try:
                self.process.stdin.write("quit\n")
                self.process.stdin.flush()
            except (BrokenPipeError, OSError):
                pass
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)

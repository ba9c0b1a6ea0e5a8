"""A device at the far end of a serial port: the master side of a pseudo-terminal whose slave
a Wine prefix's COM port opens. Keeps everything it receives; sends what a scenario gives it."""
from __future__ import annotations

import os
import select
import termios
import threading
import time
import tty


class PtyPeer:
    def __init__(self) -> None:
        self.master, self.slave = os.openpty()
        # Raw from the start: no echo, no line editing, no signal characters.
        tty.setraw(self.slave)
        self.slave_path = os.ttyname(self.slave)
        self._received = bytearray()
        self._taken = 0
        self._lock = threading.Condition()
        self._open = True
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        while self._open:
            try:
                ready, _, _ = select.select([self.master], [], [], 0.05)
                if not ready:
                    continue
                data = os.read(self.master, 4096)
            except OSError:
                # EIO while no process has the slave open besides us is not an end.
                time.sleep(0.02)
                continue
            with self._lock:
                self._received += data
                self._lock.notify_all()

    def line(self) -> tuple[int, str]:
        """The line as the port last set it: bits per second, and the frame (e.g. "8N1")."""
        _, _, cflag, _, _, ospeed, _ = termios.tcgetattr(self.slave)
        rate = next((int(name[1:]) for name in dir(termios)
                     if name[:1] == "B" and name[1:].isdigit() and getattr(termios, name) == ospeed),
                    -1)
        size = {termios.CS5: 5, termios.CS6: 6, termios.CS7: 7, termios.CS8: 8}[cflag & termios.CSIZE]
        parity = "N" if not cflag & termios.PARENB else ("O" if cflag & termios.PARODD else "E")
        return rate, f"{size}{parity}{2 if cflag & termios.CSTOPB else 1}"

    def send(self, data: bytes) -> None:
        os.write(self.master, data)

    def expect(self, count: int, timeout: float = 10.0) -> bytes:
        """The next `count` bytes received, waiting at most `timeout` seconds for them."""
        end = time.monotonic() + timeout
        with self._lock:
            while len(self._received) - self._taken < count:
                left = end - time.monotonic()
                if left <= 0:
                    break
                self._lock.wait(left)
            data = bytes(self._received[self._taken:self._taken + count])
            self._taken += len(data)
            return data

    def pending(self, timeout: float = 10.0) -> bytes:
        """What has been received and not yet taken, up to now: a mark written into the
        terminal after all that the port has written comes through after it, and ends it."""
        mark = b"\x5a\xc3\x3c\xa5"
        os.write(self.slave, mark)
        end = time.monotonic() + timeout
        with self._lock:
            while (at := self._received.find(mark, self._taken)) < 0:
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError("the mark written into the terminal did not come through")
                self._lock.wait(left)
            data = bytes(self._received[self._taken:at])
            self._taken = at + len(mark)
            return data

    def close(self) -> None:
        self._open = False
        self._reader.join(timeout=2)
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass

"""The DLL loaded in two Wine processes at once, with the debug log configured in the Wine
registry: the log holds each process's two header lines, exact to the character, CR LF ends."""
from __future__ import annotations

import datetime
import re

from wine_harness import HarnessError, Wine

NAME = "smoke: two processes write the log header lines"
REQUIRED_EXPORTS: set[str] = set()

LOG = r"C:\vestral-smoke\driver log.txt"
HEADER = re.compile(
    rb"\r\n__VESCOMX>> opened log level 1 at (\d\d)/(\d\d)/(\d\d\d\d) (\d\d):(\d\d):(\d\d) "
    rb"by process ([0-9A-F]{8})\r\n__VESCOMX>> driver version 3\.20B\r\n")
# The log's time is the local time of the same machine; allow for a slow, loaded run.
CLOCK_SLACK = datetime.timedelta(minutes=5)


def check_headers(text: bytes, pids: list[int], began: datetime.datetime,
                  ended: datetime.datetime) -> None:
    at = 0
    for pid in pids:
        match = HEADER.match(text, at)
        if match is None:
            raise AssertionError(f"no header lines for process {pid:08X} at byte {at}: "
                                 f"{text[at:at + 160]!r}")
        month, day, year, hour, minute, second = map(int, match.groups()[:6])
        try:
            stamp = datetime.datetime(year, month, day, hour, minute, second)
        except ValueError:
            raise AssertionError(f"not a date and time: {match.group(0)!r}") from None
        if not began - CLOCK_SLACK <= stamp <= ended + CLOCK_SLACK:
            raise AssertionError(f"log time {stamp} is not near the run ({began} to {ended})")
        if match.group(7) != f"{pid:08X}".encode():
            raise AssertionError(f"header names process {match.group(7).decode()}, "
                                 f"expected {pid:08X}")
        at = match.end()
    if at != len(text):
        raise AssertionError(f"unexpected text after the header lines: {text[at:at + 160]!r}")


def run(wine: Wine) -> None:
    wine.restart()
    log = wine.fresh_log("1", LOG)
    began = datetime.datetime.now().replace(microsecond=0)
    first = wine.caller("first")
    second = wine.caller("second")
    pids = [int(first.ok("pid")), int(second.ok("pid"))]
    # The caller's calling-convention check tells a function that leaves its arguments to the
    # caller (msvcrt's abs) from one that removes them (kernel32's lstrlenA).
    if first.send("probe msvcrt.dll abs -5") != "err abs left 4 bytes of arguments on the stack":
        raise HarnessError("the caller does not notice an export that leaves its arguments")
    if first.send("probe KERNEL32.dll lstrlenA 0") != "ok 0":
        raise HarnessError("the caller refuses a standard-convention function")
    # Both are alive now, each with the DLL loaded; then both leave.
    for caller in (first, second):
        status = caller.quit()
        if status != 0:
            raise HarnessError(f"{caller.name} ended with status {status}")
    ended = datetime.datetime.now()
    if not log.exists():
        raise AssertionError(f"no log file at {LOG}")
    check_headers(log.read_bytes(), pids, began, ended)

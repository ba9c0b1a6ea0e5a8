"""The loader shares SHAREDAT between Wine processes: rows of the process table taken and
given back as processes come and go, seen through the process registry's log lines."""
from __future__ import annotations

import re

from wine_harness import HarnessError, Wine

NAME = "shared section: processes take distinct rows, a freed row is taken again"
REQUIRED_EXPORTS: set[str] = set()

LOG = r"C:\vestral-shared\driver log.txt"
NEW_PROCESS = re.compile(rb"__VESCOMX_SetNewProcessID>> new process ([0-9A-F]{8}), index (\d+)\r\n")


def rows(text: bytes) -> list[tuple[int, int]]:
    return [(int(pid, 16), int(index)) for pid, index in NEW_PROCESS.findall(text)]


def run(wine: Wine) -> None:
    wine.restart()
    log = wine.fresh_log("4", LOG)
    first = wine.caller("first")
    second = wine.caller("second")
    third = wine.caller("third")
    pids = [int(c.ok("pid")) for c in (first, second, third)]
    # Row 2 given back while rows 1 and 3 are held: the next process takes row 2.
    if second.quit() != 0:
        raise HarnessError("second ended with a failure status")
    fourth = wine.caller("fourth")
    pids.append(int(fourth.ok("pid")))
    for caller in (first, third, fourth):
        caller.quit()
    got = rows(log.read_bytes())
    want = list(zip(pids, [1, 2, 3, 2]))
    if got != want:
        raise AssertionError(f"rows taken {got}, expected {want} (process id, row)")
    # Everyone has gone: the next process starts from fresh shared state.
    fresh = wine.caller("fresh")
    fresh_pid = int(fresh.ok("pid"))
    fresh.quit()
    got = rows(log.read_bytes())[len(want):]
    if got != [(fresh_pid, 1)]:
        raise AssertionError(f"after every process had gone the next took {got}, expected row 1")

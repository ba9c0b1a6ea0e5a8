"""The serial exports of the real DLL on a pseudo-terminal that Wine's COM port opens: what the
peer receives, reads of what it sent, a read that times out with fewer bytes, and a second Wine
process sharing the port through a duplicated handle."""
from __future__ import annotations

import re
import time

from pty_peer import PtyPeer
from wine_harness import HarnessError, Wine

NAME = "port: open, write, read, short read, two processes sharing, a killed holder"
REQUIRED_EXPORTS = {"OpenCOM", "CloseCOM", "FreeCOM", "WriteCOM", "ReadCOM", "FlushCOM"}

PORT = 7
LOG = r"C:\vestral-port\driver log.txt"
# The device's total read time-out for 3 bytes in the default regime is 3 x 40 + 40 ms; the
# read cannot end sooner with fewer bytes. The upper bound only has to hold on a loaded machine.
SHORT_READ_MIN_S = 0.12
SHORT_READ_MAX_S = 5.0


def expect(got, want, what: str) -> None:
    if got != want:
        raise AssertionError(f"{what}: got {got!r}, expected {want!r}")


def expect_bytes(peer: PtyPeer, want: bytes, what: str) -> None:
    got = peer.expect(len(want))
    if got != want:
        raise AssertionError(f"{what}: the device received {got.hex() or 'nothing'}, "
                             f"expected {want.hex()}")


def timed(action):
    began = time.monotonic()
    result = action()
    return result, time.monotonic() - began


def check_short_reads(caller, peer: PtyPeer) -> None:
    # (sent by the device, length, time-out argument, expected answer prefix, least time)
    cases = [
        (b"\x55\x66", 3, -1, "2 5566 0", SHORT_READ_MIN_S),
        (b"\x77", 2, 60, "1 77 0", 0.04),
    ]
    for sent, length, timeout, want, least in cases:
        peer.send(sent)
        got, elapsed = timed(lambda: caller.call("ReadCOM", PORT, timeout, length))
        expect(got, want, f"ReadCOM of {length} with {len(sent)} sent, time-out {timeout}")
        if not least <= elapsed <= SHORT_READ_MAX_S:
            raise AssertionError(f"ReadCOM of {length} with {len(sent)} sent took {elapsed:.3f} s, "
                                 f"expected {least} to {SHORT_READ_MAX_S} s")
    # Nothing at all arrives: no bytes, whether the platform calls that a success or not.
    got, elapsed = timed(lambda: caller.call("ReadCOM", PORT, -1, 1))
    if got not in ("0 - 0", "0 - unset"):
        raise AssertionError(f"ReadCOM with nothing sent: got {got!r}")
    if elapsed > SHORT_READ_MAX_S:
        raise AssertionError(f"ReadCOM with nothing sent took {elapsed:.3f} s")


def check_duplicated(log: bytes, pid: int) -> None:
    """The second process's open took a duplicate of the first one's handle."""
    start = log.find(f"__VESTRAL_GetCOMDuplicate>> of port {PORT} for process {pid:08X}\r\n".encode())
    if start < 0:
        raise AssertionError(f"no duplication of port {PORT} logged for process {pid:08X}")
    made = re.compile(rb"__VESTRAL_Duplicate>> making duplicate handle of ([0-9A-F]{4,}), "
                      rb"it is ([0-9A-F]{4,})\r\n").search(log, start)
    if made is None or int(made.group(1), 16) == 0 or int(made.group(2), 16) == 0:
        raise AssertionError("the second process's open did not duplicate the first's handle: "
                             f"{made.group(0) if made else log[start:start + 300]!r}")


def check_cleaned_up(log: bytes, gone: int, pid: int) -> None:
    """The open in `pid` failed to duplicate from the ended process `gone` and cleaned up."""
    failed = re.compile(
        rf"\*\*VESTRAL_Duplicate>> could not make duplicate handle from process ID {gone:08X}\r\n"
        rf"  for this process {pid:08X}, error [0-9A-F]{{4,}}, attempting cleanup\r\n".encode())
    if failed.search(log) is None:
        raise AssertionError(f"no failed duplication from the ended process {gone:08X} logged")
    fresh = log.find(f"__VESCOMX_{PORT}_OpenCOM>> port has not yet been opened COM{PORT}".encode(),
                     log.find(f"for this process {pid:08X}".encode()))
    if fresh < 0:
        raise AssertionError("the open after the failed duplication did not open the device afresh")


def check_given_back(log: bytes, gone: int, alive: int) -> None:
    """The attach after `gone` ended gave its row back, and not the row of `alive`."""
    given = re.compile(rb"__VESCOMX_SetNewProcessID>> entry \d+ of ended process ([0-9A-F]{8}) "
                       rb"given back\r\n")
    back = {int(found.group(1), 16) for found in given.finditer(log)}
    if gone not in back:
        raise AssertionError(f"the row of the ended process {gone:08X} was not given back")
    if alive in back:
        raise AssertionError(f"the row of the live process {alive:08X} was given back")


def run(wine: Wine) -> None:
    wine.restart()
    peer = PtyPeer()
    try:
        wine.link_com(PORT, peer.slave_path)
        log = wine.fresh_log("5", LOG)
        first = wine.caller("first")
        # (process, call, arguments, result, line rate afterwards)
        for caller, name, arguments, result, rate in [
            (first, "OpenCOM", (9600,), "1", 9600),
            (first, "OpenCOM", (19200,), "1", 9600),   # already open: the rate stays
            (first, "SetupCOM", (115200,), "1", 115200),
            (first, "SetupCOM", (9600,), "1", 9600),
        ]:
            expect(caller.call(name, PORT, *arguments), result, f"{name}{arguments}")
            expect(peer.line(), (rate, "8N1"), f"line after {name}{arguments}")

        expect(first.call("WriteCOM", PORT, -1, "a1b2c300ff"), "1", "WriteCOM")
        expect_bytes(peer, b"\xa1\xb2\xc3\x00\xff", "WriteCOM")
        expect(first.call("WriteCOM", PORT, 20, "5a"), "1", "WriteCOM with a time-out")
        expect_bytes(peer, b"\x5a", "WriteCOM with a time-out")

        peer.send(b"\x11\x22\x33\x44")
        expect(first.call("ReadCOM", PORT, -1, 3), "3 112233 1", "ReadCOM of 3 with 4 sent")
        expect(first.call("ReadCOM", PORT, -1, 1), "1 44 0", "ReadCOM of the byte left")
        check_short_reads(first, peer)

        second = wine.caller("second")
        second_pid = int(second.ok("pid"))
        expect(second.call("OpenCOM", PORT, 57600), "1", "OpenCOM in the second process")
        expect(peer.line(), (9600, "8N1"), "line after the second process's OpenCOM")
        check_duplicated(log.read_bytes(), second_pid)
        expect(second.call("WriteCOM", PORT, -1, "b0b1"), "1", "WriteCOM in the second process")
        expect_bytes(peer, b"\xb0\xb1", "WriteCOM in the second process")
        expect(first.call("WriteCOM", PORT, -1, "a5"), "1", "WriteCOM in the first process again")
        expect_bytes(peer, b"\xa5", "WriteCOM in the first process again")
        peer.send(b"\x99")
        expect(second.call("ReadCOM", PORT, -1, 1), "1 99 0", "ReadCOM in the second process")

        expect(second.call("FreeCOM", PORT), "0", "FreeCOM while the other process holds the port")
        if first.quit() != 0:
            raise HarnessError("the first process ended with a failure status")
        # The first holder's unload leaves the port open for the second.
        expect(second.call("WriteCOM", PORT, -1, "c7"), "1", "WriteCOM after the first left")
        expect_bytes(peer, b"\xc7", "WriteCOM after the first left")
        expect(second.call("FreeCOM", PORT), "1", "FreeCOM of the last holder")
        expect(second.call("WriteCOM", PORT, -1, "c8"), "0", "WriteCOM after FreeCOM")
        second.quit()

        # A holder that ended without unloading, while a process that attached before its end
        # is there: that process's open finds its row, cannot duplicate from a process that has
        # gone, frees the row and opens the device afresh. The keeper holds the DLL loaded
        # meanwhile; without it the shared section would start afresh.
        keeper = wine.caller("keeper")
        third = wine.caller("third")
        third_pid = int(third.ok("pid"))
        fourth = wine.caller("fourth")
        fourth_pid = int(fourth.ok("pid"))
        expect(third.call("OpenCOM", PORT, 9600), "1", "OpenCOM in the third process")
        third.crash()
        expect(fourth.call("OpenCOM", PORT, 9600), "1", "OpenCOM after the holder was killed")
        check_cleaned_up(log.read_bytes(), third_pid, fourth_pid)
        expect(fourth.call("WriteCOM", PORT, -1, "d4"), "1", "WriteCOM on the fresh open")
        expect_bytes(peer, b"\xd4", "WriteCOM on the fresh open")
        # A process that attaches after a holder ended gives that holder's row back at once,
        # whatever it held, and keeps the rows of the live ones (the keeper's).
        fourth.crash()
        fifth = wine.caller("fifth")
        check_given_back(log.read_bytes(), fourth_pid, int(keeper.ok("pid")))
        expect(fifth.call("OpenCOM", PORT, 9600), "1", "OpenCOM after the row was given back")
        expect(fifth.call("WriteCOM", PORT, -1, "d5"), "1", "WriteCOM in the fifth process")
        expect_bytes(peer, b"\xd5", "WriteCOM in the fifth process")
        if f"from process ID {fourth_pid:08X}".encode() in log.read_bytes():
            raise AssertionError("the fifth process tried to duplicate from a row given back")
        expect(fifth.call("FreeCOM", PORT), "1", "FreeCOM once the killed holders' rows are free")
        fifth.quit()
        keeper.quit()
        stray = peer.pending()
        if stray:
            raise AssertionError(f"the device received bytes nobody sent: {stray.hex()}")
    finally:
        peer.close()
        wine.link_com(PORT, None)

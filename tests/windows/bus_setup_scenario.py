"""The real DLL drives an emulated adapter on a Wine COM port: a session, the set-up with the
exact bytes the adapter receives, a bus reset, bit and byte touches (a device's identity read
with 0x33), the version text, the line parameters and the adapter record, the end of the
session; a second process waits for the port, then gets it and sets the same adapter up."""
from __future__ import annotations

import struct
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from sim_adapter import crc8, device_argument, identity
from wine_harness import Caller, Wine

NAME = ("bus set-up: set-up, reset, bits and bytes, version, records; a waiting process gets "
        "the port")
REQUIRED_EXPORTS = {"ZNExtendedStartSession", "ZNEndSession", "ZNSetup", "ZNPortSetup",
                    "ZNTouchReset", "ZNTouchBit", "ZNTouchByte", "ZNLine",
                    "ZNGetVersion", "ZNGetAdapterSpec"}
NEEDS_ADAPTER = True

PORT = 4
# Never expires: the second process's refusals must not depend on how fast a loaded machine
# answers.
PERMANENT = 1
DEVICE = identity(0x28, 0x00A1B2C3D4E5)
VERSION = "SERQ SK4410R V3.20B  05/11/01 (VESTRAL.DLL)"
# The emulator's chip: revision 3, programming voltage supplied.
VERSION_AFTER_RESET = VERSION + " Rev3 Prog1"

TIMING_STRING = bytes.fromhex("17 45 5b a5")  # speed 0 with the initial line parameters
# The first set-up after the shared state is created: the timing byte (speed bits 0), the end
# of a pulse, the probe, the timing string of the synchronisation and of the set-up; then the
# first bus reset, which resets the adapter first: a break (nothing a terminal carries), the
# timing byte, the probe with speed bits 4 and the timing string, then the reset itself.
FIRST_SETUP = (bytes.fromhex("c1 f1 e3 0f 91") + TIMING_STRING * 2
               + bytes.fromhex("c5 e3 0f 95") + TIMING_STRING + bytes.fromhex("c5"))
# A set-up of the synchronised adapter left in data mode: the timing byte is a byte time slot
# to it, then the switch to command mode before the end of a pulse, the probe, the two timing
# strings, and the bus reset (the adapter was reset less than 30 minutes ago).
LATER_SETUP = (bytes.fromhex("c5 e3 f1 e3 0f 95") + TIMING_STRING * 2 + bytes.fromhex("c5"))

LINE_READ = b"RQ6204\0\x01" + bytes(24)
INITIAL_LINE = bytes.fromhex("06040a000000 000000040606 0a080e000000 06")
ADAPTER_RECORD_BYTES = 89
UNWRITTEN = 0xA5  # the caller's fill of a record's bytes
DESCRIPTION = b"SK4410R-M31, , com\0"

WAIT_LIMIT_S = 30.0


def expect(got, want, what: str) -> None:
    if got != want:
        raise AssertionError(f"{what}: got {got!r}, expected {want!r}")


def expect_received(adapter, mark: int, want: bytes, what: str) -> None:
    received = adapter.receptions(mark)
    got = bytes(byte for byte, _ in received)
    if got != want:
        raise AssertionError(f"{what}: the adapter received {got.hex(' ') or 'nothing'}, "
                             f"expected {want.hex(' ')}")
    garbage = [byte for byte, reception in received if reception == "garbage"]
    if garbage:
        raise AssertionError(f"{what}: bytes at a rate the adapter was not at: "
                             f"{bytes(garbage).hex()}")


def read_identity(caller: Caller, session: int) -> bytes:
    expect(caller.call("ZNTouchReset", session), "1", "reset before the identity read")
    expect(caller.call("ZNTouchByte", session, 0x33), str(0x33), "the read identity command")
    got = bytes(int(caller.call("ZNTouchByte", session, 0xFF)) for _ in range(8))
    if crc8(got) != 0:
        raise AssertionError(f"identity {got.hex()} read: its CRC is not valid")
    return got


def check_records(caller: Caller, session: int) -> None:
    expect(caller.call("ZNGetVersion"), f"1 {VERSION_AFTER_RESET}", "version after a reset")
    result, line = caller.call("ZNLine", session, LINE_READ.hex()).split()
    expect(result, "1", "ZNLine read")
    line = bytes.fromhex(line)
    expect(line[:8], LINE_READ[:8], "ZNLine: name and direction")
    expect(line[8:27].hex(), INITIAL_LINE.hex(), "ZNLine: rows and maxBaud")
    expect(struct.unpack_from("<hH", line, 28), (16, 2), "ZNLine: blockChunk, reservedParameter")

    result, record = caller.call("ZNGetAdapterSpec", session).split()
    expect(result, "1", "ZNGetAdapterSpec")
    record = bytes.fromhex(record)
    expect(len(record), ADAPTER_RECORD_BYTES, "adapter record length")
    expect(struct.unpack_from("<5h", record), (1, 1, 1, 1, 0), "adapter record words")
    expect(record[64:64 + len(DESCRIPTION)], DESCRIPTION, "adapter description")
    written = [at for at in [*range(10, 64), *range(64 + len(DESCRIPTION), ADAPTER_RECORD_BYTES)]
               if record[at] != UNWRITTEN]
    if written:
        raise AssertionError(f"adapter record: bytes {written} written, the record has none there")


def wait_for_port(caller: Caller, refused: threading.Event) -> tuple[int, int]:
    """Asks for the port until granted; returns the session and the refusals before it."""
    refusals = 0
    end = time.monotonic() + WAIT_LIMIT_S
    while time.monotonic() < end:
        granted = int(caller.call("ZNExtendedStartSession", PORT, 0, 0))
        if granted != 0:
            return granted, refusals
        refusals += 1
        refused.set()
        time.sleep(0.05)
    raise AssertionError(f"the second process did not get the port within {WAIT_LIMIT_S:.0f} s")


def run(wine: Wine) -> None:
    wine.restart()  # fresh shared state: the first set-up and the session counter
    wine.set_log(None, None)
    try:
        adapter = wine.adapter(PORT, "--device", device_argument(DEVICE))
        first = wine.caller("first")
        expect(first.call("ZNGetVersion"), f"1 {VERSION}", "version before any reset answer")
        session = int(first.call("ZNExtendedStartSession", PORT, 0, PERMANENT))
        expect(session, 0x100 | PORT, "first session")
        expect(first.call("ZNPortSetup", session), "0", "ZNPortSetup before the set-up")
        expect(first.call("ZNTouchReset", session), "-1", "a reset before the set-up")

        mark = adapter.mark()
        expect(first.call("ZNSetup", session), "1", "ZNSetup")
        expect_received(adapter, mark, FIRST_SETUP, "the first set-up")
        expect(adapter.receptions(mark)[0][1], "timing", "how the adapter took the first byte")
        expect(first.call("ZNPortSetup", session), "1", "ZNPortSetup after the set-up")

        # (call, argument, result, bytes the adapter receives)
        for name, argument, result, sent in [
            ("ZNTouchReset", None, "1", "c5"),
            ("ZNTouchBit", 1, "1", "95"),
            ("ZNTouchBit", 5, "1", "95"),     # any value but 0 writes a 1
            ("ZNTouchBit", 0, "0", "85"),
            ("ZNTouchByte", 0xE3, "227", "e1 e3 e3"),  # doubled in data mode, answered once
        ]:
            mark = adapter.mark()
            arguments = (session,) if argument is None else (session, argument)
            expect(first.call(name, *arguments), result, f"{name}{arguments}")
            expect_received(adapter, mark, bytes.fromhex(sent), f"{name}{arguments}")

        # At normal speed: no change of the line rate anywhere in this scenario. (On a
        # terminal, a purge discards what the emulator has not read yet, so a string without
        # an answer, such as the switch to overdrive, can be lost before the next exchange.)
        expect(read_identity(first, session).hex(), DEVICE.hex(), "identity")
        check_records(first, session)

        # The second process asks while the first holds the port, and keeps asking.
        second = wine.caller("second")
        refused = threading.Event()
        with ThreadPoolExecutor(max_workers=1) as pool:
            waiting = pool.submit(wait_for_port, second, refused)
            if not refused.wait(WAIT_LIMIT_S):
                waiting.result(timeout=WAIT_LIMIT_S)  # its failure, if it has one
                raise AssertionError("the second process was never refused the held port")
            expect(first.call("ZNEndSession", session), "1", "the first process ends its session")
            granted, refusals = waiting.result(timeout=WAIT_LIMIT_S + 10)
        expect(granted, 0x200 | PORT, "the second process's session")
        if refusals < 1:
            raise AssertionError("the second process got the port while the first held it")

        # The port is still open in the first process: the second shares its handle.
        mark = adapter.mark()
        expect(second.call("ZNSetup", granted), "1", "ZNSetup in the second process")
        expect_received(adapter, mark, LATER_SETUP, "the second process's set-up")
        expect(read_identity(second, granted).hex(), DEVICE.hex(), "identity in the second process")
        expect(second.call("ZNEndSession", granted), "1", "the second process ends its session")
        for caller in (first, second):
            expect(caller.quit(), 0, f"{caller.name}'s exit status")
    finally:
        wine.stop_adapters()

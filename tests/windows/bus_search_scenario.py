"""The device search and the block transfer of the real DLL, with VESFIL.DLL beside it, on an
emulated bus: two walks of one port in one process, every device and the alarming ones,
interleaved call by call, each carried through its own search-state buffer; then a device's
memory written and read back with blocks."""
from __future__ import annotations

from sim_adapter import device_argument, identity, walk_order
from wine_harness import Caller, Wine

NAME = "search and block: interleaved walks carried by VESFIL.DLL, alarms, memory by blocks"
REQUIRED_EXPORTS = {"ZNExtendedStartSession", "ZNEndSession", "ZNSetup", "ZNFirst", "ZNNext",
                    "ZNFirstAlarm", "ZNNextAlarm", "ZNBlockIO", "ZNBlockStream"}
NEEDS_ADAPTER = True

PORT = 5
PERMANENT = 1
# Pairs that share long prefixes and part deep in the serial number; two alarming devices.
DEVICES = [
    (identity(0x28, 0x0000A1B2C3D4), False),
    (identity(0x28, 0x8000A1B2C3D4), True),
    (identity(0x28, 0x0000A1B2C3D5), False),
    (identity(0x10, 0x000000000001), False),
    (identity(0x10, 0x000000000002), True),
    (identity(0x01, 0x0000004A2F60), False),
]
ALL = walk_order([ident for ident, _ in DEVICES])
ALARMING = walk_order([ident for ident, alarm in DEVICES if alarm])
STATE_MARK = b"VSS1"  # what VESFIL.DLL writes into a buffer it saved a position into

# The search string after the bus reset, from command mode: the command in data mode, the
# accelerator on, 16 bytes of search data (no branch bits at the start of a walk), accelerator
# off; speed bits 4 (normal speed).
def first_search(command: int) -> bytes:
    return bytes([0xC5, 0xE1, command, 0xE3, 0xB5, 0xE1]) + bytes(16) + bytes([0xE3, 0xA5])


MEMORY = bytes.fromhex("00 11 e3 22 f3 33 e3 e3 44 55 66 77 88 99 aa bb cc dd ee ff")


def expect(got, want, what: str) -> None:
    if got != want:
        raise AssertionError(f"{what}: got {got!r}, expected {want!r}")


def search(caller: Caller, name: str, session: int, state: str) -> tuple[str, bytes]:
    result, buffer = caller.call(name, session, state).split()
    return result, bytes.fromhex(buffer)


def check_walks(caller: Caller, adapter, session: int) -> None:
    """Both walks, one call of each in turn, until each has ended."""
    walks = {"every": ("ZNFirst", "ZNNext", ALL, 0xF0), "alarm": ("ZNFirstAlarm", "ZNNextAlarm",
                                                                   ALARMING, 0xEC)}
    found: dict[str, list[bytes]] = {name: [] for name in walks}
    ended: set[str] = set()
    step = 0
    while len(ended) < len(walks):
        for state, (first, following, expected, command) in walks.items():
            if state in ended:
                continue
            name = first if step == 0 else following
            mark = adapter.mark()
            result, buffer = search(caller, name, session, state)
            if step == 0:
                expect(adapter.received(mark).hex(" "), first_search(command).hex(" "),
                       f"what {name} sends")
            if buffer[12:16] != STATE_MARK:
                raise AssertionError(f"{name}: the state buffer {buffer.hex()} was not saved into "
                                     "by VESFIL.DLL")
            if result == "1":
                found[state].append(buffer[:8])
                last = len(found[state]) == len(expected)
                expect(buffer[10], 1 if last else 0, f"{name}: lastDevice after {buffer[:8].hex()}")
                continue
            expect(result, "0", f"{name} result")
            # The walk had ended: no bus traffic, and the buffer back at the start of a walk.
            expect(adapter.received(mark), b"", f"{name} after the last device")
            expect(buffer[8:11].hex(), "ff0000", f"{name}: position after the walk")
            ended.add(state)
        step += 1
        if step > len(ALL) + 2:
            raise AssertionError(f"the walks did not end: found {found}")
    for state, (_, _, expected, _) in walks.items():
        expect([i.hex() for i in found[state]], [i.hex() for i in expected], f"the {state} walk")


def check_memory(caller: Caller, adapter, session: int, device: bytes) -> None:
    select = "55" + device.hex()
    write = bytes.fromhex(select + "0f00") + MEMORY
    mark = adapter.mark()
    expect(caller.call("ZNBlockIO", session, write.hex()), f"{len(write)} {write.hex()}",
           "ZNBlockIO writing the memory")
    # After the reset, in data mode: every 0xE3 twice.
    sent = bytes([0xC5, 0xE1]) + write.replace(b"\xe3", b"\xe3\xe3")
    expect(adapter.received(mark).hex(" "), sent.hex(" "), "what the writing block sends")

    read = bytes.fromhex(select + "aa00") + b"\xff" * 12
    result, answers = caller.call("ZNBlockIO", session, read.hex()).split()
    expect(result, str(len(read)), "ZNBlockIO reading the memory")
    expect(answers[:2 * 11], read[:11].hex(), "the block's selection and command, as sent")
    expect(answers[2 * 11:], MEMORY[:12].hex(), "the memory read by ZNBlockIO")
    # The rest without a reset: the device goes on sending from where it was.
    mark = adapter.mark()
    rest = len(MEMORY) - 12
    expect(caller.call("ZNBlockStream", session, "ff" * rest), f"{rest} {MEMORY[12:].hex()}",
           "the memory read on by ZNBlockStream")
    expect(adapter.received(mark), b"\xff" * rest, "what ZNBlockStream sends")


def run(wine: Wine) -> None:
    wine.restart()
    wine.set_log(None, None)
    bus = wine.work_dir / "search-bus.txt"
    bus.write_text("# the search scenario's bus\n" + "".join(
        device_argument(ident, alarm) + "\n" for ident, alarm in DEVICES))
    try:
        adapter = wine.adapter(PORT, "--bus", str(bus))
        caller = wine.caller("searcher")
        # The sibling's one export removes its own arguments, as the library calls it.
        expect(caller.send("probe VESFIL.DLL ZNSearchState 0 0 1 0"), "ok 0",
               "ZNSearchState with a null buffer")
        session = int(caller.call("ZNExtendedStartSession", PORT, 0, PERMANENT))
        expect(caller.call("ZNSetup", session), "1", "ZNSetup")
        check_walks(caller, adapter, session)
        # A null state is never touched: the search works from the library's own record.
        expect(caller.call("ZNFirst", session, "null"), "1 -", "ZNFirst with a null state")
        # The plain device: the memory of our own command set (the others are thermometers).
        check_memory(caller, adapter, session, identity(0x01, 0x0000004A2F60))
        expect(caller.call("ZNEndSession", session), "1", "end of the session")
        expect(caller.quit(), 0, "the caller's exit status")
    finally:
        wine.stop_adapters()

"""Sessions through the real DLL in two Wine processes: the named mutex and the session table
are shared between them."""
from __future__ import annotations

from wine_harness import Wine

NAME = "sessions: two processes, one port refused, another granted, end and re-grant"
REQUIRED_EXPORTS = {"ZNExtendedStartSession", "ZNValidSession", "ZNEndSession"}

# Never expires: the refusal below must not depend on how fast a loaded machine answers
# (a session not validated for one second could be taken over).
PERMANENT = 1


def expect(got: str, want: str, what: str) -> None:
    if got != want:
        raise AssertionError(f"{what}: got {got}, expected {want}")


def run(wine: Wine) -> None:
    wine.restart()  # fresh shared state: the session counter starts at 1
    wine.set_log(None, None)
    first = wine.caller("first")
    second = wine.caller("second")

    owner = first.call("ZNExtendedStartSession", 2, 0, PERMANENT)
    expect(owner, str(0x102), "first grant, port 2 type 0")
    expect(first.call("ZNValidSession", 0x102), "1", "the owner validates")
    expect(second.call("ZNExtendedStartSession", 2, 0, 0), "0", "second process on port 2")
    other = second.call("ZNExtendedStartSession", 3, 5, "null")
    expect(other, str(0x253), "second process on port 3 type 5")
    expect(first.call("ZNValidSession", 0x102), "1", "the refusal leaves the owner's session")

    expect(second.call("ZNEndSession", 0x102 + 0x100), "0", "a foreign handle ends nothing")
    expect(first.call("ZNEndSession", 0x102), "1", "the owner ends its session")
    regrant = second.call("ZNExtendedStartSession", 2, 0, 0)
    expect(regrant, str(0x302), "second process re-granted port 2")
    expect(first.call("ZNValidSession", 0x102), "0", "the old handle after the re-grant")
    expect(first.call("ZNEndSession", 0x102), "0", "the old handle cannot end the new session")
    expect(second.call("ZNValidSession", 0x302), "1", "the new owner validates")
    for handle in (0x302, 0x253):
        expect(second.call("ZNEndSession", handle), "1", f"end of {handle:#x}")
    for caller in (first, second):
        caller.quit()

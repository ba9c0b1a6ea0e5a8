"""Every export of the real DLL, called as a caller would call it from its declaration in the
callers' header, with input that the library must refuse (a port outside 0 to 15, session 0,
null pointers): each call returns, removes its own arguments from the stack (the standard
calling convention; the caller program checks that on every call) and leaves the process
working. Its result fills the whole 32-bit return register, the 16-bit code sign-extended:
a caller that declares it a 32-bit integer reads -200 as -200."""
from __future__ import annotations

import check_dll
from wine_harness import Wine

NAME = "exports: each one declared, called with refused input, pops its own arguments"
REQUIRED_EXPORTS: set[str] = set()

# The one export whose result is 32 bits wide of itself: the session handle.
WIDE_RESULTS = {"ZNExtendedStartSession"}

# The caller program's own argument order for the serial exports that take buffers.
SPECIAL = {
    "WriteCOM": "16 -1 null 0",
    "ReadCOM": "16 -1 0",
}


def refused_value(parameter: str) -> str:
    if "*" in parameter:
        return "null"
    name = parameter.split()[-1]
    if name == "port":
        return "16"
    return "0"  # session 0 is never granted; a zero count or time


def run(wine: Wine) -> None:
    wine.restart()
    wine.set_log(None, None)
    declared = check_dll.read_header(check_dll.ROOT / "include/vestral.h")
    exported = wine.exports()
    undeclared = sorted(exported - set(declared))
    if undeclared:
        raise AssertionError(f"exported but not declared in vestral.h: {', '.join(undeclared)}")
    caller = wine.caller("caller")
    for name in sorted(exported):
        arguments = SPECIAL.get(name) or " ".join(refused_value(p) for p in declared[name])
        # ok() fails on "err ...", which is also the answer when the stack is left unbalanced.
        caller.ok(f"call {name} {arguments}".rstrip())
        caller.ok("pid")
        if name in WIDE_RESULTS:
            continue
        # The same call through `probe`, which reports the whole register; null is 0 there.
        plain = " ".join(refused_value(p) for p in declared[name]).replace("null", "0")
        register = int(caller.ok(f"probe VESTRAL.DLL {name} {plain}".rstrip()))
        if not -0x8000 <= register <= 0x7FFF:
            raise AssertionError(f"{name} returned {register:#010x}: its 16-bit result is not "
                                 "sign-extended in the return register")
    if caller.quit() != 0:
        raise AssertionError("the caller did not end normally after the calls")

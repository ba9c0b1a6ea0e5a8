"""Where the real DLL loads its sibling VESFIL.DLL from: the folder of VESTRAL.DLL itself, or
the application's and the system's folders, never the current directory. A caller runs from
a folder of its own, loads VESTRAL.DLL from another, and works in a current directory that
holds a planted VESFIL.DLL (built for the tests) which leaves a mark wherever it is loaded."""
from __future__ import annotations

import shutil

from sim_adapter import device_argument, identity
from wine_harness import HarnessError, Wine

NAME = "sibling library: loaded beside VESTRAL.DLL, never from the current directory"
REQUIRED_EXPORTS = {"ZNExtendedStartSession", "ZNEndSession", "ZNSetup", "ZNFirst"}
NEEDS_ADAPTER = True

PORT = 6
PERMANENT = 1
DEVICE = identity(0x28, 0x00000000BEEF)
FOLDER = "vestral-sibling"
LOADED_MARK = "planted-VESFIL-loaded"  # the file the planted library leaves beside itself
STATE_MARK = b"VSS1"
PLANTED_STATE = b"PLANTED\0"


def expect(got, want, what: str) -> None:
    if got != want:
        raise AssertionError(f"{what}: got {got!r}, expected {want!r}")


def run(wine: Wine) -> None:
    wine.restart()
    wine.set_log(None, None)
    planted = wine.build_dir / "planted" / "VESFIL.DLL"
    if not planted.exists():
        raise HarnessError(f"no planted library at {planted}")
    base = wine.drive_c / FOLDER
    shutil.rmtree(base, ignore_errors=True)
    folders = {name: base / name for name in ("program", "alone", "with-sibling", "current")}
    for folder in folders.values():
        folder.mkdir(parents=True)
    shutil.copy2(wine.build_dir / "vestral_caller.exe", folders["program"])
    for name in ("alone", "with-sibling"):
        shutil.copy2(wine.build_dir / "VESTRAL.DLL", folders[name])
    shutil.copy2(wine.build_dir / "VESFIL.DLL", folders["with-sibling"])
    shutil.copy2(planted, folders["current"])
    mark = folders["current"] / LOADED_MARK

    try:
        wine.adapter(PORT, "--device", device_argument(DEVICE))
        # (folder of VESTRAL.DLL, state buffer after a search)
        for library, state in [
            ("alone", bytes(16)),  # no sibling anywhere it may look: the buffer is left alone
            ("with-sibling", DEVICE + bytes([0xFF, 0, 1])),
        ]:
            caller = wine.caller(library, rf"C:\{FOLDER}\{library}\VESTRAL.DLL",
                                 program=folders["program"] / "vestral_caller.exe",
                                 cwd=folders["current"])
            session = int(caller.call("ZNExtendedStartSession", PORT, 0, PERMANENT))
            expect(caller.call("ZNSetup", session), "1", f"{library}: ZNSetup")
            result, buffer = caller.call("ZNFirst", session, "state").split()
            buffer = bytes.fromhex(buffer)
            if mark.exists() or buffer.startswith(PLANTED_STATE):
                raise AssertionError(f"{library}: the planted VESFIL.DLL of the current "
                                     "directory was loaded")
            expect(result, "1", f"{library}: ZNFirst")
            expect(buffer[:11].hex(), state[:11].hex(), f"{library}: the state buffer")
            if library == "with-sibling" and buffer[12:] != STATE_MARK:
                raise AssertionError(f"{library}: VESFIL.DLL did not save into the buffer")
            expect(caller.call("ZNEndSession", session), "1", f"{library}: end of the session")
            if library == "alone":
                # The plant works: a load by the bare name, from the same process, takes it.
                caller.send("probe VESFIL.DLL ZNSearchState 0 0 1 0")
                if not mark.exists():
                    raise AssertionError("the planted VESFIL.DLL left no mark when loaded by "
                                         "its bare name: the test shows nothing")
                mark.unlink()
            expect(caller.quit(), 0, f"{library}: the caller's exit status")
    finally:
        wine.stop_adapters()
        shutil.rmtree(base, ignore_errors=True)

"""Callers linked to VESTRAL.DLL through its import libraries find the devices of an emulated bus:
import_caller.exe (mingw, through libvestral.dll.a), msvc_caller.exe (compiled for the MSVC
ABI and linked by lld-link through VESTRAL.lib), and devices_example.exe, the C example of
docs/callers.md, through libvestral.dll.a and libvesdev.dll.a, which reads the temperatures too.
None loads a DLL itself: the loader resolves their imports, by the plain export names, when the
program starts."""
from __future__ import annotations

from sim_adapter import device_argument, identity, walk_order
from wine_harness import HarnessError, Wine

NAME = "import libraries: a mingw caller and an MSVC-linked caller find the devices"
REQUIRED_EXPORTS = {"ZNExtendedStartSession", "ZNEndSession", "ZNSetup", "ZNClose", "ZNFirst",
                    "ZNNext"}
NEEDS_ADAPTER = True

PORT = 1  # msvc_caller.exe, which has no C runtime to read its arguments, uses COM1
DEVICES = [identity(0x28, 0x1A2B), identity(0x10, 0xC0FFEE), identity(0x01, 0x42)]
TEMPERATURES = {identity(0x28, 0x1A2B): "21.5000", identity(0x10, 0xC0FFEE): "-3.2500"}


def dotted(ident: bytes) -> str:
    return f"{ident[0]:02X}.{ident[6:0:-1].hex().upper()}.{ident[7]:02X}"


def run_caller(wine: Wine, program: str, *arguments: str) -> list[str]:
    if not (wine.install_dir / program).exists():
        raise HarnessError(f"{program} was not built (the Windows build makes msvc_caller.exe "
                           "only where clang and lld-link are installed)")
    done = wine.run("wine", program, *arguments, cwd=wine.install_dir, check=False, timeout=120)
    if done.returncode != 0:
        raise AssertionError(f"{program}: status {done.returncode}: {done.stderr.strip()[-300:]}")
    return done.stdout.replace("\r", "").splitlines()


def run(wine: Wine) -> None:
    order = walk_order(DEVICES)
    arguments = [device_argument(ident) + (f":temperature={float(TEMPERATURES[ident])}"
                                           if ident in TEMPERATURES else "") for ident in DEVICES]
    wine.adapter(PORT, *[word for argument in arguments for word in ("--device", argument)])
    try:
        found = run_caller(wine, "import_caller.exe", str(PORT))
        if found != [dotted(ident) for ident in order]:
            raise AssertionError(f"import_caller.exe found {found}")
        found = run_caller(wine, "msvc_caller.exe")
        if found != [ident.hex().upper() for ident in order]:
            raise AssertionError(f"msvc_caller.exe found {found}")
        found = run_caller(wine, "devices_example.exe", str(PORT))
        sensors = [ident for ident in order if ident in TEMPERATURES]
        if found != [dotted(ident) for ident in order] + [
                f"{dotted(ident)}  {TEMPERATURES[ident]} C" for ident in sensors]:
            raise AssertionError(f"devices_example.exe found {found}")
    finally:
        wine.stop_adapters()

"""vestral.exe, the command-line tool, beside VESTRAL.DLL in a Wine prefix, on an emulated
adapter: a search in text and in JSON, info, the debug log shown on standard error, and the
errors for a port that cannot be opened and for --sim, which only the Linux build has."""
from __future__ import annotations

import json

from sim_adapter import device_argument, identity, walk_order
from wine_harness import Wine

NAME = "vestral.exe: search, info, the debug log, errors"
REQUIRED_EXPORTS = {"ZNExtendedStartSession", "ZNEndSession", "ZNSetup", "ZNClose", "ZNFirst",
                    "ZNNext", "ZNTouchReset", "ZNGetVersion", "ZNGetAdapterSpec", "ZNLine",
                    "ZNMivelCom", "ZNMivelLevel", "OpenCOM", "CloseCOM"}
NEEDS_ADAPTER = True

PORT = 6
UNLINKED_PORT = 9
DEVICES = [identity(0x28, 0x1A2B), identity(0x10, 0xC0FFEE)]
# What VESDEV.DLL, beside the tool, calls them.
KINDS = {0x28: "temperature sensor, 9 to 12 bits", 0x10: "temperature sensor, half degrees and counts"}
LOG = r"c:\vestral\tool-scenario.log"


def dotted(ident: bytes) -> str:
    return f"{ident[0]:02X}.{ident[6:0:-1].hex().upper()}.{ident[7]:02X}"


def tool(wine: Wine, *arguments: str) -> tuple[int, str, str]:
    done = wine.run("wine", "vestral.exe", *arguments, cwd=wine.install_dir, check=False,
                    timeout=120)
    return done.returncode, done.stdout.replace("\r", ""), done.stderr.replace("\r", "")


def expect(got, want, what: str) -> None:
    if got != want:
        raise AssertionError(f"{what}: got {got!r}, expected {want!r}")


def run(wine: Wine) -> None:
    order = walk_order(DEVICES)
    port = ["--port", str(PORT)]
    wine.adapter(PORT, *[word for ident in DEVICES for word in ("--device", device_argument(ident))])
    try:
        expect(tool(wine, *port), (0, "".join(f"{dotted(i)}  family {i[0]:02X}  {KINDS[i[0]]}\n"
                                              for i in order),
                                   f"2 devices on COM{PORT}\n"), "search")
        code, out, err = tool(wine, "search", "--json", *port)
        expect((code, err), (0, ""), "search --json")
        expect([d["rom"] for d in json.loads(out)["devices"]], [i.hex().upper() for i in order],
               "search --json")
        code, out, err = tool(wine, "info", "--json", *port)
        expect((code, err), (0, ""), "info --json")
        document = json.loads(out)
        expect(document["version"], "SERQ SK4410R V3.20B  05/11/01 (VESTRAL.DLL) Rev3 Prog1",
               "the version text")
        expect(document["adapter"]["description"], "SK4410R-M31, , com", "the adapter record")

        # The log level and file are the registry's; the tool shows what the run adds.
        wine.fresh_log("3", LOG)
        try:
            code, out, err = tool(wine, "reset", "--debug", "3", *port)
        finally:
            wine.set_log(None, None)
        expect((code, out), (0, "presence\n"), "reset --debug 3")
        if f"_ZNSetup>> Adapter found on port {PORT}\n" not in err:
            raise AssertionError(f"reset --debug 3: no log lines on standard error: {err!r}")

        code, out, err = tool(wine, "--port", str(UNLINKED_PORT))
        expect((code, out), (4, ""), f"a search on COM{UNLINKED_PORT}")
        if not err.startswith(f"vestral: COM{UNLINKED_PORT} cannot be opened"):
            raise AssertionError(f"a search on COM{UNLINKED_PORT}: {err!r}")
        code, out, err = tool(wine, "--sim")
        expect((code, out), (2, ""), "--sim")
        if "--sim is in the Linux build only" not in err:
            raise AssertionError(f"--sim: {err!r}")
    finally:
        wine.stop_adapters()

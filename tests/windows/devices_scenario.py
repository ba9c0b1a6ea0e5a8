"""The device layer on Windows: vestral.exe loads VESTRAL.DLL and then VESDEV.DLL beside it,
which takes VESTRAL's exports from the process, on an emulated adapter: the temperatures of a
sensor with a supply, one powered by the bus (which keeps its conversion only under the strong
pull-up) and a 0x10 with its finer value, in text and JSON; a memory written, then read back; a
switch's channel switched and shown, a counter's counts read."""
from __future__ import annotations

import json

from sim_adapter import identity
from wine_harness import Wine

NAME = "VESDEV.DLL through vestral.exe: temperatures, a memory, a switch and a counter"
REQUIRED_EXPORTS = {"ZNExtendedStartSession", "ZNEndSession", "ZNSetup", "ZNClose", "ZNFirst",
                    "ZNNext", "ZNTouchReset", "ZNTouchBit", "ZNTouchByte", "ZNBlockIO",
                    "ZNMivelLevel"}
NEEDS_ADAPTER = True

PORT = 7
SENSORS = {  # identity: (its bus item's attributes, its JSON object's readings)
    identity(0x28, 0x1A2B): ("temperature=21.5:supply",
                             {"celsius": 21.5, "resolution": 12, "power": "supply"}),
    identity(0x22, 0x77): ("temperature=-3.25:resolution=10:bus",
                           {"celsius": -3.25, "resolution": 10, "power": "bus"}),
    identity(0x10, 0xC0FFEE): ("temperature=23.8125",
                               {"celsius": 23.8125, "resolution": 9, "power": "supply"}),
}
MEMORY = identity(0x2D, 0x0C0DE5)
SWITCH = identity(0x29, 0x5)
COUNTER = identity(0x1D, 0x7)


def dotted(ident: bytes) -> str:
    return f"{ident[0]:02X}.{ident[6:0:-1].hex().upper()}.{ident[7]:02X}"


def tool(wine: Wine, *arguments: str) -> tuple[int, str, str]:
    done = wine.run("wine", "vestral.exe", *arguments, "--port", str(PORT), cwd=wine.install_dir,
                    check=False, timeout=120)
    return done.returncode, done.stdout.replace("\r", ""), done.stderr.replace("\r", "")


def expect(got, want, what: str) -> None:
    if got != want:
        raise AssertionError(f"{what}: got {got!r}, expected {want!r}")


def run(wine: Wine) -> None:
    devices = [f"{ident.hex().upper()}:{attributes}" for ident, (attributes, _) in SENSORS.items()]
    devices += [MEMORY.hex().upper() + ":bus", SWITCH.hex().upper() + ":held=80",
                COUNTER.hex().upper() + ":counts=12,4294967295"]
    wine.adapter(PORT, *[word for item in devices for word in ("--device", item)])
    try:
        code, out, err = tool(wine, "temp", "--json")
        expect((code, err), (0, ""), "temp --json")
        objects = {o.pop("id"): o for o in json.loads(out)["sensors"]}
        expect(objects, {dotted(i): {"family": f"{i[0]:02X}", **readings, "status": "ok"}
                         for i, (_, readings) in SENSORS.items()}, "temp --json")

        code, out, err = tool(wine, "temp")
        expect((code, err), (0, f"3 temperature sensors on COM{PORT}, 3 read\n"), "temp")
        lines = out.splitlines()
        bus_powered = dotted(identity(0x22, 0x77))
        expect([line for line in lines if line.startswith(bus_powered)],
               [f"{bus_powered}     -3.25 C  10 bits  bus-powered"], "temp's line of a sensor")

        data = bytes(range(0x30, 0x30 + 20))  # across a row of the scratchpad and a page
        code, out, err = tool(wine, "mem", "write", dotted(MEMORY), "26", data.hex())
        expect((code, err), (0, ""), "mem write")
        code, out, err = tool(wine, "mem", "read", dotted(MEMORY), "24", "24", "--json")
        expect((code, err), (0, ""), "mem read")
        expect(json.loads(out)["data"], ("FFFF" + data.hex() + "FFFF").upper(), "mem read's bytes")

        code, out, err = tool(wine, "switch", dotted(SWITCH), "2", "on", "--json")
        expect((code, err), (0, ""), "switch on")
        channels = json.loads(out)["channels"]
        expect([(c["on"], c["pin"]) for c in channels],
               [(False, 1), (False, 1), (True, 0)] + [(False, 1)] * 4 + [(False, 0)], "switch's channels")
        code, out, err = tool(wine, "switch", dotted(SWITCH))
        expect(out.splitlines()[2], f"{dotted(SWITCH)}  channel 2  on   pin low  activity yes",
               "switch's line of channel 2")
        code, out, err = tool(wine, "count", dotted(COUNTER))
        expect((code, out), (0, f"{dotted(COUNTER)}  A 12  B 4294967295\n"), "count")
    finally:
        wine.stop_adapters()

#!/usr/bin/env python3
"""The vestral tool as a person or a script uses it: run as a program, on its embedded adapter
(--sim) or on a vestral-sim that the test starts in a system root of its own; its output read
as text and as JSON, its errors' lines and exit codes, and Ctrl-C.

Usage: tool_test.py [GROUP ...]
GROUP: Commands, Devices, Errors, Interrupts, Output, Watch, DebugLog, Remote
VESTRAL_BUILD names the host build folder.
"""
from __future__ import annotations

import fcntl
import grp
import json
import os
import pathlib
import pty
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BUILD = pathlib.Path(os.environ.get("VESTRAL_BUILD", pathlib.Path(__file__).parents[2] / "build/host"))
TOOL = BUILD / "tools" / "vestral"
SIM = BUILD / "sim" / "vestral-sim"
AGENT = BUILD / "tests" / "vestral_agent"
PROBE = BUILD / "tests" / "tool" / "session_probe"
LIBRARY = BUILD / "libvestral.so"
LIMIT = 60  # seconds any one program may take

# Identities as the emulator makes them, and the order a search walk visits them in.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "windows"))
from sim_adapter import identity as rom, walk_order  # noqa: E402


def dotted(identity: bytes) -> str:
    return f"{identity[0]:02X}.{identity[6:0:-1].hex().upper()}.{identity[7]:02X}"


# The bus of most cases: three devices, one of them alarming.
BUS = {"28:1A2B": rom(0x28, 0x1A2B), "10:C0FFEE:alarm": rom(0x10, 0xC0FFEE), "01:42": rom(0x01, 0x42)}
ALARMING = rom(0x10, 0xC0FFEE)
ONE_DEVICE = rom(0x28, 0x1A2B)


class Run:
    def __init__(self, done: subprocess.CompletedProcess, seconds: float):
        self.code = done.returncode
        self.out = done.stdout
        self.err = done.stderr
        self.seconds = seconds

    def json(self):
        lines = self.out.splitlines()
        assert len(lines) == 1, f"not one JSON document: {self.out!r}"
        return json.loads(lines[0])

    def __repr__(self) -> str:
        return f"exit {self.code}, stdout {self.out!r}, stderr {self.err!r}"


class Case(unittest.TestCase):
    """Each case has a folder of its own: a system root (VESTRAL_ROOT), a TMPDIR that must be
    left empty by the tool, a state folder (XDG_STATE_HOME) and bus files."""

    def setUp(self) -> None:
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="vestral-tool-test-"))
        self.root = self.folder / "root"
        self.tmp = self.folder / "tmp"
        self.root.mkdir()
        self.tmp.mkdir()
        self.env = {key: value for key, value in os.environ.items()
                    if key not in ("VESTRAL_ROOT", "VESTRAL_REGISTRY_OVERLAY", "STATE_DIRECTORY")}
        # serve's history goes to the case's folder, not the user's.
        self.env.update(VESTRAL_ROOT=str(self.root), TMPDIR=str(self.tmp),
                        XDG_STATE_HOME=str(self.folder / "state"))
        self.processes: list[subprocess.Popen] = []

    def tearDown(self) -> None:
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait(10)
        shutil.rmtree(self.folder, ignore_errors=True)

    def bus_file(self, *lines: str) -> str:
        path = self.folder / f"bus{len(list(self.folder.glob('bus*')))}.txt"
        path.write_text("\n".join(lines) + "\n")
        return str(path)

    def tool(self, *arguments: str, env: dict | None = None) -> Run:
        began = time.monotonic()
        done = subprocess.run([str(TOOL), *arguments], env=env or self.env, capture_output=True,
                              text=True, timeout=LIMIT)
        return Run(done, time.monotonic() - began)

    def start_tool(self, *arguments: str) -> subprocess.Popen:
        process = subprocess.Popen([str(TOOL), *arguments], env=self.env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        self.processes.append(process)
        return process

    def sim(self, *arguments: str) -> "Sim":
        simulator = Sim(self.root, arguments)
        self.processes.append(simulator.process)
        return simulator

    def agent(self) -> "Agent":
        agent = Agent(self.env)
        self.processes.append(agent.process)
        return agent

    def session_of_port(self, port: int = 1, *what: str) -> int:
        done = subprocess.run([str(PROBE), str(self.root), str(port), *what], capture_output=True,
                              text=True, timeout=LIMIT, check=True)
        return int(done.stdout)

    def assertLeftNothing(self) -> None:
        self.assertEqual(list(self.tmp.iterdir()), [], "the tool left files in TMPDIR")


class Lines:
    """The lines of a stream, read on a thread; next() waits for one with a time limit."""

    def __init__(self, stream):
        self.queue: queue.Queue[str | None] = queue.Queue()
        self.seen: list[str] = []
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream) -> None:
        for line in stream:
            self.queue.put(line.rstrip("\n"))
        self.queue.put(None)

    def next(self, timeout: float = 20) -> str:
        try:
            line = self.queue.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no line within {timeout} s; seen {self.seen}") from None
        if line is None:
            raise AssertionError(f"the stream ended; seen {self.seen}")
        self.seen.append(line)
        return line

    def until(self, pattern: str, timeout: float = 20) -> str:
        end = time.monotonic() + timeout
        while True:
            line = self.next(max(0.1, end - time.monotonic()))
            if re.search(pattern, line):
                return line


class Sim:
    """vestral-sim on the socket of COM1 of the case's root, taking console commands."""

    def __init__(self, root: pathlib.Path, arguments: tuple[str, ...]):
        self.process = subprocess.Popen(
            [str(SIM), "--socket", str(root / "adapter.sock"), "--com", "1", "--root", str(root),
             *arguments], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, bufsize=1)
        self.lines = Lines(self.process.stdout)
        self.lines.until(r"^vestral-sim: COM1 of ")

    def command(self, line: str, answer: str = r"^ok$") -> None:
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        self.lines.until(answer)


class Agent:
    """A program of its own that has loaded the library (tests/host/programs/vestral_agent)."""

    def __init__(self, env: dict):
        self.process = subprocess.Popen([str(AGENT), str(LIBRARY)], env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = Lines(self.process.stdout)
        assert self.lines.next().startswith("ok")

    def call(self, *words: object) -> int:
        self.process.stdin.write(" ".join(["call", *map(str, words)]) + "\n")
        self.process.stdin.flush()
        answer = self.lines.next()
        assert answer.startswith("ok "), answer
        return int(answer.split()[1])


# What the device library calls the families of BUS.
KINDS = {0x28: "temperature sensor, 9 to 12 bits", 0x10: "temperature sensor, half degrees and counts",
         0x01: None}


class Commands(Case):
    def setUp(self) -> None:
        super().setUp()
        self.bus = self.bus_file(*BUS)
        self.one = self.bus_file("28:1A2B")

    def test_search_lists_the_devices_in_the_walks_order(self):
        order = walk_order(list(BUS.values()))
        # The data on standard output, for a script; its count on standard error.
        run = self.tool("--sim-bus", self.bus)
        self.assertEqual(run.code, 0, run)
        self.assertEqual(run.out.splitlines(),
                         [f"{dotted(i)}  family {i[0]:02X}" + (f"  {KINDS[i[0]]}" if KINDS[i[0]] else "")
                          for i in order])
        self.assertEqual(run.err, "3 devices on COM1\n")
        self.assertEqual(self.tool("--alarm", "--sim-bus", self.bus).err, "1 alarming device on COM1\n")
        empty = self.tool("--sim-bus", self.bus_file("# nothing"))
        self.assertEqual((empty.code, empty.out, empty.err), (0, "", "no devices on COM1\n"))
        document = self.tool("search", "--json", "--sim-bus", self.bus).json()
        self.assertEqual(document["devices"],
                         [{"id": dotted(i), "family": f"{i[0]:02X}", "rom": i.hex().upper(),
                           "kind": KINDS[i[0]]} for i in order])
        self.assertEqual((document["command"], document["port"], document["alarm"]),
                         ("search", 1, False))
        alarm = self.tool("search", "--alarm", "--json", "--sim-bus", self.bus).json()
        self.assertEqual([d["id"] for d in alarm["devices"]], [dotted(ALARMING)])
        self.assertTrue(alarm["alarm"])
        self.assertLeftNothing()

    def test_the_default_bus_and_another_port(self):
        run = self.tool("--sim", "--port", "3", "--json")
        self.assertEqual(run.code, 0, run)
        kinds = [device["kind"] or "" for device in run.json()["devices"]]
        self.assertEqual(sum("temperature sensor" in kind for kind in kinds), 3, kinds)
        self.assertEqual(sum("EEPROM" in kind for kind in kinds), 1, kinds)
        self.assertEqual(run.json()["port"], 3)
        run = self.tool("temp", "--sim")
        self.assertEqual(run.code, 0, run)
        self.assertEqual(len(run.out.splitlines()), 3, run)
        self.assertEqual(run.err, "3 temperature sensors on COM1, 3 read\n")

    def test_each_command_in_text_and_in_json(self):
        one_id = "33 " + " ".join(f"{b:02X}" for b in ONE_DEVICE)
        # arguments, bus, the text printed, and what the JSON document holds
        cases = [
            (["reset"], self.bus, "alarming presence", {"result": 2, "bus": "alarming presence"}),
            (["reset"], self.one, "presence", {"result": 1}),
            (["bit"], self.one, "1", {"sent": 1, "read": 1}),
            (["bit", "0"], self.one, "0", {"sent": 0, "read": 0}),
            (["byte"], self.one, "FF", {"sent": "FF", "read": "FF"}),
            (["byte", "3c"], self.one, "3C", {"sent": "3C", "read": "3C"}),
            (["block", "33", "FFFF FFFF", "FF", "FF", "FF", "FF"], self.one, one_id,
             {"reset": True, "sent": "33" + "FF" * 8, "received": one_id.replace(" ", "")}),
            (["read-id"], self.one, f"{dotted(ONE_DEVICE)}  family 28",
             {"device": {"id": dotted(ONE_DEVICE), "family": "28", "rom": ONE_DEVICE.hex().upper()}}),
            (["level"], self.one, "normal", {"level": 0, "name": "normal"}),
            (["level", "pull-up"], self.one, "strong pull-up", {"level": 1}),
            (["level", "3"], self.one, "programming voltage", {"level": 3}),
            (["pulse"], self.one, "pulse delivered", {"delivered": True}),
            (["speed"], self.one, "normal", {"speed": 0, "name": "normal"}),
            (["speed", "overdrive"], self.one, "overdrive", {"speed": 1}),
            (["speed", "normal2"], self.one, "normal2", {"speed": 2}),
        ]
        for arguments, bus, text, fields in cases:
            with self.subTest(arguments=arguments):
                run = self.tool(*arguments, "--sim-bus", bus)
                self.assertEqual((run.code, run.out, run.err), (0, text + "\n", ""))
                document = self.tool("--json", *arguments, "--sim-bus", bus).json()
                self.assertEqual(document["command"], arguments[0])
                self.assertEqual(document["port"], 1)
                self.assertEqual({key: document[key] for key in fields}, fields)
        self.assertLeftNothing()

    def test_info(self):
        run = self.tool("info", "--sim-bus", self.one)
        self.assertEqual(run.code, 0, run)
        self.assertIn("library:      SERQ SK4410R V3.20B  05/11/01 (VESTRAL.DLL) Rev3 Prog1\n", run.out)
        self.assertIn("adapter:      SK4410R-M31, , com\n", run.out)
        self.assertIn("  normal         6            4             10         9600      9600       9600\n",
                      run.out)
        document = self.tool("info", "--json", "--sim-bus", self.one).json()
        self.assertEqual(document["bus"], "presence")
        self.assertEqual(document["adapter"], {"description": "SK4410R-M31, , com",
                                               "program_voltage": True,
                                               "capabilities": [1, 1, 1, 1, 0]})
        line = document["line"]
        self.assertEqual((line["max_baud"], line["block_chunk"], line["reserved"]), (115200, 16, 2))
        self.assertEqual([row["speed"] for row in line["speeds"]], ["normal", "overdrive", "normal2"])
        self.assertEqual(line["speeds"][1]["max_baud_bit"], 115200)

    def test_version_and_help(self):
        run = self.tool("--version")
        self.assertEqual(run.code, 0, run)
        self.assertRegex(run.out, r"^vestral \d+\.\d+\.\d+\nSERQ SK4410R V3\.20B  05/11/01 \(VESTRAL\.DLL\)\n$")
        help_text = self.tool("--help").out
        for word in ["search", "watch", "block", "--sim", "--debug", "Exit status:", "130"]:
            self.assertIn(word, help_text)
        self.assertIn("usage: vestral block [--no-reset] HEX...", self.tool("block", "--help").out)
        self.assertEqual(self.tool("help", "watch").out, self.tool("watch", "--help").out)

    def test_what_reaches_the_adapter(self):
        simulator = self.sim("--trace", "--device", "28:1A2B")
        cases = [
            (["byte", "3C"], [r"rx 0x3C data"]),
            (["block", "--no-reset", "12", "E3"], [r"rx 0x12 data", r"rx 0xE3 data", r"rx 0xE3 data"]),
            (["level", "pull-up"], [r"rx 0x3F command", r"rx 0xED command"]),
        ]
        for arguments, expected in cases:
            with self.subTest(arguments=arguments):
                run = self.tool(*arguments)
                self.assertEqual(run.code, 0, run)
                for pattern in expected:
                    simulator.lines.until(pattern)


class Devices(Case):
    """temp and mem through the device library, on the embedded adapter or a vestral-sim."""

    SENSORS = {  # bus line, identity, the sensor's line and its JSON object
        "28:1A2B:temperature=-10.125:supply": (
            rom(0x28, 0x1A2B), "   -10.125 C  12 bits  supply",
            {"celsius": -10.125, "resolution": 12, "power": "supply", "status": "ok"}),
        "22:77:temperature=30.5:resolution=9:bus": (
            rom(0x22, 0x77), "      30.5 C   9 bits  bus-powered",
            {"celsius": 30.5, "resolution": 9, "power": "bus", "status": "ok"}),
        "10:C0FFEE:temperature=23.8125": (
            rom(0x10, 0xC0FFEE), "   23.8125 C   9 bits  supply",
            {"celsius": 23.8125, "resolution": 9, "power": "supply", "status": "ok"}),
    }
    MEMORY = rom(0x23, 0xBEEF)

    def setUp(self) -> None:
        super().setUp()
        self.bus = self.bus_file(*self.SENSORS, "01:42", f"23:BEEF:memory=414243")

    def test_temperatures_in_text_and_json(self):
        order = [i for i in walk_order([v[0] for v in self.SENSORS.values()] + [rom(0x01, 0x42), self.MEMORY])
                 if i[0] in (0x10, 0x22, 0x28)]
        by_id = {v[0]: v for v in self.SENSORS.values()}
        run = self.tool("temp", "--sim-bus", self.bus)
        self.assertEqual((run.code, run.err), (0, "3 temperature sensors on COM1, 3 read\n"), run)
        self.assertEqual(run.out.splitlines(), [f"{dotted(i)}{by_id[i][1]}" for i in order])
        # One document for the command, as for every other.
        run = self.tool("temp", "--json", "--sim-bus", self.bus)
        self.assertEqual((run.code, run.err), (0, ""), run)
        self.assertEqual(run.json(), {
            "command": "temp", "port": 1, "read": 3,
            "sensors": [{"id": dotted(i), "family": f"{i[0]:02X}", **by_id[i][2]} for i in order]})

    def test_named_sensors_and_those_without_a_reading(self):
        present = rom(0x28, 0x1A2B)
        gone = rom(0x28, 0x5555)
        plain = rom(0x01, 0x42)
        run = self.tool("temp", dotted(present), gone.hex(), dotted(plain), "--sim-bus", self.bus)
        self.assertEqual(run.code, 7, run)
        self.assertEqual(run.out.splitlines(), [
            dotted(present) + self.SENSORS["28:1A2B:temperature=-10.125:supply"][1],
            dotted(gone) + "  absent (did not answer)",
            dotted(plain) + "  not a temperature sensor"])
        self.assertEqual(run.err, "3 temperature sensors on COM1, 1 read\n"
                         "vestral: 2 of 3 temperature sensors on COM1 gave no reading\n")
        run = self.tool("temp", "--json", gone.hex(), dotted(plain), "--sim-bus", self.bus)
        document = run.json()
        self.assertEqual(document["sensors"][0],
                         {"id": dotted(gone), "family": "28", "celsius": None, "resolution": None,
                          "power": None, "status": "absent"})
        self.assertEqual(document["sensors"][1]["status"], "not_supported")
        self.assertEqual((document["read"], document["error"]["exit_code"], run.code), (0, 7, 7))
        # A device that is no sensor is asked what it cannot do, as mem read asks a sensor.
        for arguments in (["temp", dotted(plain)], ["temp", dotted(self.MEMORY)],
                          ["mem", "read", dotted(present), "0", "1"]):
            with self.subTest(arguments=arguments):
                self.assertEqual(self.tool(*arguments, "--sim-bus", self.bus).code, 8)

    def test_watch_follows_a_changing_temperature(self):
        simulator = self.sim("--device", "28:1A2B:temperature=20")
        watch = self.start_tool("temp", "--watch", "0.05", "--json")
        lines = Lines(watch.stdout)
        first = json.loads(lines.next())
        self.assertEqual((first["id"], first["celsius"], first["status"]), (dotted(rom(0x28, 0x1A2B)), 20.0, "ok"))
        self.assertRegex(first["time"], r"^\d{4}-\d\d-\d\dT")
        simulator.command(f"set {dotted(rom(0x28, 0x1A2B))} temperature=-5.5")
        lines.until(r'"celsius": -5\.5, ')
        watch.send_signal(signal.SIGINT)
        self.assertEqual(watch.wait(LIMIT), 0)
        self.assertEqual(self.session_of_port(1), -1, "the watch left its session behind")

    def test_memory_written_read_back_and_refused(self):
        memory = dotted(self.MEMORY)
        run = self.tool("mem", "write", memory, "0x1FC", "DE AD", "BEEF", "--sim-bus", self.bus)
        self.assertEqual((run.code, run.out), (0, f"wrote 4 bytes at 0x01FC of {memory}, read back and verified\n"), run)
        simulator = self.sim("--bus", self.bus)
        self.assertEqual(self.tool("mem", "write", self.MEMORY.hex(), "500", "5A" * 12).code, 0)
        run = self.tool("mem", "read", memory, "0", "20")
        self.assertEqual((run.code, run.err), (0, ""), run)
        self.assertEqual(run.out, "0000  41 42 43 FF FF FF FF FF  FF FF FF FF FF FF FF FF  ABC.............\n"
                                  "0010  FF FF FF FF" + " " * 39 + "....\n")
        document = self.tool("--json", "mem", "read", memory, "496", "16").json()
        self.assertEqual((document["action"], document["address"], document["data"]), ("read", 496, "FF" * 4 + "5A" * 12))
        cases = [
            (["mem", "read", memory, "500", "13"], 2, "holds 512 bytes"),
            (["mem", "read", dotted(rom(0x28, 0x1A2B)), "0", "1"], 8, "is no memory"),
            (["mem", "read", dotted(rom(0x23, 0x1)), "0", "1"], 1, "did not answer on COM1"),
        ]
        for arguments, code, message in cases:
            with self.subTest(arguments=arguments):
                run = self.tool(*arguments)
                self.assertEqual((run.code, run.out), (code, ""), run)
                self.assertIn(message, run.err)
        simulator.command(f"remove {memory}", r"^removed")

    def test_a_write_that_does_not_hold_says_where_and_what(self):
        small = rom(0x2D, 0x3)
        kept = self.bus_file("2D:3:memory=41424344454647484950")
        protected = self.bus_file("2D:3:memory=41424344454647484950:protected")
        # A part of a row: the rest of the row is kept.
        run = self.tool("mem", "write", dotted(small), "2", "48656C6C6F", "--sim-bus", kept)
        self.assertEqual((run.code, run.err), (0, ""), run)
        run = self.tool("mem", "write", dotted(small), "2", "48656C6C6F", "--sim-bus", protected)
        self.assertEqual((run.code, run.out), (7, ""), run)
        self.assertEqual(run.err, f"vestral: writing the memory of {dotted(small)} on COM1 failed at "
                                  "0x0002: expected 48 65 6C 6C 6F 48, found 43 44 45 46 47 48 (every "
                                  "copy was confirmed, and the memory did not keep it: write-protected, "
                                  "or worn out)\n")

    def test_switches_and_counters_on_a_running_emulator(self):
        two, eight, counter = rom(0x3A, 0x5), rom(0x29, 0x6), rom(0x1D, 0x7)
        stuck = rom(0x3A, 0x8)
        simulator = self.sim("--device", "3A:5", "--device", "29:6:held=08", "--device", "1D:7:counts=1,2",
                             "--device", "3A:8:stuck")
        run = self.tool("switch", dotted(two), "0", "on")
        self.assertEqual((run.code, run.err), (0, ""), run)
        self.assertEqual(run.out, f"{dotted(two)}  channel 0 switched on, read back\n"
                                  f"{dotted(two)}  channel 0  on   pin low\n")
        # The emulated switch's latch and pin changed; the tool shows them.
        simulator.command(f"state {dotted(two)}", r"^latches 10, pins 10, on 0$")
        run = self.tool("switch", dotted(two))
        self.assertEqual(run.out.splitlines(), [f"{dotted(two)}  channel 0  on   pin low",
                                                f"{dotted(two)}  channel 1  off  pin high"], run)
        document = self.tool("--json", "switch", dotted(eight), "7", "on").json()
        self.assertEqual((document["set"], len(document["channels"])), ({"channel": 7, "on": True}, 8))
        self.assertEqual(document["channels"][3], {"channel": 3, "on": False, "pin": 0, "activity": False})
        self.assertEqual(document["channels"][7], {"channel": 7, "on": True, "pin": 0, "activity": True})
        simulator.command(f"pulse {dotted(counter)} A 41", r"^A \(page 14\) 42, B \(page 15\) 2$")
        run = self.tool("count", dotted(counter))
        self.assertEqual((run.code, run.out), (0, f"{dotted(counter)}  A 42  B 2\n"), run)
        self.assertEqual(self.tool("--json", "count", counter.hex()).json()["counters"],
                         [{"input": "A", "page": 14, "count": 42}, {"input": "B", "page": 15, "count": 2}])
        run = self.tool("search")
        self.assertIn(f"{dotted(eight)}  family 29  switch, 8 channels", run.out.splitlines())
        cases = [
            (["switch", dotted(stuck), "1", "on"], 7, "did not take"),
            (["switch", dotted(rom(0x3A, 0x99))], 1, "did not answer on COM1"),
            (["switch", dotted(counter)], 8, "is no switch"),
            (["count", dotted(two)], 8, "is no counter"),
            (["switch", dotted(two), "2", "on"], 2, "has channels 0 to 1"),
            (["switch", dotted(two), "0", "up"], 2, "on or off"),
        ]
        for arguments, code, message in cases:
            with self.subTest(arguments=arguments):
                run = self.tool(*arguments)
                self.assertEqual((run.code, run.out), (code, ""), run)
                self.assertIn(message, run.err)
        simulator.command(f"state {dotted(stuck)}", r"^latches 11, pins 11, on none$")


class Errors(Case):
    def test_bad_arguments(self):
        cases = [
            (["frobnicate"], 'unknown command "frobnicate"'),
            (["--port", "16"], "--port needs a port number from 0 to 15"),
            (["--port"], "--port needs a port number"),
            (["--debug", "high"], "--debug needs a level"),
            (["--wait", "-1"], "--wait needs a number of seconds"),
            (["--bogus"], "unknown option --bogus"),
            (["reset", "--alarm"], "--alarm is not an option of reset"),
            (["bit", "2"], 'bit sends 0 or 1, not "2"'),
            (["byte", "GG"], "byte sends one byte in hexadecimal"),
            (["block"], "block needs [--no-reset] HEX..."),
            (["block", "123"], "two hexadecimal digits a byte, not an odd number of digits (3)"),
            (["block", "1"], "not an odd number of digits (1)"),
            (["block", "3X"], "block takes hexadecimal bytes"),
            (["block", "00" * 1025], "a block holds at most 1024 bytes, not 1025"),
            (["level", "high"], "level sets normal, pull-up or program"),
            (["speed", "9"], "speed sets normal, overdrive or normal2"),
            (["search", "extra"], 'search takes no arguments, not "extra"'),
            (["--json=yes"], "--json takes no value"),
            (["help", "nothing"], 'unknown command "nothing"'),
            (["temp", "28.0000A1B2C3D4.A2"], "the CRC of the identity 28.0000A1B2C3D4.A2 does not hold"),
            (["temp", "28-1A2B"], '"28-1A2B" is no identity'),
            (["temp", "--watch", "soon"], "--watch needs a number of seconds"),
            (["search", "--watch", "1"], "--watch is not an option of search"),
            (["mem"], "mem needs read ID ADDRESS LENGTH | write ID ADDRESS HEX..."),
            (["mem", "erase", "28D4C3B2A10000A1"], "mem needs read ID ADDRESS LENGTH, or write"),
            (["mem", "read", "28D4C3B2A10000A1", "0"], "mem read needs ID ADDRESS LENGTH"),
            (["mem", "read", "28D4C3B2A10000A1", "0x10000", "1"], "the address is a number from 0 to 65535"),
            (["mem", "write", "28D4C3B2A10000A1", "0", "ABC"],
             "mem write takes two hexadecimal digits a byte, not an odd number of digits (3)"),
            (["mem", "write", "28D4C3B2A10000A1", "0", "4G"], 'mem write takes hexadecimal bytes, not "4G"'),
            (["mem", "write", "28D4C3B2A10000A1", "0", "00" * 1025], "mem write takes at most 1024 bytes"),
            # A negative number is a number out of range, not an option.
            (["mem", "read", "28D4C3B2A10000A1", "-1", "4"],
             'the address is a number from 0 to 65535 (or 0x0 to 0xFFFF), not "-1"'),
            (["mem", "read", "28D4C3B2A10000A1", "0", "-4"], 'the length is a number from 0 to 65535, not "-4"'),
            (["bit", "-1"], 'bit sends 0 or 1, not "-1"'),
            (["--", "--sim-bus"], 'unknown command "--sim-bus"'),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                run = self.tool(*arguments, "--sim")
                if "--" in arguments:
                    run = self.tool("--sim", *arguments)
                self.assertEqual((run.code, run.out), (2, ""), run)
                self.assertIn(message, run.err)
                self.assertRegex(run.err, r"^vestral: [^\n]*\(see vestral --help\)\n$")
                # Under --json the error is a document too, wherever --json stands.
                if "--" not in arguments:
                    for words in (["--json", *arguments, "--sim"], [*arguments, "--sim", "--json"]):
                        run = self.tool(*words)
                        self.assertEqual(run.code, 2, run)
                        self.assertIn(message, run.json()["error"]["message"])
                        self.assertEqual(run.json()["error"]["exit_code"], 2)
        self.assertEqual(list(self.root.iterdir()), [], "a bad command line touched the root")
        self.assertLeftNothing()

    def test_options_end_at_a_double_dash(self):
        bus = self.bus_file("2D:C0DE5:memory=56455354")
        memory = dotted(rom(0x2D, 0xC0DE5))
        run = self.tool("--sim-bus", bus, "mem", "read", "--", memory, "0", "4")
        self.assertEqual((run.code, run.out.split()[1:5]), (0, ["56", "45", "53", "54"]), run)
        # After it, --json is an argument: mem read takes no fourth one.
        run = self.tool("--sim-bus", bus, "mem", "read", "--", memory, "0", "4", "--json")
        self.assertEqual((run.code, run.out), (2, ""), run)

    def check_failure(self, arguments: list[str], code: int, line: str | None) -> None:
        """One error line with the exit code; with --json also a document that says the same."""
        run = self.tool(*arguments)
        self.assertEqual((run.code, run.out), (code, ""), run)
        self.assertEqual(len(run.err.splitlines()), 1, run)
        if line is not None:
            self.assertEqual(run.err, line + "\n")
        error = self.tool("--json", *arguments).json()["error"]
        self.assertEqual(error["exit_code"], code)
        said = "vestral: " + error["message"]
        if "function" in error:
            said += f" ({error['function']}: {error['meaning']}, {error['result']})"
        self.assertEqual(said + "\n", run.err)

    def test_failures_on_the_embedded_adapter(self):
        shorted = self.bus_file("28:1A2B", "short")
        empty = self.bus_file("empty")
        cases = [
            (["--sim-bus", shorted], 6,
             "vestral: the bus on COM1 is shorted (ZNSetup: adapter found, bus shorted, 2)"),
            (["reset", "--sim-bus", shorted], 6, None),
            (["block", "33", "--sim-bus", empty], 1, "vestral: no device answered the reset on "
                                                     "COM1 (ZNBlockIO: no device answered the "
                                                     "reset, -7)"),
            (["read-id", "--sim-bus", empty], 1, None),
            # Several devices answer at once: what comes back is no identity.
            (["read-id", "--sim-bus", self.bus_file(*BUS)], 7, None),
            (["--sim-bus", str(self.folder / "absent.txt")], 2, None),
            (["--sim-bus", str(self.folder)], 2,
             f"vestral: cannot read the bus file {self.folder}: it is a directory"),
        ]
        for arguments, code, line in cases:
            with self.subTest(arguments=arguments):
                self.check_failure(arguments, code, line)
        self.assertLeftNothing()

    def test_a_bus_shorted_after_the_set_up_is_shorted(self):
        simulator = self.sim("--device", "28:1A2B", "--device", "2D:3")
        sensor, memory = dotted(rom(0x28, 0x1A2B)), dotted(rom(0x2D, 0x3))
        cases = [
            (["search"], "ZNTouchReset: bus shorted, 3"),
            (["block", "33FF"], "ZNTouchReset: bus shorted, 3"),
            (["read-id"], "ZNTouchReset: bus shorted, 3"),
            (["temp"], "ZNTouchReset: bus shorted, 3"),
            (["temp", sensor], "VesdevReadTemperatures: the bus is shorted, -302"),
            (["mem", "read", memory, "0", "4"], "VesdevReadMemory: the bus is shorted, -302"),
            (["mem", "write", memory, "0", "41"], "VesdevWriteMemoryReport: the bus is shorted, -302"),
        ]
        for arguments, why in cases:
            with self.subTest(arguments=arguments):
                # The adapter set-up's reset finds the bus well; the short comes right after it.
                # (Replugged, the adapter takes the set-up's first byte for its timing byte, as
                # on the first run: else that byte is one more reset.)
                simulator.command("replug")
                simulator.command("short after 1")
                run = self.tool(*arguments)
                simulator.command("short off")
                self.assertEqual((run.code, run.out), (6, ""), run)
                self.assertEqual(run.err, f"vestral: the bus on COM1 is shorted ({why})\n")

    def test_no_adapter_and_no_port(self):
        simulator = self.sim()
        simulator.command("unplug")
        self.check_failure([], 3, "vestral: no adapter answered on COM1 "
                                  "(ZNSetup: port not opened or no adapter, 3)")
        os.symlink(self.folder / "nothing-here", self.root / "devices" / "com7")
        self.check_failure(["--port", "7"], 4,
                           f"vestral: COM7 cannot be opened: there is no {self.folder}/nothing-here "
                           "(no such port) (ZNSetup: port not opened or no adapter, 3)")

    def test_a_root_that_cannot_be_used_says_why(self):
        afile = self.folder / "a-file"
        afile.write_text("")
        private = self.folder / "runtime"
        shared = private / f"vestral-{os.getuid()}"
        shared.mkdir(parents=True)
        shared.chmod(0o755)
        default = {key: value for key, value in self.env.items() if key != "VESTRAL_ROOT"}
        default["XDG_RUNTIME_DIR"] = str(private)
        cases = [
            ({"VESTRAL_ROOT": str(afile)}, f"{afile} cannot be used: it is not a directory"),
            ({"VESTRAL_ROOT": "/proc/none/root"},
             "/proc/none/root cannot be used: it cannot be made: No such file or directory"),
            ({"VESTRAL_ROOT": "relative/root"},
             "relative/root cannot be used: VESTRAL_ROOT is no absolute path"),
            (default, f"{shared} cannot be used: it is not a private directory of yours"),
        ]
        for env, why in cases:
            with self.subTest(why=why):
                run = self.tool("search", env=dict(self.env, **env) if env is not default else env)
                self.assertEqual((run.code, run.out, run.err),
                                 (9, "", f"vestral: the system root {why}\n"))
        # The library itself, loaded by another program on the default root that is not
        # private: the program goes on, and nothing is granted.
        agent = Agent(default)
        self.processes.append(agent.process)
        self.assertEqual(agent.call("ZNExtendedStartSession", 1, 0, 0), 0)
        self.assertFalse((self.folder / "relative").exists())

    def test_a_tty_that_another_program_holds_or_this_user_may_not_open(self):
        adapter = subprocess.Popen([str(SIM), "--pty", "--device", "28:1A2B"], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True)
        self.processes.append(adapter)
        slave = Lines(adapter.stdout).until(r"^vestral-sim: pseudo-terminal ").split()[-1]
        (self.root / "devices").mkdir(exist_ok=True)
        os.symlink(slave, self.root / "devices" / "com2")
        # Another program holds it, locked as serial programs lock theirs.
        holder = os.open(slave, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
            run = self.tool("--port", "2")
            self.assertEqual((run.code, run.out), (5, ""), run)
            self.assertEqual(run.err, f"vestral: COM2 is in use by a program that does not use this "
                                      f"library (it holds {slave}) (ZNSetup: port not opened or no "
                                      "adapter, 3)\n")
        finally:
            os.close(holder)
        run = self.tool("--port", "2")
        self.assertEqual((run.code, run.err), (0, "1 device on COM2\n"), run)
        if os.geteuid() != 0:
            return  # the rest runs the tool as another account
        # A user outside the group that may open it.
        os.chown(slave, 0, grp.getgrnam("dialout").gr_gid)
        os.chmod(slave, 0o660)
        root = pathlib.Path(tempfile.mkdtemp(prefix="vestral-tool-other-"))
        self.addCleanup(shutil.rmtree, root, True)
        (root / "devices").mkdir()
        os.symlink(slave, root / "devices" / "com2")
        for path in (root, root / "devices"):
            os.chown(path, 65534, 65534)
        done = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               str(TOOL), "--port", "2"],
                              env=dict(self.env, VESTRAL_ROOT=str(root), TMPDIR=str(root)),
                              capture_output=True, text=True, timeout=LIMIT)
        self.assertEqual((done.returncode, done.stderr),
                         (4, f"vestral: COM2 cannot be opened: you may not open {slave} (join the "
                             "group dialout, which may, then log in again) (ZNSetup: port not "
                             "opened or no adapter, 3)\n"))

    def test_no_programming_voltage(self):
        self.sim("--no-program-voltage")
        self.check_failure(["pulse"], 8, "vestral: the adapter on COM1 supplies no programming "
                                         "voltage (ZNProgramPulse: not supported, -3)")
        self.check_failure(["level", "program"], 8, None)

    def test_shorted_bus_still_gives_info(self):
        document = self.tool("info", "--json", "--sim-bus", self.bus_file("short")).json()
        self.assertEqual(document["bus"], "shorted")

    def test_a_port_held_by_another_program(self):
        self.sim()
        holder = self.agent()
        permanent = 1
        session = holder.call("ZNExtendedStartSession", 1, 0, permanent)
        self.assertNotEqual(session, 0)
        run = self.tool("--wait", "0.5")
        self.assertEqual(run.code, 5, run)
        self.assertEqual(run.err, "vestral: COM1 is in use by another program (waited 0.5 s for it) "
                                  "(ZNExtendedStartSession: session not granted, 0)\n")
        self.assertGreaterEqual(run.seconds, 0.5)
        self.assertEqual(holder.call("ZNEndSession", session), 1)
        run = self.tool("--wait", "0")
        self.assertEqual(run.code, 0, run)


class Interrupts(Case):
    def interrupt(self, process: subprocess.Popen, lines: Lines, ready: str) -> int:
        lines.until(ready)
        process.send_signal(signal.SIGINT)
        return process.wait(LIMIT)

    def test_ctrl_c_ends_the_session_of_a_watch(self):
        self.sim()
        # No pause between rounds: the tool is inside a session nearly all the time.
        watch = self.start_tool("watch", "--interval", "0")
        code = self.interrupt(watch, Lines(watch.stdout), r"  \+ 01\.")
        self.assertEqual(code, 0)
        self.assertEqual(self.session_of_port(1), -1, "the watch left its session behind")
        run = self.tool("--wait", "0")
        self.assertEqual(run.code, 0, run)

    def test_ctrl_c_while_waiting_for_a_port(self):
        self.sim()
        holder = self.agent()
        self.assertNotEqual(holder.call("ZNExtendedStartSession", 1, 0, 1), 0)
        waiting = self.start_tool("search", "--wait", "30")
        # A wait that passes a second says so, once.
        lines = Lines(waiting.stderr)
        self.assertEqual(lines.next(LIMIT), "vestral: waiting for COM1, in use by another program...")
        waiting.send_signal(signal.SIGINT)
        self.assertEqual(waiting.wait(LIMIT), 130)
        self.assertEqual(lines.next(), "vestral: interrupted while waiting for COM1")
        self.assertRaisesRegex(AssertionError, "the stream ended", lines.next)

    def test_one_interrupt_delivered_twice_lets_the_call_end(self):
        # timeout(1) signals the tool and then its whole process group: one interrupt, twice.
        # Both come while a block of 1024 bytes runs on an adapter at the line's pace (more
        # than a second); the tool ends the block and stops as interrupted, not killed.
        simulator = self.sim("--pacing")
        block = self.start_tool("block", "FF" * 1024)
        end = time.monotonic() + LIMIT
        while True:
            simulator.process.stdin.write("status\n")
            simulator.process.stdin.flush()
            if simulator.lines.until(r" mode, ").startswith("data mode"):
                break
            self.assertLess(time.monotonic(), end, "the block did not begin")
            time.sleep(0.01)
        block.send_signal(signal.SIGINT)
        time.sleep(0.2)  # well inside the block; the first interrupt is taken by now
        block.send_signal(signal.SIGINT)
        # The block went out whole and its answer is printed: the command is done, not cut
        # short, whatever came while its last call ran.
        self.assertEqual(block.wait(LIMIT), 0)
        self.assertEqual(block.stdout.read(), " ".join(["FF"] * 1024) + "\n")
        self.assertEqual(block.stderr.read(), "")

    def test_ctrl_c_on_the_embedded_adapter_leaves_nothing(self):
        watch = self.start_tool("--sim", "watch", "--interval", "0")
        self.assertEqual(self.interrupt(watch, Lines(watch.stdout), r"  \+ 01\."), 0)
        self.assertEqual(list(self.root.iterdir()), [], "--sim touched the user's root")
        self.assertLeftNothing()


def read_terminal(master: int) -> str:
    """All that a program wrote to the terminal whose master end this is, until it closed it."""
    data = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO once the last writer has closed its end
            break
        if not chunk:
            break
        data += chunk
    os.close(master)
    return data.decode().replace("\r\n", "\n")


class Output(Case):
    def run_on_terminal(self, arguments: list[str], stream: str) -> tuple[int, str, str]:
        """The tool with `stream` (stdout or stderr) a terminal, the other a pipe: its exit code,
        what the terminal showed and what the pipe got."""
        master, slave = pty.openpty()
        streams = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, stream: slave}
        process = subprocess.Popen([str(TOOL), *arguments], env=self.env, text=True, **streams)
        self.processes.append(process)
        os.close(slave)
        shown = read_terminal(master)
        piped = (process.stderr if stream == "stdout" else process.stdout).read()
        return process.wait(LIMIT), shown, piped

    def test_progress_and_devices_as_found_on_a_terminal_alone(self):
        # 64 devices at the wire's pace: a search of about two seconds, however idle the machine.
        devices = [f"28:{n:X}" for n in range(1, 65)]
        self.sim("--pacing", *[word for device in devices for word in ("--device", device)])
        lines = [line for line in self.tool("search").out.splitlines()]
        self.assertEqual(len(lines), 64)
        # A person watching standard error sees the count grow on one line, wiped at the end.
        code, shown, out = self.run_on_terminal(["search"], "stderr")
        self.assertEqual((code, out.splitlines()), (0, lines))
        self.assertRegex(shown, r"^\rsearching COM1: \d+ found so far")
        self.assertTrue(shown.endswith(" \r64 devices on COM1\n"), repr(shown[-80:]))
        # On a terminal the devices come as they are found, the same lines; the count on stderr.
        code, shown, err = self.run_on_terminal(["search"], "stdout")
        self.assertEqual((code, shown.splitlines(), err), (0, lines, "64 devices on COM1\n"))
        # Never on a pipe, never in --json.
        self.assertEqual(self.tool("search").err, "64 devices on COM1\n")
        code, shown, out = self.run_on_terminal(["search", "--json"], "stderr")
        self.assertEqual((code, shown, len(json.loads(out)["devices"])), (0, "", 64))

    def test_a_failed_write_of_the_output_is_a_failure(self):
        cases = [
            (["--sim", "search"], "/dev/full", "No space left on device"),
            (["--sim", "watch"], "/dev/full", "No space left on device"),
            (["--sim", "--json", "reset"], None, "Bad file descriptor"),  # started without one
        ]
        for arguments, output, why in cases:
            with self.subTest(arguments=arguments), \
                    open(output or os.devnull, "w") as stdout:
                streams = {"stdout": stdout} if output else {"preexec_fn": lambda: os.close(1)}
                done = subprocess.run([str(TOOL), *arguments], env=self.env, stderr=subprocess.PIPE,
                                      text=True, timeout=LIMIT, **streams)
                self.assertEqual((done.returncode, done.stderr),
                                 (12, f"vestral: cannot write the output: {why}\n"))

    def test_a_reader_that_goes_ends_it_quietly(self):
        simulator = self.sim("--device", "28:1A2B")
        watch = self.start_tool("watch", "--interval", "0.05")
        self.assertIn("28.", watch.stdout.readline())
        watch.stdout.close()
        # The next line it prints has nobody to read it.
        simulator.command("add 01:42", r"^added ")
        self.assertEqual(watch.wait(LIMIT), 141)
        self.assertEqual(watch.stderr.read(), "")
        self.assertEqual(self.session_of_port(1), -1, "the watch left its session behind")
        # With nothing more to print (a round an hour), it ends when its reader does, too, as
        # `vestral watch | head -1` must.
        for arguments in (["watch", "--interval", "3600"], ["temp", "--watch", "3600"]):
            with self.subTest(arguments=arguments):
                watch = self.start_tool(*arguments)
                self.assertIn("28.", watch.stdout.readline())
                watch.stdout.close()
                self.assertEqual(watch.wait(LIMIT), 141)
                self.assertNotIn("vestral:", watch.stderr.read())


class Watch(Case):
    def test_arrivals_and_departures(self):
        simulator = self.sim("--device", "28:1A2B", "--device", "10:C0FFEE")
        watch = self.start_tool("watch", "--json", "--interval", "0.05")
        lines = Lines(watch.stdout)
        first = [json.loads(lines.next()) for _ in range(2)]
        self.assertEqual([(e["event"], e["id"]) for e in first],
                         [("arrived", dotted(i)) for i in walk_order([rom(0x28, 0x1A2B), rom(0x10, 0xC0FFEE)])])
        self.assertRegex(first[0]["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4}$")

        simulator.command(f"remove {dotted(rom(0x28, 0x1A2B))}", r"^removed")
        event = json.loads(lines.next())
        self.assertEqual((event["event"], event["id"], event["family"]),
                         ("departed", dotted(rom(0x28, 0x1A2B)), "28"))
        # A round that fails is reported, and the watch goes on.
        simulator.command("unplug")
        event = json.loads(lines.next())
        self.assertEqual(event["event"], "error")
        self.assertEqual(event["result"], -12)
        simulator.command("replug")
        simulator.command("add 01:42", r"^added ")
        event = json.loads(lines.until(r'"arrived"'))
        self.assertEqual(event["id"], dotted(rom(0x01, 0x42)))
        self.assertEqual([json.loads(line)["event"] for line in lines.seen[3:]].count("departed"), 0,
                         "a failed round counted as departures")
        watch.send_signal(signal.SIGINT)
        self.assertEqual(watch.wait(LIMIT), 0)

    def test_a_short_is_a_failed_round_not_departures(self):
        simulator = self.sim("--device", "28:1A2B", "--device", "10:C0FFEE")
        watch = self.start_tool("watch", "--json", "--interval", "0.05")
        lines = Lines(watch.stdout)
        self.assertEqual([json.loads(lines.next())["event"] for _ in range(2)], ["arrived"] * 2)
        simulator.command("short on")
        event = json.loads(lines.next())
        self.assertEqual((event["event"], event["message"], event["result"]),
                         ("error", "the bus on COM1 is shorted", 3))
        simulator.command("short off")
        simulator.command("add 01:42", r"^added ")
        event = json.loads(lines.until(r'"arrived"'))
        self.assertEqual(event["id"], dotted(rom(0x01, 0x42)))
        self.assertNotIn("departed", "".join(lines.seen))
        watch.send_signal(signal.SIGINT)
        self.assertEqual(watch.wait(LIMIT), 0)

    def test_temperatures_on_a_bus_that_shorts(self):
        simulator = self.sim("--device", "28:1A2B:temperature=20")
        watch = self.start_tool("temp", "--watch", "0.05")
        out, err = Lines(watch.stdout), Lines(watch.stderr)
        err.until(r"1 temperature sensor on COM1, 1 read")
        simulator.command("short on")
        self.assertRegex(err.until(r"  vestral: "), r"  vestral: the bus on COM1 is shorted "
                                                    r"\(ZNTouchReset: bus shorted, 3\)$")
        watch.send_signal(signal.SIGINT)
        self.assertEqual(watch.wait(LIMIT), 0)
        printed = err.seen + [line for line in list(err.queue.queue) if line is not None]
        self.assertNotIn("no temperature sensors", "".join(printed))

    def test_text_lines(self):
        watch = self.start_tool("--sim-bus", self.bus_file("01:42"), "watch")
        lines = Lines(watch.stdout)
        self.assertRegex(lines.next(), r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  \+ "
                         + re.escape(dotted(rom(0x01, 0x42))) + "  family 01$")
        watch.send_signal(signal.SIGINT)
        self.assertEqual(watch.wait(LIMIT), 0)


class DebugLog(Case):
    def test_on_the_embedded_adapter(self):
        run = self.tool("--sim", "--debug", "3", "reset")
        self.assertEqual((run.code, run.out), (0, "presence\n"), run)
        self.assertIn("__VESCOMX>> opened log level 3", run.err)
        self.assertIn("_ZNSetup>> Adapter found on port 1\n", run.err)
        self.assertNotIn("_ZNValidSession>>", run.err)  # a level-5 line
        self.assertLeftNothing()

    def test_leaves_the_users_registry_alone(self):
        self.sim()
        registry = ('REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Korvane\\Dorvik ZARN]\n'
                    f'"DebugLevel"="1"\n"DebugFile"="{self.folder}/user.log"\n')
        (self.root / "registry.reg").write_text(registry)
        run = self.tool("--debug", "5", "reset")
        self.assertEqual(run.code, 0, run)
        self.assertIn("__VESCOMX>> opened log level 5", run.err)
        self.assertIn("_ZNValidSession>>", run.err)
        self.assertIn("_OpenCOM>> open COM port\n", run.err)  # a level-4 line
        self.assertEqual((self.root / "registry.reg").read_text(), registry)
        self.assertFalse((self.folder / "user.log").exists(), "the run wrote the user's log")
        self.assertLeftNothing()


def ser2net_program() -> str | None:
    for path in ("/usr/sbin/ser2net", "/usr/bin/ser2net", "/usr/local/sbin/ser2net"):
        if os.access(path, os.X_OK):
            return path
    return None


def listening_port(pid: int) -> int:
    """The port of a listening TCP socket of the process, or 0."""
    sockets = set()
    for fd in pathlib.Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            sockets.add(target[8:-1])
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in pathlib.Path(table).read_text().splitlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and fields[9] in sockets:  # 0A: listening
                return int(fields[1].rsplit(":", 1)[1], 16)
    return 0


class Remote(Case):
    def test_pointing_a_port_at_a_remote_adapter(self):
        entry = self.root / "devices" / "com3"
        cases = [
            ("adapter-pi.lan:4001", "rfc2217://adapter-pi.lan:4001"),
            ("rfc2217://10.0.0.7:4001", "rfc2217://10.0.0.7:4001"),
            ("[fd00::7]:65535", "rfc2217://[fd00::7]:65535"),
        ]
        for argument, written in cases:
            with self.subTest(argument=argument):
                run = self.tool("--port", "3", "remote", argument)
                self.assertEqual((run.code, run.out, run.err), (0, f"COM3: {written}\n", ""))
                self.assertEqual(entry.read_text(), written + "\n")
                self.assertEqual(entry.stat().st_mode & 0o777, 0o600)
        for argument in ["fd00::7:4001", "pi.lan:0", "pi.lan:65536", "pi.lan", "pi lan:1", ""]:
            with self.subTest(argument=argument):
                run = self.tool("--port", "3", "remote", argument)
                self.assertEqual(run.code, 2, run)
                self.assertEqual(entry.read_text(), "rfc2217://[fd00::7]:65535\n")
        self.assertEqual(self.tool("--port", "3", "remote", "--json").json()["device"],
                         "rfc2217://[fd00::7]:65535")
        self.assertEqual(self.tool("--port", "3", "remote", "none").out,
                         "COM3: no entry: the port is /dev/ttyS2\n")
        self.assertFalse(entry.exists())
        # COM0 comes before the first tty: without an entry it has no device, not /dev/ttyS-1.
        self.assertEqual(self.tool("--port", "0", "remote").out,
                         "COM0: no entry: the port has no serial device without one\n")
        run = self.tool("--port", "0")
        self.assertEqual((run.code, run.err), (4, "vestral: COM0 cannot be opened: it has no serial "
                                                  "device (no entry devices/com0 in the system root "
                                                  "names one) (ZNSetup: port not opened or no "
                                                  "adapter, 3)\n"), run)
        self.assertEqual(sorted(p.name for p in (self.root / "devices").iterdir()), [],
                         "a temporary file was left")

    def test_a_remote_port_that_refuses_or_does_not_answer(self):
        # A bound socket that does not listen refuses; one that listens and never accepts has
        # the connection made by the system, and never says a word.
        refusing = socket.socket()
        mute = socket.socket()
        self.addCleanup(refusing.close)
        self.addCleanup(mute.close)
        refusing.bind(("127.0.0.1", 0))
        mute.bind(("127.0.0.1", 0))
        mute.listen(8)
        cases = [
            (refusing, "connection to {} refused", False),
            # The library waits 3 s for the server's answer, the tool as long again to find out.
            (mute, "{} did not answer (timed out after 3 s)", True),
        ]
        for server, why, slow in cases:
            address = f"127.0.0.1:{server.getsockname()[1]}"
            with self.subTest(why=why):
                self.assertEqual(self.tool("--port", "4", "remote", address).code, 0)
                run = self.tool("--port", "4")
                self.assertEqual((run.code, run.out), (4, ""), run)
                lines = run.err.splitlines()
                self.assertEqual(lines[-1], f"vestral: COM4 cannot be opened: {why.format(address)}"
                                            " (ZNSetup: port not opened or no adapter, 3)")
                # Its wait passed a second: the tool said what it waited for. Either may be slow
                # on a loaded machine, so only the slow one must say it.
                notice = [f"vestral: connecting to {address}..."]
                self.assertIn(lines[:-1], [notice] if slow else [[], notice], run)
                self.assertGreaterEqual(run.seconds, 6 if slow else 0)

    def test_a_search_through_ser2net(self):
        program = ser2net_program()
        if program is None:
            self.skipTest("ser2net is not installed (scripts/setup.sh installs it)")
        adapter = subprocess.Popen([str(SIM), "--pty", "--device", "28:1A2B"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.processes.append(adapter)
        slave = Lines(adapter.stdout).until(r"^vestral-sim: pseudo-terminal ").split()[-1]
        config = self.folder / "ser2net.yaml"
        config.write_text("connection: &adapter\n"
                          "    accepter: telnet(rfc2217),tcp,127.0.0.1,0\n"
                          f"    connector: serialdev,{slave},9600n81,local\n"
                          "    options:\n      kickolduser: true\n      chardelay: false\n")
        server = subprocess.Popen([program, "-n", "-u", "-c", str(config), "-P",
                                   str(self.folder / "ser2net.pid")], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(server)
        end = time.monotonic() + 10
        while (port := listening_port(server.pid)) == 0 and time.monotonic() < end:
            time.sleep(0.01)
        self.assertNotEqual(port, 0, "ser2net did not come up")
        self.assertEqual(self.tool("--port", "2", "remote", f"127.0.0.1:{port}").code, 0)
        run = self.tool("--port", "2")
        self.assertEqual((run.code, run.err), (0, "1 device on COM2\n"), run)
        self.assertEqual(run.out, f"{dotted(ONE_DEVICE)}  family 28  {KINDS[0x28]}\n")


if __name__ == "__main__":
    missing = [p for p in (TOOL, SIM, AGENT, PROBE, LIBRARY) if not p.exists()]
    if missing:
        sys.exit(f"tool_test: not built: {', '.join(map(str, missing))}")
    groups = sys.argv[1:] or ["Commands", "Devices", "Errors", "Interrupts", "Output", "Watch", "DebugLog",
                              "Remote"]
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromName(g, sys.modules[__name__])
                               for g in groups)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)

#!/usr/bin/env python3
"""serve's history (an SQLite file), read with Python's sqlite3 and with `vestral history`, and
serve --http's JSON API and headers read over HTTP; all on a vestral-sim in a root of the
case's own.

Usage: history_test.py [GROUP ...]   GROUP: Store, Command, Api
VESTRAL_BUILD names the host build folder.
"""
from __future__ import annotations

import json
import pathlib
import re
import resource
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from tool_test import LIMIT, TOOL, Case, Lines, dotted, rom  # noqa: E402

WARM = rom(0x28, 0x1A2B)
COLD = rom(0x22, 0x77)
PLAIN = rom(0x01, 0x42)
BUS = ("28:1A2B:temperature=21.5:resolution=9", "22:77:temperature=-10.5:resolution=9", "01:42")


def wait_until(test, what: str, timeout: float = 30):
    """Calls `test` until it gives something true, which it returns."""
    end = time.monotonic() + timeout
    while True:
        got = test()
        if got:
            return got
        if time.monotonic() > end:
            raise AssertionError(f"not within {timeout} s: {what}")
        time.sleep(0.05)


def query(path: pathlib.Path, sql: str, *values) -> list[tuple]:
    """A query on a connection of its own, read-only, as another program reads the file."""
    connection = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=LIMIT)
    try:
        return connection.execute(sql, values).fetchall()
    finally:
        connection.close()


def rounds(path: pathlib.Path) -> int:
    try:
        return query(path, "SELECT count(*) FROM rounds")[0][0]
    except sqlite3.Error:
        return 0


class HistoryCase(Case):
    def serve(self, *arguments: str, preexec=None) -> tuple[subprocess.Popen, Lines, Lines]:
        process = subprocess.Popen([str(TOOL), "serve", *arguments], env=self.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   preexec_fn=preexec)
        self.processes.append(process)
        out, err = Lines(process.stdout), Lines(process.stderr)
        return process, out, err

    def urls(self, out: Lines, count: int = 1) -> list[str]:
        return [re.search(r"http://\S+", out.until(r"^serving ")).group(0) for _ in range(count)]

    def get(self, url: str, method: str = "GET") -> tuple[int, dict, str]:
        request = urllib.request.Request(url, method=method)
        try:
            with urllib.request.urlopen(request, timeout=LIMIT) as answer:
                return answer.status, dict(answer.headers), answer.read().decode()
        except urllib.error.HTTPError as error:
            return error.code, dict(error.headers), error.read().decode()

    def state(self, base: str) -> dict:
        status, _, body = self.get(base + "api/state")
        self.assertEqual(status, 200)
        return json.loads(body)

    def metric(self, url: str, name: str) -> float:
        _, _, page = self.get(url)
        match = re.search(rf"^{name}\{{[^}}]*\}} (\S+)$", page, re.M)
        return float(match.group(1)) if match else float("nan")


class Store(HistoryCase):
    def test_each_round_is_stored_whole_though_the_process_is_killed_at_any_time(self):
        sensors = [f"28:{serial:X}:temperature={serial / 4}:resolution=9" for serial in range(1, 21)]
        self.sim("--bus", self.bus_file(*sensors, "01:42"))
        history = self.folder / "history.sqlite"
        process, _, _ = self.serve("--metrics", "0", "--interval", "0", "--history", str(history))
        wait_until(lambda: rounds(history) > 0, "a round stored")
        # Another writer takes the file's lock again and again: a round's write that was not one
        # transaction would wait for it between its rows, where a kill would cut it.
        stop = threading.Event()

        def contend() -> None:
            other = sqlite3.connect(str(history), timeout=LIMIT, isolation_level=None)
            while not stop.is_set():
                other.execute("BEGIN IMMEDIATE")
                time.sleep(0.01)
                other.execute("COMMIT")
                time.sleep(0.005)
            other.close()

        contender = threading.Thread(target=contend)
        contender.start()
        watcher = sqlite3.connect(f"file:{history}?mode=ro", uri=True, timeout=LIMIT)
        try:
            # Killed as soon as a round's first row shows, a little later, and later still: the
            # kill falls at another point of the round each time, in its write or outside it.
            for delay in (0, 0, 0.01, 0, 0.03, 0, 0.13, 0, 0.31, 0.005):
                if process is None:
                    process, _, _ = self.serve("--metrics", "0", "--interval", "0", "--history",
                                               str(history))
                seen = watcher.execute("SELECT count(*) FROM rounds").fetchone()[0]
                end = time.monotonic() + LIMIT
                while watcher.execute("SELECT count(*) FROM rounds").fetchone()[0] == seen:
                    self.assertLess(time.monotonic(), end, "no round stored")
                    time.sleep(0.001)
                time.sleep(delay)
                process.send_signal(signal.SIGKILL)
                process.wait(LIMIT)
                process = None
        finally:
            watcher.close()
            stop.set()
            contender.join()
        self.assertEqual(query(history, "PRAGMA integrity_check"), [("ok",)])
        # Every round has all of its readings and nothing else: no round half stored, no
        # reading of a round that was not.
        whole = query(history, "SELECT r.time, r.sensors, count(d.time) FROM rounds r"
                      " LEFT JOIN readings d ON d.time = r.time GROUP BY r.time")
        self.assertGreaterEqual(len(whole), 7)
        self.assertEqual({(sensors_, found) for _, sensors_, found in whole}, {(20, 20)})
        stray = query(history, "SELECT count(*) FROM readings WHERE time NOT IN"
                      " (SELECT time FROM rounds)")
        self.assertEqual(stray, [(0,)])
        self.assertEqual(query(history, "PRAGMA journal_mode"), [("wal",)])

    def test_a_locked_file_fails_the_write_and_not_the_round(self):
        simulator = self.sim("--bus", self.bus_file(*BUS))
        history = self.folder / "history.sqlite"
        _, out, err = self.serve("--metrics", "0", "--interval", "0.2", "--history", str(history))
        (url,) = self.urls(out)
        wait_until(lambda: rounds(history) > 0, "a round stored")
        # Another program holds the write lock for as long as it likes.
        holder = sqlite3.connect(str(history), timeout=LIMIT, isolation_level=None)
        holder.execute("BEGIN EXCLUSIVE")
        line = err.until(r"history: ")
        self.assertIn(f"cannot write the history {history}: database is locked", line)
        wait_until(lambda: self.metric(url, "vestral_history_write_failures_total") >= 2,
                   "failures counted")
        self.assertEqual(self.metric(url, "vestral_history_healthy"), 0)
        # The readings are served all the same, new ones too.
        simulator.command("set 28:1A2B temperature=30.5")
        wait_until(lambda: f'id="{dotted(WARM)}"' in self.get(url)[2] and
                   re.search(rf'celsius\{{[^}}]*{re.escape(dotted(WARM))}[^}}]*\}} 30\.5',
                             self.get(url)[2]), "the new reading served")
        before = rounds(history)  # reads what was committed: the holder has written nothing
        holder.execute("ROLLBACK")
        holder.close()
        err.until(rf"history: writing {re.escape(str(history))} again")
        self.assertGreater(rounds(history), before)
        # The metrics follow the line on standard error with the same round.
        wait_until(lambda: self.metric(url, "vestral_history_healthy") == 1, "healthy again")
        self.assertEqual(query(history, "SELECT celsius FROM readings WHERE device = ?"
                               " ORDER BY time DESC LIMIT 1", dotted(WARM)), [(30.5,)])

    def test_a_full_disk_fails_the_writes_and_not_the_rounds(self):
        simulator = self.sim("--bus", self.bus_file(*BUS))
        history = self.folder / "history.sqlite"

        def small_files() -> None:
            # The largest file it may write, as a full disk would leave it; the signal that
            # goes with it ignored, so that the write fails as a full disk's does.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (96 * 1024, 96 * 1024))

        _, out, err = self.serve("--metrics", "0", "--interval", "0", "--history", str(history),
                                 preexec=small_files)
        (url,) = self.urls(out)
        err.until(r"history: cannot write the history ")
        failures = self.metric(url, "vestral_history_write_failures_total")
        self.assertGreaterEqual(failures, 1)
        simulator.command("set 22:77 temperature=-3.5")
        wait_until(lambda: re.search(rf'celsius\{{[^}}]*{re.escape(dotted(COLD))}[^}}]*\}} -3\.5',
                                     self.get(url)[2]), "the new reading served")
        # Each failed write is counted (some may work again between them, when the file's
        # journal has been folded back into it).
        wait_until(lambda: self.metric(url, "vestral_history_write_failures_total") > failures,
                   "another failure counted")
        self.assertEqual(self.metric(url, "vestral_up"), 1)
        self.assertEqual(query(history, "PRAGMA integrity_check"), [("ok",)])

    def test_a_file_that_cannot_be_opened_fails_the_writes_and_not_the_rounds(self):
        self.sim("--bus", self.bus_file(*BUS))
        history = self.folder / "no such folder" / "history.sqlite"
        _, out, err = self.serve("--metrics", "0", "--interval", "0.1", "--history", str(history))
        (url,) = self.urls(out)
        self.assertIn(f"history: cannot open the history {history}: unable to open database file",
                      err.until(r"history: "))
        wait_until(lambda: self.metric(url, "vestral_history_write_failures_total") >= 3,
                   "each round's failure counted")
        self.assertEqual(self.metric(url, "vestral_up"), 1)
        self.assertEqual(self.metric(url, "vestral_history_healthy"), 0)
        (self.folder / "no such folder").mkdir()
        err.until(r"history: writing .* again")
        wait_until(lambda: rounds(history) > 0, "rounds stored once the folder is there")
        # Said once, not once a round, and once more when it works again.
        said = [line for line in err.seen if "history: " in line]
        self.assertEqual(len(said), 2, said)

    def test_retention_and_the_default_place(self):
        self.sim("--bus", self.bus_file(*BUS))
        # Without --history: in the state folder.
        history = self.folder / "state" / "vestral" / "history-COM1.sqlite"
        process, _, _ = self.serve("--metrics", "0", "--interval", "0.2")
        wait_until(lambda: history.exists() and rounds(history) > 0, "a round stored")
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(LIMIT), 0)
        # history reads the same place by default.
        run = self.tool("history", "--json")
        self.assertEqual((run.code, run.json()["file"]), (0, str(history)), run)
        self.assertTrue(run.json()["readings"])
        # Rows older than --keep go when it starts again; the newer stay.
        old = int(time.time() * 1000) - 3 * 86400 * 1000
        with sqlite3.connect(str(history)) as connection:
            connection.execute("INSERT INTO rounds VALUES(?, 1, 'answering', NULL, 1)", (old,))
            connection.execute("INSERT INTO readings VALUES(?, ?, 'ok', 1.5)", (old, dotted(WARM)))
            connection.execute("INSERT INTO events VALUES(?, 1, ?, 'arrived')", (old, dotted(WARM)))
            connection.execute("INSERT INTO rounds VALUES(?, 1, 'answering', NULL, 1)",
                               (old + 2 * 86400 * 1000,))
        self.serve("--metrics", "0", "--interval", "0.2", "--keep", "2")
        wait_until(lambda: query(history, "SELECT count(*) FROM readings WHERE time = ?", old)
                   == [(0,)], "the old readings gone")
        self.assertEqual(query(history, "SELECT count(*) FROM events WHERE time = ?", old), [(0,)])
        self.assertEqual(query(history, "SELECT count(*) FROM rounds WHERE time = ?",
                               old + 2 * 86400 * 1000), [(1,)])
        plan = " ".join(row[-1] for row in query(
            history, "EXPLAIN QUERY PLAN SELECT time, status, celsius FROM readings"
            " WHERE device = ? AND time >= ? AND time <= ?", dotted(WARM), 0, old))
        self.assertIn("COVERING INDEX readings_by_device", plan)


class Command(HistoryCase):
    def setUp(self) -> None:
        super().setUp()
        self.history = self.folder / "history.sqlite"

    def run_rounds(self):
        """serve on BUS until the warm sensor has gone from 21.5 to 25 and the plain device has
        departed; then the shorted bus, and back."""
        simulator = self.sim("--bus", self.bus_file(*BUS))
        process, out, err = self.serve("--metrics", "0", "--interval", "0.1", "--history",
                                       str(self.history))
        (url,) = self.urls(out)

        def last(device: bytes):
            return query(self.history, "SELECT celsius FROM readings WHERE device = ?"
                         " ORDER BY time DESC LIMIT 1", dotted(device))

        wait_until(lambda: rounds(self.history) > 0 and last(WARM) == [(21.5,)], "first rounds")
        simulator.command("set 28:1A2B temperature=25")
        simulator.command("remove 01:42", r"^removed$")
        wait_until(lambda: last(WARM) == [(25.0,)] and query(
            self.history, "SELECT count(*) FROM events WHERE event = 'departed'") == [(1,)],
            "the change stored")
        simulator.command("short on")
        wait_until(lambda: query(self.history, "SELECT count(*) FROM rounds WHERE state ="
                                 " 'shorted'")[0][0] > 0, "a shorted round stored")
        simulator.command("short off")
        wait_until(lambda: self.metric(url, "vestral_up") == 1, "answering again")
        return process

    def test_readings_events_and_outages_as_text_csv_and_json(self):
        process = self.run_rounds()
        # Read while serve goes on writing.
        run = self.tool("history", "--history", str(self.history), "--json")
        self.assertEqual(run.code, 0, run)
        document = run.json()
        warm = [r["celsius"] for r in document["readings"] if r["id"] == dotted(WARM)]
        self.assertEqual((warm[0], 25), (21.5, warm[-1]))
        self.assertLessEqual(set(warm), {21.5, 25})
        self.assertTrue(all(r["status"] == "ok" for r in document["readings"]))
        events = [(e["id"], e["event"]) for e in document["events"]]
        self.assertEqual(sorted(events), sorted([(dotted(i), "arrived") for i in (WARM, COLD, PLAIN)]
                                                + [(dotted(PLAIN), "departed")]))
        self.assertEqual(events[-1], (dotted(PLAIN), "departed"))
        self.assertIn("shorted", {o["state"] for o in document["outages"]})
        self.assertRegex(document["readings"][0]["time"],
                         r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4}$")

        run = self.tool("history", "--history", str(self.history), "--device", dotted(COLD),
                        "--csv")
        lines = run.out.splitlines()
        self.assertEqual(lines[0], "time,device,status,celsius")
        self.assertTrue(lines[1:])
        self.assertTrue(all(line.endswith(f",{dotted(COLD)},ok,-10.5") for line in lines[1:]),
                        lines[:3])

        # The rom's 16 digits name the device too; the text merges the three by time.
        run = self.tool("history", "--history", str(self.history), "--device", COLD.hex())
        self.assertEqual(run.code, 0, run)
        self.assertRegex(run.out.splitlines()[0], rf"^\S+ \S+  {re.escape(dotted(COLD))}  arrived")
        self.assertRegex(run.out, rf"{re.escape(dotted(COLD))}  -10\.5  ok\n")
        text = self.tool("history", "--history", str(self.history)).out
        self.assertRegex(text, rf"{re.escape(dotted(PLAIN))}  departed \(COM1\)")
        self.assertRegex(text, r"COM1  shorted: the bus on COM1 is shorted")
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(LIMIT), 0)

    def test_ranges_in_iso_8601_and_back_from_now(self):
        self.sim("--bus", self.bus_file(*BUS))
        process, _, _ = self.serve("--metrics", "0", "--interval", "0.2", "--history",
                                   str(self.history))
        wait_until(lambda: rounds(self.history) >= 2, "two rounds stored")
        process.send_signal(signal.SIGTERM)
        process.wait(LIMIT)
        first, last = query(self.history, "SELECT min(time), max(time) FROM readings")[0]
        iso = lambda ms: time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ms / 1000)) + \
            f".{ms % 1000:03d}Z"  # noqa: E731
        local = lambda ms: time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(ms / 1000)) + \
            f".{ms % 1000:03d}"  # noqa: E731
        offset = lambda ms: time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ms / 1000 + 7200)) + \
            f".{ms % 1000:03d}+02:00"  # noqa: E731
        everything = query(self.history, "SELECT count(*) FROM readings")[0][0]
        after_first = query(self.history, "SELECT count(*) FROM readings WHERE time > ?",
                            first)[0][0]
        for since, until, count in (
                (None, None, everything),
                ("-1h", "now", everything),
                ("-2w", None, everything),
                (iso(first), iso(last), everything),
                (iso(first + 1), None, after_first),
                (local(first + 1), None, after_first),
                (offset(first + 1), None, after_first),
                (None, "-1h", 0),
                ("2000-01-01", "2000-01-02T00:00", 0),
                (iso(last + 1), None, 0)):
            with self.subTest(since=since, until=until):
                arguments = ["history", "--history", str(self.history), "--json"]
                arguments += ["--since", since] if since else []
                arguments += ["--until", until] if until else []
                run = self.tool(*arguments)
                self.assertEqual(run.code, 0, run)
                self.assertEqual(len(run.json()["readings"]), count)

    def test_bad_arguments_and_files(self):
        for arguments, words in (
                (("--since", "yesterday"), "--since needs a time"),
                (("--since", "2024-13-01"), "--since needs a time"),
                (("--since", "2024-02-30"), "--since needs a time"),
                (("--until", "-5y"), "--until needs a time"),
                (("--since", "-1h", "--until", "-2h"), "--until is before --since"),
                (("--device", "28.0000001A2B.00"), "--device"),
                (("--csv", "--json"), "one of them"),
                (("--keep", "3"), "--keep is not an option of history")):
            with self.subTest(arguments=arguments):
                run = self.tool("history", "--history", str(self.history), *arguments)
                self.assertEqual(run.code, 2, run)
                self.assertIn(words, run.err)
        run = self.tool("history", "--history", str(self.history))
        self.assertEqual(run.code, 9, run)
        self.assertIn(f"cannot read the history {self.history}: No such file", run.err)
        self.history.write_text("not a database, but long enough to be taken for one " * 40)
        run = self.tool("history", "--history", str(self.history))
        self.assertEqual(run.code, 9, run)
        self.assertIn("cannot read the history", run.err)


class Api(HistoryCase):
    def test_one_port_for_the_page_and_the_metrics(self):
        self.sim("--bus", self.bus_file(*BUS))
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        _, out, _ = self.serve("--metrics", f"127.0.0.1:{port}", "--http", str(port),
                               "--interval", "5", "--history", str(self.folder / "h.sqlite"))
        line = out.until(r"^serving ")
        self.assertEqual(line, f"serving the page and the metrics (/metrics) of COM1 at "
                               f"http://127.0.0.1:{port}/")
        base = f"http://127.0.0.1:{port}/"
        state = wait_until(lambda: (lambda s: s if s["adapter"]["state"] == "answering" else None)(
            self.state(base)), "a round")
        self.assertEqual(self.metric(base + "metrics", "vestral_up"), 1)
        # "now" is the answer's time, by which the page sets its clock, not the round's.
        time.sleep(1.5)  # well inside the round's interval of 5 s
        asked = int(time.time() * 1000)
        later = self.state(base)
        self.assertEqual(later["adapter"]["round"], state["adapter"]["round"])
        self.assertGreaterEqual(later["now"], asked - 100)

    def test_the_state_the_history_and_what_every_answer_carries(self):
        simulator = self.sim("--bus", self.bus_file(*BUS))
        history = self.folder / "h.sqlite"
        _, out, _ = self.serve("--http", "0", "--interval", "0.2", "--history", str(history))
        (base,) = self.urls(out)
        self.assertRegex(base, r"^http://127\.0\.0\.1:\d+/$")
        state = wait_until(lambda: (lambda s: s if s["adapter"]["state"] == "answering" else None)(
            self.state(base)), "a round")
        devices = {d["id"]: d for d in state["devices"]}
        self.assertEqual(set(devices), {dotted(i) for i in (WARM, COLD, PLAIN)})
        warm = devices[dotted(WARM)]
        self.assertEqual((warm["kind"], warm["sensor"], warm["current"], warm["status"],
                          warm["celsius"]), ("temperature", True, True, "ok", 21.5))
        self.assertEqual(warm["last"]["celsius"], 21.5)
        self.assertEqual((devices[dotted(PLAIN)]["sensor"], "celsius" in devices[dotted(PLAIN)]),
                         (False, False))
        self.assertEqual({(e["id"], e["event"]) for e in state["events"]},
                         {(dotted(i), "arrived") for i in (WARM, COLD, PLAIN)})
        self.assertEqual(state["history"], {"file": str(history), "healthy": True,
                                            "failures": 0, "error": None})

        # One sensor over a range: what the file holds, as columns.
        wait_until(lambda: rounds(history) >= 3, "three rounds stored")
        now = int(time.time() * 1000)
        status, _, body = self.get(f"{base}api/history?device={dotted(WARM)}&since={now - 60000}"
                                   f"&until={now}")
        self.assertEqual(status, 200, body)
        series = json.loads(body)
        stored = query(history, "SELECT time, celsius FROM readings WHERE device = ? AND time"
                       " BETWEEN ? AND ? ORDER BY time", dotted(WARM), now - 60000, now)
        self.assertEqual(list(zip(series["time"], series["celsius"])), stored)
        self.assertGreaterEqual(len(stored), 3)

        # A shorted bus: the adapter's state, and the devices kept but not current.
        simulator.command("short on")
        state = wait_until(lambda: (lambda s: s if s["adapter"]["state"] == "shorted" else None)(
            self.state(base)), "shorted")
        self.assertIn("shorted", state["adapter"]["message"])
        self.assertEqual({d["current"] for d in state["devices"]}, {False})
        self.assertEqual({d["id"]: d["last"]["celsius"] for d in state["devices"] if d["sensor"]},
                         {dotted(WARM): 21.5, dotted(COLD): -10.5})
        # A silent adapter: an outage, not the readings frozen as if they were current.
        simulator.command("short off")
        simulator.command("silent on")
        state = wait_until(lambda: (lambda s: s if s["adapter"]["state"] == "outage" else None)(
            self.state(base)), "an outage")
        self.assertTrue(state["adapter"]["message"])
        self.assertLess(state["adapter"]["answered"], state["adapter"]["time"])
        self.assertEqual({d["current"] for d in state["devices"]}, {False})
        simulator.command("silent off")
        wait_until(lambda: self.state(base)["adapter"]["state"] == "answering", "answering again")
        # The plot's series has a null for each round that read nothing, so that no line is drawn
        # across the short and the outage as if the temperature had held.
        now = int(time.time() * 1000)
        series = json.loads(self.get(f"{base}api/history?device={dotted(WARM)}"
                                     f"&since={now - 600000}&until={now}")[2])
        failed = [t for (t,) in query(history, "SELECT time FROM rounds WHERE state != 'answering'"
                                      " AND time <= ? ORDER BY time", series["until"])]
        self.assertTrue(failed)
        gaps = [t for t, c in zip(series["time"], series["celsius"]) if c is None]
        self.assertEqual(gaps, failed)
        self.assertEqual(series["time"], sorted(series["time"]))

        policy = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                  "connect-src 'self'; base-uri 'none'; form-action 'none'; "
                  "frame-ancestors 'none'")
        for path, status, kind in (
                ("", 200, "text/html; charset=utf-8"),
                ("app.js", 200, "text/javascript; charset=utf-8"),
                ("uplot/uPlot.iife.min.js", 200, "text/javascript; charset=utf-8"),
                ("uplot/LICENSE", 200, "text/plain; charset=utf-8"),
                ("api/state", 200, "application/json"),
                ("api/history", 400, "application/json"),
                ("api/history?device=nonsense", 400, "application/json"),
                (f"api/history?device={dotted(WARM)}&since=x", 400, "application/json"),
                (f"api/history?device={dotted(WARM)}&since=0&until={now}", 400,
                 "application/json"),
                ("api/other", 404, "application/json")):
            with self.subTest(path=path):
                got, headers, body = self.get(base + path)
                self.assertEqual((got, headers["Content-Type"]), (status, kind), body)
                self.assertEqual(headers["Content-Security-Policy"], policy)
                self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
        self.assertEqual(self.get(base + "metrics")[0], 404)  # no --metrics: no metrics
        for method in ("POST", "PUT", "DELETE"):
            got, headers, _ = self.get(base + "api/state", method)
            self.assertEqual((got, headers["Allow"]), (405, "GET, HEAD"))
        self.assertIn("MIT License", self.get(base + "uplot/LICENSE")[2])

    def test_switches_and_counters_in_the_state(self):
        self.sim("--device", "3A:5:latches=FE", "--device", "1D:7:counts=3,4")
        _, out, _ = self.serve("--http", "0", "--interval", "0.2", "--history",
                               str(self.folder / "h.sqlite"))
        (base,) = self.urls(out)
        state = wait_until(lambda: (lambda s: s if s["adapter"]["state"] == "answering" else None)(
            self.state(base)), "a round")
        devices = {d["kind"]: d for d in state["devices"]}
        self.assertEqual((devices["switch"]["status"], devices["switch"]["channels"]),
                         ("ok", [{"on": True, "pin": False}, {"on": False, "pin": True}]))
        self.assertEqual((devices["counter"]["status"], devices["counter"]["counts"]),
                         ("ok", [3, 4]))

    def test_addresses_and_options(self):
        for arguments, words in (
                ((), "needs --metrics [ADDRESS:]PORT or --http"),
                (("--http", "x"), "--http needs a port from 0"),
                (("--http", "example.org:80"), "--http needs an IP address"),
                (("--metrics", "0", "--keep", "0"), "--keep needs a number of days from 1")):
            with self.subTest(arguments=arguments):
                run = self.tool("serve", *arguments)
                self.assertEqual(run.code, 2, run)
                self.assertIn(words, run.err)


if __name__ == "__main__":
    groups = sys.argv[1:] or ["Store", "Command", "Api"]
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromName(g, sys.modules[__name__])
                               for g in groups)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)

#!/usr/bin/env python3
"""vestral publish against a real mosquitto broker that the test starts on loopback, and vestral
serve's metrics read with an HTTP client; both on a vestral-sim in a system root of the case's
own.

Usage: services_test.py [GROUP ...]   GROUP: Publish, Switches, Broker, Credentials, Metrics,
                                      Stalls
VESTRAL_BUILD names the host build folder.
"""
from __future__ import annotations

import getpass
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from tool_test import LIMIT, TOOL, Case, Lines, dotted, rom  # noqa: E402

WARM = rom(0x28, 0x1A2B)   # 21.5 degrees at 9 bits
COLD = rom(0x22, 0x77)     # -10.5 degrees
PLAIN = rom(0x01, 0x42)
BUS = ("28:1A2B:temperature=21.5:resolution=9", "22:77:temperature=-10.5:resolution=9", "01:42")


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_port(port: int, timeout: float = 20) -> None:
    end = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > end:
                raise AssertionError(f"nothing listens on port {port}") from None
            time.sleep(0.05)


def unique_id(identity: bytes) -> str:
    return "vestral_" + identity.hex()


class Mosquitto:
    """mosquitto on a loopback port, without persistence: a restart loses what it kept."""

    def __init__(self, folder: pathlib.Path, users: dict[str, str] | None = None,
                 tls: tuple[str, str, str] | None = None):
        self.folder = folder
        self.port = free_port()
        lines = [f"listener {self.port} 127.0.0.1", "persistence false", f"user {getpass.getuser()}",
                 "log_dest stderr"]
        if users is None:
            lines.append("allow_anonymous true")
        else:
            passwords = folder / "passwords"
            for i, (user, password) in enumerate(users.items()):
                subprocess.run(["mosquitto_passwd", "-b", *(["-c"] if i == 0 else []),
                                str(passwords), user, password], check=True, capture_output=True)
            lines += ["allow_anonymous false", f"password_file {passwords}"]
        if tls is not None:
            lines += [f"cafile {tls[0]}", f"certfile {tls[1]}", f"keyfile {tls[2]}"]
        self.config = folder / "mosquitto.conf"
        self.config.write_text("\n".join(lines) + "\n")
        self.process: subprocess.Popen | None = None
        self.start()

    def start(self) -> None:
        self.log = open(self.folder / "broker.log", "a")
        self.process = subprocess.Popen(["mosquitto", "-c", str(self.config)], stdout=self.log,
                                        stderr=self.log)
        wait_for_port(self.port)

    def kill(self) -> None:
        self.process.kill()
        self.process.wait(LIMIT)
        self.log.close()

    def subscribe(self, *topics: str, retained: bool = False, auth: tuple[str, str] | None = None,
                  count: int | None = None) -> subprocess.Popen:
        """mosquitto_sub printing "RETAINED TOPIC PAYLOAD" a line."""
        command = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.port), "-F", "%r %t %p"]
        for topic in topics:
            command += ["-t", topic]
        if retained:
            command += ["--retained-only", "-W", "5"]
        if count is not None:
            command += ["-C", str(count)]
        if auth is not None:
            command += ["-u", auth[0], "-P", auth[1]]
        return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                encoding="utf-8")

    def retained(self, *topics: str, auth: tuple[str, str] | None = None) -> dict[str, str]:
        """What the broker keeps for the topics, by topic."""
        process = self.subscribe(*topics, retained=True, auth=auth)
        out, _ = process.communicate(timeout=LIMIT)
        kept = {}
        for line in out.splitlines():
            flag, topic, payload = line.split(" ", 2)
            assert flag == "1", line
            kept[topic] = payload
        return kept

    def stop(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.kill()


class Subscriber:
    """A live subscription, its messages read as (topic, payload) on a thread."""

    def __init__(self, broker: Mosquitto, *topics: str):
        self.process = broker.subscribe(*topics)
        self.lines = Lines(self.process.stdout)

    def until(self, topic: str, test=lambda payload: True, timeout: float = 30) -> str:
        end = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.next(max(0.1, end - time.monotonic()))
            except AssertionError:
                raise AssertionError(f"no {topic} as wanted within {timeout} s; the last seen: "
                                     f"{self.lines.seen[-6:]}") from None
            _, got, payload = line.split(" ", 2)
            if got == topic and test(payload):
                return payload


class ServiceCase(Case):
    def setUp(self) -> None:
        super().setUp()
        self.brokers: list[Mosquitto] = []
        self.subscribers: list[Subscriber] = []

    def tearDown(self) -> None:
        for subscriber in self.subscribers:
            subscriber.process.kill()
            subscriber.process.wait(10)
        for broker in self.brokers:
            broker.stop()
        super().tearDown()

    def broker(self, **arguments) -> Mosquitto:
        folder = self.folder / f"broker{len(self.brokers)}"
        folder.mkdir()
        broker = Mosquitto(folder, **arguments)
        self.brokers.append(broker)
        return broker

    def subscriber(self, broker: Mosquitto, *topics: str) -> Subscriber:
        subscriber = Subscriber(broker, *topics)
        self.subscribers.append(subscriber)
        return subscriber

    def publish(self, broker: Mosquitto, *arguments: str, env: dict | None = None):
        process = subprocess.Popen(
            [str(TOOL), "publish", "--mqtt", f"127.0.0.1:{broker.port}", "--topic", "test/bus",
             "--interval", "0.3", *arguments], env=env or self.env, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True)
        self.processes.append(process)
        return process, Lines(process.stdout), Lines(process.stderr)

    def serve(self, *arguments: str) -> tuple[subprocess.Popen, str]:
        process = subprocess.Popen([str(TOOL), "serve", "--interval", "0.3", *arguments],
                                   env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
        self.processes.append(process)
        line = Lines(process.stdout).until(r"serving the metrics")
        return process, re.search(r"http://\S+", line).group(0)

    def get(self, url: str) -> tuple[int, str, str]:
        try:
            with urllib.request.urlopen(url, timeout=LIMIT) as answer:
                return answer.status, answer.headers["Content-Type"], answer.read().decode()
        except urllib.error.HTTPError as error:
            return error.code, error.headers["Content-Type"], error.read().decode()

    def stop(self, process: subprocess.Popen) -> int:
        process.send_signal(signal.SIGTERM)
        return process.wait(LIMIT)


def state_topic(identity: bytes) -> str:
    return f"test/bus/{dotted(identity)}"


class Publish(ServiceCase):
    def test_states_discovery_and_availability_are_kept_by_the_broker(self):
        self.sim("--bus", self.bus_file(*BUS))
        broker = self.broker()
        process, out, _ = self.publish(broker)
        # Each state is printed once (until it changes), in the walk's order.
        waiting = {state_topic(i) for i in (WARM, COLD, PLAIN)}
        while waiting:
            waiting.discard(re.search(r"  sent (\S+): ", out.until(r"  sent ")).group(1))
        kept = broker.retained("test/#", "homeassistant/#")
        self.assertEqual(kept["test/bus/availability"], "online")
        bus = json.loads(kept.pop("test/bus/bus"))
        self.assertEqual((bus["available"], bus["status"], bus["error"]), (True, "ok", None))
        states = {topic: json.loads(payload) for topic, payload in kept.items()
                  if topic.startswith("test/bus/") and topic != "test/bus/availability"}
        self.assertEqual(set(states), {state_topic(i) for i in (WARM, COLD, PLAIN)})
        warm, cold, plain = (states[state_topic(i)] for i in (WARM, COLD, PLAIN))
        self.assertEqual((warm["temperature"], warm["status"], warm["present"]), (21.5, "ok", True))
        self.assertEqual((cold["temperature"], cold["rom"]), (-10.5, COLD.hex().upper()))
        self.assertEqual(plain["present"], True)
        self.assertNotIn("temperature", plain)
        # A discovery config for each sensor, and none for the plain device.
        configs = {topic: json.loads(payload) for topic, payload in kept.items()
                   if topic.startswith("homeassistant/")}
        self.assertEqual(set(configs), {f"homeassistant/sensor/{unique_id(i)}/config"
                                        for i in (WARM, COLD)})
        config = configs[f"homeassistant/sensor/{unique_id(WARM)}/config"]
        self.assertEqual(config["state_topic"], state_topic(WARM))
        self.assertEqual(config["unique_id"], unique_id(WARM))
        self.assertEqual((config["device_class"], config["unit_of_measurement"]),
                         ("temperature", "\u00b0C"))
        self.assertEqual(config["value_template"], "{{ value_json.temperature }}")
        self.assertEqual([a["topic"] for a in config["availability"]],
                         ["test/bus/availability", "test/bus/bus", state_topic(WARM)])
        # A reading not renewed for an interval and a round (0.3 s, the port's wait of 2 s and
        # 10 s for the round) has expired.
        self.assertEqual(config["expire_after"], 13)
        # Ended as a service is: it says so itself.
        self.assertEqual(self.stop(process), 0)
        self.assertEqual(broker.retained("test/bus/availability")["test/bus/availability"],
                         "offline")

    def test_arrivals_departures_and_changed_readings(self):
        simulator = self.sim("--bus", self.bus_file(*BUS))
        broker = self.broker()
        live = self.subscriber(broker, "test/#")
        _, out, _ = self.publish(broker, "--json")
        out.until(f"{dotted(PLAIN)}")
        simulator.command("remove 01:42", r"^removed$")
        event = json.loads(live.until("test/bus/events", lambda p: '"departed"' in p))
        self.assertEqual(event["id"], dotted(PLAIN))
        live.until(state_topic(PLAIN), lambda p: json.loads(p)["present"] is False)
        simulator.command("add 28:99:temperature=30:resolution=9", r"^added ")
        added = rom(0x28, 0x99)
        event = json.loads(live.until("test/bus/events", lambda p: '"arrived"' in p and
                                      dotted(added) in p))
        live.until(state_topic(added), lambda p: json.loads(p)["temperature"] == 30)
        self.assertIn(f"homeassistant/sensor/{unique_id(added)}/config",
                      broker.retained("homeassistant/#"))
        simulator.command("set 28:1A2B temperature=25.5")
        live.until(state_topic(WARM), lambda p: json.loads(p)["temperature"] == 25.5)
        # The tool's lines say what the broker took, as JSON with --json.
        line = json.loads(out.until(r'"temperature": 25.5'))
        self.assertEqual((line["event"], line["topic"]), ("sent", state_topic(WARM)))

    def test_a_failed_round_makes_the_bus_unavailable_and_says_why(self):
        simulator = self.sim("--bus", self.bus_file(*BUS))
        broker = self.broker()
        live = self.subscriber(broker, "test/#")
        self.publish(broker)
        available = live.until("test/bus/bus", lambda p: json.loads(p)["available"])
        self.assertEqual(json.loads(available)["status"], "ok")
        cases = [("silent", "failed", "unavailable",
                  "the search on COM1 failed (ZNFirst: communication failure with the adapter, -12)"),
                 ("short", "shorted", "shorted", "the bus on COM1 is shorted (ZNTouchReset: bus "
                                                 "shorted, 3)")]
        for fault, status, sensor_status, why in cases:
            with self.subTest(fault=fault):
                simulator.command(f"{fault} on")
                bus = json.loads(live.until("test/bus/bus", lambda p: not json.loads(p)["available"]))
                self.assertEqual((bus["status"], bus["error"]), (status, why))
                # Each state says why, and holds no reading.
                for identity in (WARM, PLAIN):
                    state = json.loads(live.until(state_topic(identity), lambda p: "error" in p))
                    self.assertEqual((state["error"], state["present"]), (why, True))
                    if identity == WARM:
                        self.assertEqual((state["temperature"], state["status"]),
                                         (None, sensor_status))
                simulator.command(f"{fault} off")
                live.until("test/bus/bus", lambda p: json.loads(p)["available"])
                state = json.loads(live.until(state_topic(WARM), lambda p: "error" not in p))
                self.assertEqual((state["temperature"], state["status"]), (21.5, "ok"))

    def test_a_topic_of_any_characters_round_trips(self):
        # The discovery config names the state topic as the broker carries it: UTF-8 as it is,
        # not each byte as a \\u00XX of its own.
        self.sim("--bus", self.bus_file(*BUS))
        broker = self.broker()
        prefix = "test/w\u00e4rme/\u53a8\u623f_\"quoted\"_\\_\U0001f321"
        live = self.subscriber(broker, "test/#", "homeassistant/#")
        process = subprocess.Popen(
            [str(TOOL), "publish", "--mqtt", f"127.0.0.1:{broker.port}", "--topic", prefix,
             "--interval", "0.3", "--json"], env=self.env, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, encoding="utf-8")
        self.processes.append(process)
        config = json.loads(live.until(f"homeassistant/sensor/{unique_id(WARM)}/config"))
        self.assertEqual(config["state_topic"], f"{prefix}/{dotted(WARM)}")
        self.assertEqual(config["availability"][0]["topic"], f"{prefix}/availability")
        state = json.loads(live.until(config["state_topic"]))
        self.assertEqual(state["id"], dotted(WARM))
        line = json.loads(Lines(process.stdout).until(r'"event": "sent"'))
        self.assertTrue(line["topic"].startswith(prefix + "/"), line)

    def test_what_home_assistant_is_given(self):
        self.sim("--bus", self.bus_file("28:1A2B:temperature=21.5:resolution=9",
                                        "22:77:temperature=-10.5:resolution=11:bus"))
        broker = self.broker()
        live = self.subscriber(broker, "test/#", "ha/#")
        self.publish(broker, "--discovery-prefix", "ha", "--client-id", "vestral-kitchen")
        config = json.loads(live.until(f"ha/sensor/{unique_id(WARM)}/config"))
        self.assertEqual(config["device"]["manufacturer"], "VESTRAL")
        self.assertEqual(config["json_attributes_topic"], state_topic(WARM))
        self.assertIn("value_json.get('resolution')", config["json_attributes_template"])
        for identity, resolution, power in ((WARM, 9, "supply"), (COLD, 11, "bus")):
            state = json.loads(live.until(state_topic(identity)))
            self.assertEqual((state["status"], state["resolution"], state["power"]),
                             ("ok", resolution, power))
        self.assertIn(" as vestral-kitchen ", (broker.folder / "broker.log").read_text())

    def test_a_line_for_what_changed_and_every_one_with_verbose(self):
        simulator = self.sim("--bus", self.bus_file("28:1A2B:temperature=21.5:resolution=9"))
        broker = self.broker()
        for verbose in (False, True):
            with self.subTest(verbose=verbose):
                topic = f"test/{verbose}/{dotted(WARM)}"
                live = self.subscriber(broker, topic)
                process, out, _ = self.publish(broker, "--topic", f"test/{verbose}",
                                               *(["--verbose"] if verbose else []))
                # Three rounds with the same reading, then one with another.
                for _ in range(3):
                    live.until(topic, lambda p: json.loads(p)["temperature"] == 21.5)
                simulator.command("set 28:1A2B temperature=23")
                out.until(rf"sent {re.escape(topic)}: 23\.0 ")
                self.assertEqual(self.stop(process), 0)
                same = [line for line in out.seen if f"sent {topic}: 21.5 " in line]
                if verbose:
                    self.assertGreaterEqual(len(same), 3, same)
                else:
                    self.assertEqual(len(same), 1, same)
                simulator.command("set 28:1A2B temperature=21.5")

    def test_a_restart_announces_only_what_changed_meanwhile(self):
        simulator = self.sim("--bus", self.bus_file(*BUS))
        broker = self.broker()
        process, out, _ = self.publish(broker)
        out.until(rf"sent {state_topic(PLAIN)}: ")
        self.assertEqual(self.stop(process), 0)
        # While nothing publishes, one device goes and another comes.
        simulator.command("remove 01:42", r"^removed$")
        simulator.command("add 28:99:temperature=30:resolution=9", r"^added ")
        added = rom(0x28, 0x99)
        # What the broker keeps there is anyone's: none of this is a device.
        for i, junk in enumerate(('{"present": "yes", "rom": "28991A0000000000"}', '[1, 2]',
                                  '{"present": true, "rom": 5}', 'not json',
                                  '{"present": true, "rom": "zz"}', '{"present": true}')):
            subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-r",
                            "-t", f"test/bus/junk{i}", "-m", junk], check=True, timeout=LIMIT)
        live = self.subscriber(broker, "test/#")
        self.publish(broker)
        live.until(state_topic(added))
        events = [json.loads(line.split(" ", 2)[2]) for line in live.lines.seen
                  if line.split(" ", 2)[1] == "test/bus/events"]
        self.assertEqual(sorted((e["event"], e["id"]) for e in events),
                         [("arrived", dotted(added)), ("departed", dotted(PLAIN))])
        departed = json.loads(broker.retained(state_topic(PLAIN))[state_topic(PLAIN)])
        self.assertEqual(departed["present"], False)

    def test_rounds_back_to_back_are_published(self):
        self.sim("--bus", self.bus_file(*BUS))
        broker = self.broker()
        process = subprocess.Popen(
            [str(TOOL), "publish", "--mqtt", f"127.0.0.1:{broker.port}", "--topic", "test/bus",
             "--interval", "0"], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True)
        self.processes.append(process)
        Lines(process.stdout).until(rf"sent {state_topic(WARM)}: 21\.5 ")
        self.assertEqual(self.stop(process), 0)

    def test_arguments_are_checked_before_anything_starts(self):
        cases = [
            ((), "needs --mqtt"),
            (("--mqtt", "host:0"), "port from 1 to 65535"),
            (("--mqtt", "[::1"), "IPv6"),
            (("--mqtt", "host", "--topic", "a/#"), "--topic"),
            (("--mqtt", "host", "--topic", "a/"), "--topic"),
            (("--mqtt", "host", "--discovery-prefix", "ha/+"), "--discovery-prefix"),
            (("--mqtt", "host", "--client-id", ""), "--client-id"),
            (("--mqtt", "host", "--cafile", str(self.folder / "none.pem")), "--cafile"),
            (("--mqtt", "host", "--credentials", str(self.folder / "none")), "--credentials"),
            (("--mqtt", "host", "--metrics", "9000"), "not an option of publish"),
        ]
        for arguments, words in cases:
            with self.subTest(arguments=arguments):
                run = self.tool("publish", *arguments)
                self.assertEqual(run.code, 2, run)
                self.assertIn(words, run.err)


def bus_data(simulator) -> bytes:
    """The bytes that the emulated adapter has taken in data mode so far (the bus's bytes, with
    an 0xE3 twice), from its console's trace."""
    start = len(simulator.lines.seen)
    simulator.process.stdin.write("trace\nstatus\n")
    simulator.process.stdin.flush()
    simulator.lines.until(r" mode, \d+ baud, level ")
    found = re.findall(r"rx 0x([0-9A-F]{2}) data$", "\n".join(simulator.lines.seen[start:]), re.M)
    return bytes(int(byte, 16) for byte in found)


def mosquitto_pub(broker: Mosquitto, topic: str, payload: str, *flags: str) -> None:
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1",
                    "-t", topic, "-m", payload, *flags], check=True, timeout=LIMIT)


class Switches(ServiceCase):
    TWO, EIGHT, COUNTER, GOING = rom(0x3A, 0x5), rom(0x29, 0x6), rom(0x1D, 0x7), rom(0x3A, 0x9)

    def test_switches_are_commanded_and_counters_published(self):
        # Identities that the bus's other bytes cannot be taken for in the trace.
        for identity in (self.TWO, self.GOING):
            self.assertFalse({0x5A, 0xE3, 0x55} & set(identity), identity.hex())
        simulator = self.sim("--device", "3A:5", "--device", "29:6:held=08", "--device",
                             "1D:7:counts=3,4", "--device", "3A:9")
        broker = self.broker()
        live = self.subscriber(broker, "test/#")
        # A command that the broker kept from before: stale, never carried out.
        command = f"{state_topic(self.TWO)}/1/set"
        mosquitto_pub(broker, command, "ON", "-r")
        _, out, err = self.publish(broker)
        err.until(rf"refused the command on {re.escape(command)}: the broker kept it")
        # Each state is printed once (until it changes), in the walk's order.
        waiting = {state_topic(i) for i in (self.TWO, self.EIGHT, self.COUNTER)}
        while waiting:
            waiting.discard(re.search(r"  sent (\S+): ", out.until(r"  sent ")).group(1))
        kept = broker.retained("test/#", "homeassistant/#")
        two = json.loads(kept[state_topic(self.TWO)])
        self.assertEqual((two["status"], [c["on"] for c in two["channels"]]), ("ok", [False, False]))
        self.assertEqual(json.loads(kept[state_topic(self.EIGHT)])["channels"][3]["pin"], 0)
        self.assertEqual(json.loads(kept[state_topic(self.COUNTER)])["counters"], {"a": 3, "b": 4})
        switch = json.loads(kept[f"homeassistant/switch/{unique_id(self.TWO)}_1/config"])
        self.assertEqual((switch["command_topic"], switch["payload_on"], switch["payload_off"]),
                         (command, "ON", "OFF"))
        self.assertEqual((switch["state_topic"], switch["unique_id"]),
                         (state_topic(self.TWO), unique_id(self.TWO) + "_1"))
        self.assertEqual(switch["value_template"],
                         "{{ 'ON' if value_json.channels[1].on else 'OFF' }}")
        # Unavailable, not off, when the switch was not read.
        self.assertEqual(switch["availability"][2]["value_template"],
                         "{{ 'online' if value_json.present and value_json.status == 'ok' "
                         "else 'offline' }}")
        self.assertEqual(len([t for t in kept if t.startswith("homeassistant/switch/"
                                                              + unique_id(self.EIGHT))]), 8)
        counter = json.loads(kept[f"homeassistant/sensor/{unique_id(self.COUNTER)}_b/config"])
        self.assertEqual((counter["state_class"], counter["value_template"]),
                         ("total_increasing", "{{ value_json.counters.b }}"))

        # A command switches the channel; the state follows from what the switch read back.
        mosquitto_pub(broker, f"{state_topic(self.TWO)}/0/set", "ON")
        live.until(state_topic(self.TWO), lambda p: json.loads(p)["channels"][0]["on"])
        simulator.command(f"state {dotted(self.TWO)}", r"^latches 10, pins 10, on 0$")
        err.until(rf"switched channel 0 of {dotted(self.TWO)} on")
        simulator.command(f"pulse {dotted(self.COUNTER)} A 5", r"^A \(page 14\) 8, ")
        live.until(state_topic(self.COUNTER), lambda p: json.loads(p)["counters"]["a"] == 8)

        # Refused without a word to the bus: what is not ON or OFF, what the broker kept, and a
        # switch that has gone.
        simulator.command(f"remove {dotted(self.GOING)}", r"^removed$")
        live.until(state_topic(self.GOING), lambda p: json.loads(p)["present"] is False)
        before = bus_data(simulator)
        mosquitto_pub(broker, command, "on")
        mosquitto_pub(broker, command, "TOGGLE\n")
        mosquitto_pub(broker, f"{state_topic(self.GOING)}/0/set", "OFF")
        for why in (r'the payload "on" is neither ON nor OFF',
                    r'the payload "TOGGLE\?" is neither ON nor OFF',
                    rf"{re.escape(dotted(self.GOING))} was not on the bus in the last round"):
            err.until(rf"refused the command on \S+: {why}")
        after = bus_data(simulator)
        select = lambda identity, *more: bytes([0x55, *identity, *more])  # noqa: E731
        self.assertEqual(after.count(select(self.TWO, 0x5A)), before.count(select(self.TWO, 0x5A)))
        self.assertEqual(after.count(select(self.GOING)), before.count(select(self.GOING)))
        self.assertEqual(before.count(select(self.TWO, 0x5A)), 1)
        simulator.command(f"state {dotted(self.TWO)}", r"^latches 10, pins 10, on 0$")


class Broker(ServiceCase):
    def test_a_broker_killed_and_restarted_gets_the_later_readings(self):
        simulator = self.sim("--bus", self.bus_file(*BUS))
        broker = self.broker()
        _, out, err = self.publish(broker)
        out.until(rf"sent {state_topic(WARM)}: 21.5 ")
        broker.kill()
        err.until(r"was lost|cannot connect")
        simulator.command("set 28:1A2B temperature=30")
        broker.start()
        err.until(r"connected to the broker")
        out.until(rf"sent {state_topic(WARM)}: 30\.0 ")
        # The restarted broker had nothing: all it holds now came after the restart.
        kept = broker.retained("test/#", "homeassistant/#")
        self.assertEqual(kept["test/bus/availability"], "online")
        self.assertEqual(json.loads(kept[state_topic(WARM)])["temperature"], 30)
        self.assertIn(f"homeassistant/sensor/{unique_id(COLD)}/config", kept)

    def test_nothing_is_reported_sent_that_the_broker_has_not_taken(self):
        simulator = self.sim("--bus", self.bus_file(*BUS))
        broker = self.broker()
        _, out, _ = self.publish(broker)
        out.until(rf"sent {state_topic(WARM)}: 21\.5 ")
        broker.process.send_signal(signal.SIGSTOP)
        try:
            # A reading taken after the broker stopped: rounds go on (0.3 s apart) while the
            # broker takes nothing, and none of them may be reported as sent.
            simulator.command("set 28:1A2B temperature=40")
            time.sleep(2)
            early = [line for line in out.seen + list(out.queue.queue)
                     if line and ": 40.0 " in line]
            self.assertEqual(early, [])
        finally:
            broker.process.send_signal(signal.SIGCONT)
        out.until(rf"sent {state_topic(WARM)}: 40\.0 ")

    def test_a_broker_that_never_answers_holds_up_nothing(self):
        self.sim("--bus", self.bus_file(*BUS))
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen()
            process = subprocess.Popen(
                [str(TOOL), "publish", "--mqtt", f"127.0.0.1:{silent.getsockname()[1]}",
                 "--topic", "test/bus", "--interval", "0.3"], env=self.env,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.processes.append(process)
            err = Lines(process.stderr)
            err.until(r"did not answer the connection within 10 s; trying again", timeout=40)
            # It is given up, not waited for: SIGTERM ends the run at once, with nothing sent.
            self.assertEqual(self.stop(process), 0)
            self.assertEqual(process.stdout.read(), "")

    def test_the_broker_says_offline_for_a_publisher_that_died(self):
        self.sim("--bus", self.bus_file(*BUS))
        broker = self.broker()
        live = self.subscriber(broker, "test/bus/availability")
        process, out, _ = self.publish(broker)
        live.until("test/bus/availability", lambda p: p == "online")
        out.until(r"sent ")
        process.kill()
        live.until("test/bus/availability", lambda p: p == "offline")


class Stalls(ServiceCase):
    """What could hold the services up for good: a broker that stops answering, a resolver that
    never answers, clients that keep serve's connections and send next to nothing."""

    def test_a_frozen_broker_is_given_up_in_words(self):
        self.sim("--bus", self.bus_file(*BUS))
        broker = self.broker()
        _, out, err = self.publish(broker)
        out.until(rf"sent {state_topic(WARM)}: ")
        broker.process.send_signal(signal.SIGSTOP)
        try:
            # Keep-alive 30 s: the loss is seen within twice that.
            line = err.until(r"was lost", timeout=90)
        finally:
            broker.process.send_signal(signal.SIGCONT)
        self.assertIn("(the broker did not answer within the keep-alive time of 30 s)", line)

    def test_a_resolver_that_never_answers_holds_up_nothing(self):
        # publish in a network namespace of its own whose one name server (127.0.0.1:53) takes
        # the questions and answers none, with a resolver that waits 30 s for each.
        if os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("ip") is None:
            self.skipTest("a network namespace needs root, unshare and ip")
        self.sim("--bus", self.bus_file(*BUS))
        resolv = self.folder / "resolv.conf"
        resolv.write_text("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n")
        silent = ("import os, socket, sys\n"
                  "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                  "s.bind(('127.0.0.1', 53)); s.set_inheritable(True)\n"
                  "os.execv(sys.argv[1], sys.argv[1:])\n")
        process = subprocess.Popen(
            ["unshare", "--mount", "--net", "sh", "-c",
             f"ip link set lo up && mount --bind {resolv} /etc/resolv.conf && "
             'exec python3 -c "$0" "$@"', silent, str(TOOL), "publish", "--mqtt", "broker.test",
             "--topic", "test/bus", "--interval", "0.3"],
            env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.processes.append(process)
        err = Lines(process.stderr)
        err.until(r"the broker's name broker\.test did not resolve within 10 s .*trying again",
                  timeout=40)
        # Asked again while the first question is still unanswered: SIGTERM ends it at once.
        time.sleep(1.5)
        started = time.monotonic()
        self.assertEqual(self.stop(process), 0)
        self.assertLess(time.monotonic() - started, 10)

    def test_slow_clients_do_not_stop_a_scrape(self):
        # 32 clients from one address, each sending a byte of its request every 3 s and
        # connecting again whenever it is closed; the scraper comes from another address.
        self.sim("--bus", self.bus_file(*BUS))
        _, url = self.serve("--metrics", "127.0.0.1:0")
        port = int(re.search(r":(\d+)/", url).group(1))
        done = threading.Event()

        def slow_client() -> None:
            while not done.is_set():
                try:
                    with socket.socket() as client:
                        client.bind(("127.0.0.2", 0))
                        client.connect(("127.0.0.1", port))
                        for byte in b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n":
                            client.sendall(bytes([byte]))
                            if done.wait(3):
                                return
                except OSError:
                    done.wait(0.1)

        clients = [threading.Thread(target=slow_client, daemon=True) for _ in range(32)]
        for client in clients:
            client.start()
        try:
            end = time.monotonic() + 10
            while time.monotonic() < end:
                status, _, page = self.get(url)
                self.assertEqual(status, 200)
                self.assertIn("vestral_up", page)
                time.sleep(0.5)
        finally:
            done.set()
            for client in clients:
                client.join(10)



def make_certificates(folder: pathlib.Path, name: str,
                      valid_in: int | None = None) -> tuple[str, str, str]:
    """A CA of its own and a certificate for 127.0.0.1 signed by it: (ca, cert, key). The
    certificate is valid from now, or `valid_in` seconds from its signing when that is given."""
    ca, ca_key = folder / f"{name}-ca.pem", folder / f"{name}-ca.key"
    cert, key, request = folder / f"{name}.pem", folder / f"{name}.key", folder / f"{name}.csr"
    quiet = dict(check=True, capture_output=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", f"/CN={name} test CA", "-keyout", str(ca_key), "-out", str(ca)], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                    "-keyout", str(key), "-out", str(request)], **quiet)
    extensions = folder / f"{name}.ext"
    extensions.write_text("subjectAltName=IP:127.0.0.1\n")
    if valid_in is None:
        subprocess.run(["openssl", "x509", "-req", "-in", str(request), "-CA", str(ca), "-CAkey",
                        str(ca_key), "-CAcreateserial", "-days", "2", "-extfile", str(extensions),
                        "-out", str(cert)], **quiet)
        return str(ca), str(cert), str(key)
    # openssl x509 starts a certificate now; openssl ca takes a start date.
    database = folder / f"{name}-ca"
    database.mkdir()
    (database / "index.txt").write_text("")
    (database / "serial").write_text("01\n")
    config = folder / f"{name}-ca.cnf"
    config.write_text(f"[ca]\ndefault_ca = test\n[test]\ndatabase = {database}/index.txt\n"
                      f"new_certs_dir = {database}\nserial = {database}/serial\n"
                      "default_md = sha256\npolicy = any\n[any]\ncommonName = supplied\n")
    stamp = lambda when: time.strftime("%Y%m%d%H%M%SZ", time.gmtime(when))  # noqa: E731
    valid_from = int(time.time()) + valid_in
    subprocess.run(["openssl", "ca", "-batch", "-notext", "-config", str(config), "-cert", str(ca),
                    "-keyfile", str(ca_key), "-in", str(request), "-out", str(cert),
                    "-startdate", stamp(valid_from), "-enddate", stamp(valid_from + 86400),
                    "-extfile", str(extensions)], **quiet)
    return str(ca), str(cert), str(key)


class Credentials(ServiceCase):
    USERS = {"vestral": "right horse battery"}

    def test_username_and_password_from_a_file_or_the_environment(self):
        self.sim("--bus", self.bus_file(*BUS))
        broker = self.broker(users=self.USERS)
        file = self.folder / "credentials"
        file.write_text("vestral\nright horse battery\n")
        process, out, _ = self.publish(broker, "--credentials", str(file))
        out.until(rf"sent {state_topic(WARM)}: ")
        self.assertEqual(self.stop(process), 0)
        env = dict(self.env, VESTRAL_MQTT_USERNAME="vestral",
                   VESTRAL_MQTT_PASSWORD="right horse battery")
        _, out, _ = self.publish(broker, "--topic", "test/other", env=env)
        out.until(rf"sent test/other/{dotted(WARM)}: ")

    def test_an_empty_credentials_file_is_no_username(self):
        # What the service's unit hands over when the machine has no credentials for it.
        self.sim("--bus", self.bus_file(*BUS))
        broker = self.broker()
        file = self.folder / "credentials"
        file.write_text("")
        _, out, _ = self.publish(broker, "--credentials", str(file))
        out.until(rf"sent {state_topic(WARM)}: ")
        file.write_text("\nright horse battery\n")
        run = self.tool("publish", "--mqtt", "127.0.0.1", "--credentials", str(file))
        self.assertEqual(run.code, 2, run)
        self.assertIn("holds no username", run.err)

    def test_a_refused_password_ends_it_with_its_exit_code(self):
        self.sim("--bus", self.bus_file(*BUS))
        broker = self.broker(users=self.USERS)
        wrong = dict(self.env, VESTRAL_MQTT_USERNAME="vestral", VESTRAL_MQTT_PASSWORD="wrong")
        for env, words in ((wrong, "check the username and password"),
                           (self.env, "it wants a username and password")):
            with self.subTest(words=words):
                process, _, err = self.publish(broker, env=env)
                self.assertEqual(process.wait(LIMIT), 10)
                line = err.until(r"^vestral: ")
                self.assertIn(f"the broker at 127.0.0.1:{broker.port} refused the connection",
                              line)
                self.assertIn(words, line)
                self.assertNotIn("wrong", " ".join(err.seen))

    def test_tls_with_the_brokers_ca_and_not_with_another(self):
        self.sim("--bus", self.bus_file(*BUS))
        ca, cert, key = make_certificates(self.folder, "broker")
        other, _, _ = make_certificates(self.folder, "other")
        broker = self.broker(tls=(ca, cert, key))
        _, out, _ = self.publish(broker, "--cafile", ca)
        out.until(rf"sent {state_topic(WARM)}: ")
        process, _, err = self.publish(broker, "--cafile", other)
        self.assertEqual(process.wait(LIMIT), 10)
        self.assertIn("TLS", err.until(r"^vestral: "))

    def test_a_certificate_not_valid_yet_is_waited_for(self):
        # A board without a clock battery, before its time sync: the clock is behind the
        # broker's certificate, which becomes valid a few seconds later.
        self.sim("--bus", self.bus_file(*BUS))
        ca, cert, key = make_certificates(self.folder, "broker", valid_in=8)
        start = ssl.cert_time_to_seconds(subprocess.run(
            ["openssl", "x509", "-noout", "-startdate", "-in", cert], check=True,
            capture_output=True, text=True).stdout.strip().split("=", 1)[1])
        broker = self.broker(tls=(ca, cert, key))
        process, out, err = self.publish(broker, "--cafile", ca)
        line = err.until(r"not valid until")
        self.assertIn(time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(start)), line)
        self.assertIn("the clock here says", line)
        self.assertRegex(line, r"trying again in \d+ s$")
        # Tried again after 1, 2, 4, 8 s: connected within 15 s of the first try.
        out.until(rf"sent {state_topic(WARM)}: ", timeout=60)
        self.assertGreaterEqual(time.time(), start)
        self.assertIsNone(process.poll())


def samples(page: str) -> dict[tuple[str, tuple[tuple[str, str], ...]], float]:
    """The samples of a page in Prometheus' text format, by name and labels."""
    found = {}
    for line in page.splitlines():
        if not line or line.startswith("#"):
            continue
        match = re.fullmatch(r'([a-z_]+)\{(.*)\} (\S+)', line)
        assert match, f"not a sample line: {line!r}"
        labels = tuple(re.findall(r'([a-z_]+)="((?:[^"\\]|\\.)*)"', match.group(2)))
        found[(match.group(1), labels)] = float(match.group(3))
    return found


def value(page: dict, name: str, **labels: str) -> float | None:
    """The one sample of `name` whose labels include `labels`."""
    hits = [v for (n, ls), v in page.items()
            if n == name and all((key, want) in ls for key, want in labels.items())]
    assert len(hits) <= 1, (name, labels, hits)
    return hits[0] if hits else None


class Metrics(ServiceCase):
    def until(self, url: str, test, timeout: float = 30) -> dict:
        """The metrics, read again until `test` holds for them."""
        end = time.monotonic() + timeout
        while True:
            status, _, page = self.get(url)
            self.assertEqual(status, 200)
            found = samples(page)
            if test(found):
                return found
            if time.monotonic() > end:
                raise AssertionError(f"not as wanted within {timeout} s:\n{page}")
            time.sleep(0.1)

    def test_temperatures_devices_and_error_counts(self):
        simulator = self.sim("--bus", self.bus_file(*BUS))
        _, url = self.serve("--metrics", "127.0.0.1:0")
        page = self.until(url, lambda p: value(p, "vestral_up") == 1)
        self.assertEqual(value(page, "vestral_devices", port="COM1"), 3)
        self.assertEqual(value(page, "vestral_temperature_celsius", id=dotted(WARM)), 21.5)
        self.assertEqual(value(page, "vestral_temperature_celsius", id=dotted(COLD)), -10.5)
        self.assertIsNone(value(page, "vestral_temperature_celsius", id=dotted(PLAIN)))
        self.assertEqual(value(page, "vestral_device_present", id=dotted(PLAIN), family="01"), 1)
        self.assertEqual(value(page, "vestral_temperature_valid", id=dotted(WARM)), 1)
        # The status is a metric of its own, a series for each status, so that a change of
        # status changes values, not series; the valid flag carries no status.
        statuses = {dict(labels)["status"]: v for (name, labels), v in page.items()
                    if name == "vestral_temperature_status" and ("id", dotted(WARM)) in labels}
        self.assertEqual(statuses, {"ok": 1, "crc_error": 0, "not_converted": 0, "absent": 0,
                                    "bus_error": 0, "verify_failed": 0, "not_supported": 0,
                                    "shorted": 0})
        self.assertFalse([labels for (name, labels) in page
                          if name == "vestral_temperature_valid" and "status" in dict(labels)])
        self.assertEqual(value(page, "vestral_bus_errors_total"), 0)
        status, kind, _ = self.get(url)
        self.assertEqual((status, kind), (200, "text/plain; version=0.0.4; charset=utf-8"))
        self.assertEqual(self.get(url.replace("/metrics", "/other"))[0], 404)
        # A departure and a new reading show in a later round.
        simulator.command("remove 01:42", r"^removed$")
        simulator.command("set 28:1A2B temperature=25.5")
        page = self.until(url, lambda p: value(p, "vestral_devices") == 2 and
                          value(p, "vestral_temperature_celsius", id=dotted(WARM)) == 25.5)
        self.assertIsNone(value(page, "vestral_device_present", id=dotted(PLAIN)))
        # A lost answer: a communication failure, counted, and the rounds go on.
        rounds = value(page, "vestral_rounds_total")
        simulator.command("lose 1")
        page = self.until(url, lambda p: value(p, "vestral_resyncs_total") >= 1 and
                          value(p, "vestral_up") == 1)
        self.assertGreaterEqual(value(page, "vestral_bus_errors_total"), 1)
        self.assertGreater(value(page, "vestral_rounds_total"), rounds)

    def test_switch_channels_and_counts(self):
        two, counter = rom(0x3A, 0x5), rom(0x1D, 0x7)
        simulator = self.sim("--device", "3A:5:latches=FE:held=02", "--device", "1D:7:counts=3,4")
        _, url = self.serve("--metrics", "127.0.0.1:0")
        page = self.until(url, lambda p: value(p, "vestral_up") == 1)
        for channel, on, pin in [("0", 1, 0), ("1", 0, 0)]:
            self.assertEqual(value(page, "vestral_switch_on", id=dotted(two), channel=channel), on)
            self.assertEqual(value(page, "vestral_switch_pin", id=dotted(two), channel=channel), pin)
        self.assertEqual(value(page, "vestral_counter_total", id=dotted(counter), input="b"), 4)
        self.assertEqual(value(page, "vestral_switch_valid", id=dotted(two), status="ok"), 1)
        # A counter whose answers keep failing their CRC16: no count, and not a valid one.
        simulator.command(f"set {dotted(counter)} badcrc")
        page = self.until(url, lambda p: value(p, "vestral_counter_valid", id=dotted(counter),
                                               status="crc_error") == 0)
        self.assertIsNone(value(page, "vestral_counter_total", id=dotted(counter), input="a"))
        simulator.command(f"set {dotted(counter)} badcrc=0")
        simulator.command(f"pulse {dotted(counter)} A 2", r"^A \(page 14\) 5, ")
        self.until(url, lambda p: value(p, "vestral_counter_total", id=dotted(counter), input="a") == 5)

    def test_a_shorted_bus_is_a_metric_of_its_own(self):
        simulator = self.sim("--bus", self.bus_file(*BUS))
        process, url = self.serve("--metrics", "127.0.0.1:0")
        page = self.until(url, lambda p: value(p, "vestral_up") == 1)
        self.assertEqual(value(page, "vestral_bus_shorted", port="COM1"), 0)
        simulator.command("short on")
        page = self.until(url, lambda p: value(p, "vestral_bus_shorted") == 1)
        self.assertEqual((value(page, "vestral_up"), value(page, "vestral_devices")), (0, None))
        failed = value(page, "vestral_rounds_failed_total")
        self.until(url, lambda p: value(p, "vestral_rounds_failed_total") >= failed + 3)
        simulator.command("short off")
        self.until(url, lambda p: value(p, "vestral_bus_shorted") == 0 and value(p, "vestral_up") == 1)
        # One line when the short came and one when it went, not one a round.
        self.assertEqual(self.stop(process), 0)
        lines = process.stderr.read().splitlines()
        self.assertEqual(len([line for line in lines if "shorted" in line]), 1, lines)
        self.assertEqual(len([line for line in lines if "succeed again" in line]), 1, lines)

    def test_loopback_by_default_and_addresses_it_cannot_take(self):
        self.sim("--bus", self.bus_file(*BUS))
        _, url = self.serve("--metrics", "0")
        self.assertRegex(url, r"^http://127\.0\.0\.1:\d+/metrics$")
        taken = int(re.search(r":(\d+)/", url).group(1))
        run = self.tool("serve", "--metrics", f"127.0.0.1:{taken}")
        self.assertEqual(run.code, 11, run)
        self.assertIn(f"cannot listen on 127.0.0.1:{taken}: Address already in use", run.err)
        # An address not (yet) the machine's is tried again, not given up; SIGTERM ends the wait.
        process = subprocess.Popen([str(TOOL), "serve", "--metrics", "192.0.2.1:0"], env=self.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.processes.append(process)
        err = Lines(process.stderr)
        err.until(r"cannot listen on 192\.0\.2\.1:0: .*not this machine's.*trying again in 1 s")
        err.until(r"trying again in 2 s")
        self.assertEqual(process.poll(), None)
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(LIMIT), 0)
        for metrics, words in ((None, "needs --metrics"), ("127.0.0.1:x", "port from 0"),
                               ("example.org:80", "IP address"), ("[::1", "IPv6")):
            with self.subTest(metrics=metrics):
                run = self.tool("serve", *(("--metrics", metrics) if metrics else ()))
                self.assertEqual(run.code, 2, run)
                self.assertIn(words, run.err)


if __name__ == "__main__":
    groups = sys.argv[1:] or ["Publish", "Switches", "Broker", "Credentials", "Metrics",
                              "Stalls"]
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromName(g, sys.modules[__name__])
                               for g in groups)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)

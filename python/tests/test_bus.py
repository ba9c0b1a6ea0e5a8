"""The bus operations of a Session, against the emulated adapter."""
from __future__ import annotations

import json
import subprocess

import pytest

import vestral
from conftest import LIMIT, identity, session_on

BUS = ["28:1A2B", "10:C0FFEE:alarm", "01:42", "2D:77"]


def test_search_finds_what_the_tool_finds_in_its_order_and_words(tool, tmp_path):
    bus = tmp_path / "bus.txt"
    bus.write_text("\n".join(BUS) + "\n")
    for alarm in (False, True):
        command = [tool, "search", "--sim-bus", str(bus), "--json"] + (["--alarm"] if alarm else [])
        done = subprocess.run(command, capture_output=True, text=True, timeout=LIMIT)
        assert done.returncode == 0, done.stderr
        expected = [(d["id"], d["rom"]) for d in json.loads(done.stdout)["devices"]]
        with session_on(BUS) as (_, session):
            found = list(session.search(alarm=alarm))
        assert [(str(d), d.bytes.hex().upper()) for d in found] == expected
        assert len(expected) == (1 if alarm else 4)


def test_device_ids_tell_family_bytes_and_kind():
    with session_on(["28:1A2B", "22:1", "10:2", "2D:3", "23:4", "01:5"]) as (_, session):
        found = {d.family: d for d in session.search()}
    assert found[0x28].bytes == identity(0x28, 0x1A2B)
    assert str(found[0x28]) == "28.000000001A2B.91"
    assert {family: d.kind for family, d in found.items()} == {
        0x28: "temperature sensor", 0x22: "temperature sensor", 0x10: "temperature sensor",
        0x2D: "memory", 0x23: "memory", 0x01: "unknown"}
    device = found[0x28]
    assert vestral.DeviceId(str(device)) == device == vestral.DeviceId(device.bytes.hex())
    assert len({device, vestral.DeviceId(device.bytes)}) == 1


@pytest.mark.parametrize("bus, presence", [
    (["28:1A2B"], vestral.Presence.PRESENT),
    (["28:1A2B", "10:C0FFEE:alarm"], vestral.Presence.ALARM),
    ([], vestral.Presence.NONE),
])
def test_reset_says_what_answered_and_an_empty_bus_is_no_error(bus, presence):
    with session_on(bus) as (_, session):
        assert session.reset() is presence
        assert bool(presence) == bool(bus)
        if not bus:
            assert list(session.search()) == []
            assert list(session.search(alarm=True)) == []


def test_touches_and_blocks_read_the_identity_of_the_one_device():
    expected = identity(0x28, 0x1A2B)
    with session_on(["28:1A2B"]) as (_, session):
        assert session.reset()
        assert session.touch_byte(0x33) == 0x33
        assert bytes(session.touch_byte() for _ in range(8)) == expected
        # The bit-by-bit search: the first bit of the identity (0 in family 0x28), then its
        # complement.
        assert session.reset()
        assert session.touch_byte(0xF0) == 0xF0
        assert (session.touch_bit(), session.touch_bit()) == (0, 1)
        assert session.block(b"\x33" + b"\xFF" * 8) == b"\x33" + expected
        assert session.reset()
        assert session.block([0x33] + [0xFF] * 8, reset=False) == b"\x33" + expected
        assert session.block(b"") == b""


def test_a_block_without_a_device_or_too_long_is_refused():
    with session_on([]) as (_, session):
        with pytest.raises(vestral.NoDeviceError) as refused:
            session.block(b"\xCC\x44")
        assert (refused.value.function, refused.value.result) == ("ZNBlockIO", -7)
        assert str(refused.value) == ("no device answered the reset on COM%d (ZNBlockIO: no "
                                      "device answered the reset, -7)" % session.port)
        assert session.block(b"\xFF\xFF", reset=False) == b"\xFF\xFF"
        for wrong in (b"\xFF" * 1025, [256]):
            with pytest.raises(vestral.ArgumentError):
                session.block(wrong)
        for wrong_byte in (-1, 256):
            with pytest.raises(ValueError):
                session.touch_byte(wrong_byte)
        with pytest.raises(ValueError):
            session.touch_bit(2)


def test_level_priming_pulse_and_speed():
    with session_on(["28:1A2B"]) as (_, session):
        assert session.level() is vestral.Level.NORMAL
        assert session.level(vestral.Level.PULL_UP) is vestral.Level.PULL_UP
        assert session.level() is vestral.Level.PULL_UP
        session.reset()  # every bus operation returns the bus to normal first
        assert session.level() is vestral.Level.NORMAL
        # Primed: nothing changes until this session's next byte touch.
        assert session.level(vestral.Level.PULL_UP, after="byte") is vestral.Level.NORMAL
        assert session.touch_bit() == 1
        assert session.level() is vestral.Level.NORMAL
        session.touch_byte(0x44)
        assert session.level() is vestral.Level.PULL_UP
        assert session.level(vestral.Level.PROGRAM) is vestral.Level.PROGRAM
        session.program_pulse()
        assert session.level() is vestral.Level.NORMAL
        with pytest.raises(vestral.ArgumentError):
            session.level(2)

        assert session.speed is vestral.Speed.NORMAL
        session.speed = vestral.Speed.OVERDRIVE
        assert session.speed is vestral.Speed.OVERDRIVE
        assert [str(d) for d in session.search()] == ["28.000000001A2B.91"]
        session.speed = vestral.Speed.NORMAL
        assert session.speed is vestral.Speed.NORMAL
        with pytest.raises(vestral.ArgumentError):
            session.speed = 3


def test_a_silent_adapter_fails_the_call_with_the_tools_words_and_the_session_recovers():
    with session_on(["28:1A2B"]) as (adapter, session):
        adapter.command("silent on")
        with pytest.raises(vestral.ExchangeError) as failed:
            session.reset()
        assert str(failed.value) == (f"the bus reset on COM{adapter.port} failed (ZNTouchReset: "
                                     "communication failure with the adapter, -12)")
        with pytest.raises(vestral.ExchangeError) as failed:
            list(session.search())
        assert (failed.value.function, failed.value.result) == ("ZNFirst", -12)
        adapter.command("silent off")
        # The library resynchronises at a failure; once the adapter answers again, so does
        # the bus (the first call may still find the adapter out of step).
        outcomes = []
        for _ in range(3):
            try:
                outcomes.append(session.reset())
            except vestral.ExchangeError:
                outcomes.append(None)
        assert outcomes[-1] is vestral.Presence.PRESENT, outcomes


MEMORY = identity(0x2D, 0x5A)
# Wrong calls and what each raises: a wrong type a TypeError, a value of the right type that the
# call cannot take an ArgumentError (a ValueError too); both in the package's words, from the
# start of the call, before anything reaches the adapter.
WRONG_CALLS = [
    (lambda s: s.touch_bit("1"), TypeError, "a bit is 0 or 1, not str '1'"),
    (lambda s: s.touch_bit(True), TypeError, "a bit is 0 or 1, not bool True"),
    (lambda s: s.touch_bit(2), vestral.ArgumentError, "a bit is 0 or 1, not 2"),
    (lambda s: s.touch_byte(1.0), TypeError, "a byte is 0 to 255, not float 1.0"),
    (lambda s: s.touch_byte(True), TypeError, "a byte is 0 to 255, not bool True"),
    (lambda s: s.block(5), TypeError, "block takes bytes, not int 5"),
    (lambda s: s.block("text"), TypeError, "block takes bytes, not str 'text'"),
    (lambda s: s.block([None]), TypeError, "block takes bytes, not list [None]"),
    (lambda s: s.block([256]), vestral.ArgumentError, "block takes bytes: "),
    (lambda s: s.level("1"), TypeError, "a level is Level.NORMAL, PULL_UP or PROGRAM, not str"),
    (lambda s: s.level(2), vestral.ArgumentError, "a level is Level.NORMAL, PULL_UP or PROGRAM, "
                                                  "not 2"),
    (lambda s: s.level(1, after=5), TypeError, 'after is "bit", "byte" or None, not int 5'),
    (lambda s: s.level(1, after=[]), TypeError, 'after is "bit", "byte" or None, not list'),
    (lambda s: s.level(1, after="word"), vestral.ArgumentError, 'after is "bit", "byte" or None'),
    (lambda s: setattr(s, "speed", "1"), TypeError, "a speed is Speed.NORMAL, OVERDRIVE or "
                                                    "NORMAL2, not str '1'"),
    (lambda s: s.temperatures(5), TypeError, "temperatures takes a list of devices, not int 5"),
    (lambda s: s.temperatures(vestral.DeviceId(MEMORY)), TypeError,
     "temperatures takes a list of devices, not one"),
    (lambda s: s.temperatures([5]), TypeError, "an identity is a text or 8 bytes, not int 5"),
    (lambda s: s.read_memory(8), TypeError, "an identity is a text or 8 bytes, not int 8"),
    (lambda s: s.read_memory(MEMORY, "0"), TypeError, "an address of 2D.00000000005A."),
    (lambda s: s.read_memory(MEMORY, 0, 1.5), TypeError, "a length is a number of bytes, not "
                                                         "float 1.5"),
    (lambda s: s.read_memory(MEMORY, 200), vestral.ArgumentError, "an address of 2D."),
    (lambda s: s.write_memory(MEMORY, 0, "text"), TypeError, "write_memory takes bytes, not str"),
    (lambda s: s.write_memory(MEMORY, 0, 5), TypeError, "write_memory takes bytes, not int 5"),
]


def test_a_wrong_type_is_a_type_error_and_a_bad_value_an_argument_error():
    with session_on(["2D:5A"]) as (adapter, session):
        traced = adapter.command("trace")
        for call, kind, words in WRONG_CALLS:
            with pytest.raises(Exception) as refused:
                call(session)
            assert (type(refused.value), str(refused.value)[:len(words)]) == (kind, words)
        assert adapter.command("trace") == traced
        assert session.read_memory(MEMORY, 0, 2) == b"\xFF\xFF"


@pytest.mark.parametrize("make, kind, words", [
    (lambda: vestral.DeviceId(8), TypeError, "an identity is a text or 8 bytes, not int 8"),
    (lambda: vestral.DeviceId([0x28] * 8), TypeError, "an identity is a text or 8 bytes, not list"),
    (lambda: vestral.DeviceId(None), TypeError, "an identity is a text or 8 bytes, not NoneType"),
    (lambda: vestral.EmulatedAdapter(bus=5), TypeError, "a bus is a bus file or its lines, not "
                                                        "int"),
    (lambda: vestral.EmulatedAdapter(bus=[5]), TypeError, "a line of a bus is a text or a "
                                                          "DeviceId, not int 5"),
    (lambda: vestral.EmulatedAdapter(port="1"), TypeError, "a port is 0 to 15, not str '1'"),
    (lambda: vestral.EmulatedAdapter(port=16), vestral.ArgumentError, "a port is 0 to 15, not 16"),
    (lambda: vestral.EmulatedAdapter().command(5), TypeError, "a command is a text, not int 5"),
    (lambda: vestral.EmulatedAdapter().command("devices"), vestral.LibraryError,
     "the emulated adapter is not running"),
])
def test_what_is_made_from_a_wrong_type_is_a_type_error(make, kind, words):
    with pytest.raises(Exception) as refused:
        make()
    assert (type(refused.value), str(refused.value)[:len(words)]) == (kind, words)

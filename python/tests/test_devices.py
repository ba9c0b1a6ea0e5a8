"""Temperature sensors and memories through the device library, against the emulated adapter's
thermometers and memories (buses of their own: the tests do not lean on the default bus)."""
from __future__ import annotations

import pytest

import vestral
from conftest import identity, session_on

SENSORS = {  # serial: (bus line, degrees it reads, resolution, power)
    0xA01: ("28:A01:temperature=21.5", 21.5, 12, vestral.Power.SUPPLY),
    0xA02: ("22:A02:temperature=-10.0625", -10.0625, 12, vestral.Power.SUPPLY),
    # Family 0x10's finer value, from its count bytes (its half degrees say 26.0).
    0xA03: ("10:A03:temperature=25.8125", 25.8125, 9, vestral.Power.SUPPLY),
    # At 9 bits the bits below half a degree are not defined.
    0xA05: ("28:A05:temperature=30.3:resolution=9:bus", 30.5, 9, vestral.Power.BUS),
}


def received(adapter: vestral.EmulatedAdapter, byte: int) -> int:
    """How often the emulator's bus has received `byte` as data."""
    return adapter.command("trace").count(f"rx 0x{byte:02X} data")


def test_the_sensors_a_search_finds_read_in_its_order_and_what_is_learnt_is_kept():
    bus = [line for line, *_ in SENSORS.values()] + ["2D:A06", "01:A07"]
    with session_on(bus) as (adapter, session):
        # The counts below are of command bytes: no identity holds them.
        devices = list(session.search())
        assert not any(set(d.bytes) & {0x44, 0xB4} for d in devices)
        readings = session.temperatures()
        assert [r.device for r in readings] == [d for d in devices if d.family != 0x2D and
                                                d.family != 0x01]
        for reading in readings:
            _, celsius, bits, power = SENSORS[int.from_bytes(reading.device.bytes[1:7], "little")]
            assert reading.ok and reading.status is vestral.Status.OK
            assert (reading.celsius, reading.resolution, reading.power) == (celsius, bits, power)
            assert len(reading.scratchpad) == 9 and reading.bus_result == 0
        assert repr(readings[0]).startswith(f"Reading('{readings[0].device}', celsius=")
        # One conversion for all; each supply asked once, and not again on the next call.
        asked, converted = received(adapter, 0xB4), received(adapter, 0x44)
        assert converted == 1 and asked >= 4
        again = session.temperatures([d.bytes for d in devices if d.family == 0x28])
        assert [(r.celsius, r.status) for r in again] == [(21.5, vestral.Status.OK),
                                                         (30.5, vestral.Status.OK)]
        assert (received(adapter, 0xB4), received(adapter, 0x44)) == (asked, converted + 1)


def test_each_device_has_a_status_of_its_own_and_nothing_found_is_no_error():
    sensor, memory = identity(0x28, 0xB01), identity(0x2D, 0xB02)
    gone, twins = identity(0x28, 0xB03), identity(0x28, 0xB04)
    # Two sensors with one identity answer at once: what the bus carries fails its CRC.
    bus = ["28:B01:temperature=20", "2D:B02", "28:B04:temperature=21.5", "28:B04:temperature=30"]
    with session_on(bus) as (_, session):
        # Never converted: its power-on value is no reading.
        held = session.temperatures([sensor], convert=False)[0]
        assert (held.status, held.celsius) == (vestral.Status.NOT_CONVERTED, None)
        assert held.scratchpad[:2] == b"\x50\x05" and not held.ok  # 85.0 degrees
        readings = session.temperatures([sensor, vestral.DeviceId(memory),
                                         str(vestral.DeviceId(gone)), twins])
        assert [(r.status, r.celsius) for r in readings] == [
            (vestral.Status.OK, 20.0), (vestral.Status.NOT_SUPPORTED, None),
            (vestral.Status.ABSENT, None), (vestral.Status.CRC_ERROR, None)]
        assert len(readings[3].scratchpad) == 9 and readings[1].scratchpad == b""
        assert session.temperatures([]) == []
        for wrong in ([sensor[:7] + b"\x00"], ["28.0000"]):
            with pytest.raises(vestral.ArgumentError):
                session.temperatures(wrong)
    with session_on(["01:1"]) as (_, session):
        assert session.temperatures() == []


def test_bus_failures_are_a_sensors_status_or_the_calls_failure_with_the_tools_words():
    sensor = identity(0x28, 0xC01)
    with session_on(["28:C01", "2D:C02"]) as (adapter, session):
        # An answer of the adapter lost: the sensor's own exchange failed, the call went on.
        adapter.command("lose 1")
        [reading] = session.temperatures([sensor])
        assert (reading.status, reading.bus_result, reading.celsius) == (
            vestral.Status.BUS_ERROR, -12, None)
        assert session.temperatures([sensor])[0].ok  # and the next call reads it
        adapter.command("lose 1")
        with pytest.raises(vestral.ExchangeError) as failed:
            session.read_memory(identity(0x2D, 0xC02))
        assert str(failed.value) == (f"reading the memory of 2D.000000000C02.98 on "
                                     f"COM{adapter.port} failed (VesdevReadMemory: "
                                     "communication failure with the adapter, -12)")
        # A session that is no longer valid (given up behind the Session's back) fails the
        # call as a whole.
        library = vestral._library.load()
        library.ZNClose(session.handle)
        library.ZNEndSession(session.handle)
        with pytest.raises(vestral.PortInUseError) as failed:
            session.temperatures([sensor])
        assert (failed.value.function, failed.value.result) == ("VesdevReadTemperatures", -200)


def raw_memory(session: vestral.Session, device: bytes, address: int, length: int) -> bytes:
    """The memory as the plain bus operations read it, without the device library."""
    head = b"\x55" + device + bytes([0xF0, address & 0xFF, address >> 8])
    return session.block(head + b"\xFF" * length)[len(head):]


def test_memories_are_written_and_read_and_what_is_not_there_is_none():
    small, big, sensor = identity(0x2D, 0xD01), identity(0x23, 0xD02), identity(0x28, 0xD03)
    with session_on(["2D:D01:memory=" + b"VESTRAL".hex(), "23:D02", "28:D03"]) as (_, session):
        assert session.read_memory(small) == b"VESTRAL" + b"\xFF" * 121
        # Across three rows of the device's scratchpad, with bytes the adapter link escapes.
        data = bytes([0xE3, 0x01, 0xE3, 0xF3]) + bytes(range(5, 20)) + b"\xE3"
        session.write_memory(vestral.DeviceId(small), 5, data)
        assert raw_memory(session, small, 0, 32) == b"VESTR" + data + b"\xFF" * 7
        assert session.read_memory(small, 4, 22) == b"R" + data + b"\xFF"
        assert session.read_memory(big, 500) == b"\xFF" * 12
        assert session.read_memory(small, 128) == b""

        absent = identity(0x2D, 0xD04)
        assert session.read_memory(absent) is None
        with pytest.raises(vestral.NoDeviceError) as failed:
            session.write_memory(absent, 0, b"\x01")
        assert (failed.value.function, failed.value.result, failed.value.words) == (
            "VesdevWriteMemoryReport", 3, "the device did not answer")
        with pytest.raises(vestral.NotSupportedError):
            session.read_memory(sensor)
        for address, length in [(120, 9), (129, None), (-1, 1), (0, 129), (0, -1)]:
            with pytest.raises(vestral.ArgumentError):
                session.read_memory(small, address, length)
        with pytest.raises(vestral.ArgumentError):
            session.write_memory(small, 0, [256])
        assert raw_memory(session, small, 0, 32) == b"VESTR" + data + b"\xFF" * 7


def test_a_write_that_does_not_hold_says_where_and_what_it_found():
    small = vestral.DeviceId(identity(0x2D, 0xF01))
    with session_on(["2D:F01:memory=4142434445464748:protected"]) as (adapter, session):
        with pytest.raises(vestral.ExchangeError) as failed:
            session.write_memory(small, 2, b"Hello")
        assert str(failed.value) == (
            f"writing the memory of {small} on COM{adapter.port} failed at 0x0002: expected 48 "
            "65 6C 6C 6F 48, found 43 44 45 46 47 48 (every copy was confirmed, and the memory "
            "did not keep it: write-protected, or worn out) (VesdevWriteMemoryReport: it did not "
            "read back as written, 5)")


SENSOR, MEMORY = identity(0x28, 0xE01), identity(0x2D, 0xE02)


@pytest.mark.parametrize("call, function, result", [
    (lambda s: list(s.search()), "ZNTouchReset", 3),
    (lambda s: s.temperatures(), "ZNTouchReset", 3),
    (lambda s: s.temperatures([SENSOR]), "VesdevReadTemperatures", -302),
    (lambda s: s.read_memory(MEMORY), "VesdevReadMemory", -302),
    (lambda s: s.write_memory(MEMORY, 0, b"A"), "VesdevWriteMemoryReport", -302),
    (lambda s: s.block(b"\x33\xFF"), "ZNTouchReset", 3),
    (lambda s: s.reset(), "ZNTouchReset", 3),
])
def test_a_bus_that_shorts_after_the_set_up_raises_from_every_call(call, function, result):
    with session_on(["28:E01", "2D:E02"]) as (adapter, session):
        adapter.command("short on")
        with pytest.raises(vestral.BusShortedError) as shorted:
            call(session)
        assert (shorted.value.text, shorted.value.function, shorted.value.result) == (
            f"the bus on COM{adapter.port} is shorted", function, result)
        adapter.command("short off")
        assert [reading.ok for reading in session.temperatures()] == [True]


def test_switches_are_switched_and_read_back_and_counters_read():
    two, eight, counter = identity(0x3A, 0xE01), identity(0x29, 0xE02), identity(0x1D, 0xE03)
    bus = ["3A:E01", "29:E02:held=04", "1D:E03:counts=5,4294967295", "3A:E04:stuck"]
    with session_on(bus) as (adapter, session):
        state = session.switch(two, 1, True)
        assert [(c.number, c.on, c.pin, c.activity) for c in state.channels] == [
            (0, False, True, None), (1, True, False, None)]
        assert session.switches(vestral.DeviceId(two)) == state
        assert adapter.command(f"state {vestral.DeviceId(two)}").strip() == \
            "latches 01, pins 01, on 1"
        state = session.switch(str(vestral.DeviceId(eight)), 0, True)
        assert [(c.on, c.pin, c.activity) for c in state.channels[:3]] == [
            (True, False, True), (False, True, False), (False, False, False)]
        assert repr(state) == f"SwitchState('{vestral.DeviceId(eight)}', on=[0])"
        session.switch(eight, 0, False)
        assert not session.switches(eight).channels[0].on

        assert session.counters(counter) == vestral.Counters(vestral.DeviceId(counter), 5,
                                                             4294967295)
        adapter.command(f"pulse {vestral.DeviceId(counter)} B 2")
        assert session.counters(counter).b == 1  # a 32-bit count goes on from 0

        gone = identity(0x3A, 0xE05)
        assert session.switches(gone) is None and session.counters(identity(0x1D, 0xE06)) is None
        with pytest.raises(vestral.NoDeviceError):
            session.switch(gone, 0, True)
        with pytest.raises(vestral.ExchangeError, match="did not take") as failed:
            session.switch(identity(0x3A, 0xE04), 0, True)
        assert (failed.value.function, failed.value.result) == ("VesdevSetSwitch", 5)
        for call, error in [(lambda: session.switch(two, 2, True), vestral.ArgumentError),
                            (lambda: session.switch(two, 0, 1), TypeError),
                            (lambda: session.switches(counter), vestral.NotSupportedError),
                            (lambda: session.counters(two), vestral.NotSupportedError)]:
            with pytest.raises(error):
                call()

"""EmulatedAdapter: its private root, its ports, its life; and where the package finds the
library and the emulator."""
from __future__ import annotations

import os
import signal
import subprocess
import sys
import time

import pytest

import vestral
from conftest import LIMIT, run_python, session_on


def test_adapters_at_once_are_ports_of_their_own_with_buses_of_their_own():
    with vestral.EmulatedAdapter(bus=["28:1A2B"]) as one, \
            vestral.EmulatedAdapter(bus=[vestral.DeviceId("10.000000C0FFEE.31")]) as two:
        assert one.port != two.port and one.root == two.root == os.environ["VESTRAL_ROOT"]
        with vestral.Session(port=one.port) as first, vestral.Session(port=two.port) as second:
            assert [str(d) for d in first.search()] == ["28.000000001A2B.91"]
            assert [str(d) for d in second.search()] == ["10.000000C0FFEE.31"]
        assert "added 01.0000000000AB." in one.command("add 01:AB")
    with session_on() as (adapter, session):
        # The emulator's default bus.
        assert {str(d) for d in session.search()} == set(adapter.command("devices").split())
        assert not os.path.exists(os.path.join(adapter.root, f"devices/com{two.port}"))


@pytest.mark.parametrize("bus, words", [
    (["zz"], 'the bus: line 1: cannot read "zz": cannot read the identity "zz"'),
    ("/no/such/bus.txt", "cannot read the bus file /no/such/bus.txt"),
    ("/", "cannot read the bus file /: it is a directory"),
])
def test_a_bus_it_cannot_read_is_an_argument_error(bus, words):
    with pytest.raises(vestral.ArgumentError) as refused:
        with vestral.EmulatedAdapter(bus=bus):
            pass
    assert str(refused.value) == words


def test_after_the_library_has_loaded_with_another_root_it_says_why_it_cannot_start(tmp_path):
    code = ("import vestral\nvestral.version()\ntry:\n    vestral.EmulatedAdapter().start()\n"
            "except vestral.LibraryError as failure:\n    print(failure)\n")
    done = run_python(code, VESTRAL_ROOT=str(tmp_path / "root"))
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("the VESTRAL library is already loaded in this process, "
                                  "with the system root "), done.stdout
    assert "start the EmulatedAdapter before the first Session" in done.stdout


def test_the_root_goes_with_the_program_and_the_emulator_too_when_it_is_killed():
    # Started and stopped before the library loads: the root goes at once, $VESTRAL_ROOT is as
    # it was; once the library has loaded, the root lasts until the program ends.
    code = """
import os, vestral
with vestral.EmulatedAdapter() as adapter:
    first = adapter.root
print(os.path.exists(first), os.environ.get("VESTRAL_ROOT"))
with vestral.EmulatedAdapter() as adapter, vestral.Session(port=adapter.port) as session:
    session.reset()
print(os.path.exists(adapter.root), adapter.root)
"""
    done = run_python(code, VESTRAL_ROOT="/mine")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "False /mine" and lines[1].startswith("True ")
    assert not os.path.exists(lines[1].split()[1])

    killed = subprocess.Popen(
        [sys.executable, "-c", "import sys, time, vestral\n"
         "adapter = vestral.EmulatedAdapter().start()\n"
         "print(adapter._process.pid, flush=True)\ntime.sleep(60)\n"],
        stdout=subprocess.PIPE, text=True)
    emulator = int(killed.stdout.readline())
    killed.send_signal(signal.SIGKILL)
    killed.wait(LIMIT)
    killed.stdout.close()
    deadline = time.monotonic() + LIMIT
    while os.path.exists(f"/proc/{emulator}") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not os.path.exists(f"/proc/{emulator}")


@pytest.mark.parametrize("variable, words", [
    ("VESTRAL_LIBRARY", "cannot load /no/such/libvestral.so.3: "),
    ("VESTRAL_SIM", "VESTRAL_SIM names /no/such/libvestral.so.3, which is not a program"),
])
def test_a_library_or_emulator_that_is_not_there_is_a_library_error(variable, words):
    code = ("import vestral\ntry:\n    with vestral.EmulatedAdapter() as a, "
            "vestral.Session(port=a.port):\n        pass\n"
            "except vestral.LibraryError as failure:\n    print(failure)\n")
    # The emulator the package finds here, for the case where the library is missing.
    environment = {"VESTRAL_SIM": vestral._emulator._simulator()}
    environment[variable] = "/no/such/libvestral.so.3"
    done = run_python(code, **environment)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(words), done.stdout


# A program with an emulated adapter and a Session (so the root lasts until it ends) that says
# where its root is and waits to be ended; with an argument, it sets a SIGTERM handler of its
# own first.
WAITING = """
import os, signal, sys, time, vestral
if len(sys.argv) > 1:
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(int(sys.argv[1])))
handler = signal.getsignal(signal.SIGTERM)
adapter = vestral.EmulatedAdapter().start()
session = vestral.Session(port=adapter.port).open()
print(adapter.root, signal.getsignal(signal.SIGTERM) is handler, flush=True)
time.sleep(120)
"""


def waiting(*arguments: str) -> "tuple[subprocess.Popen[str], str, str]":
    program = subprocess.Popen([sys.executable, "-c", WAITING, *arguments],
                               stdout=subprocess.PIPE, text=True)
    assert program.stdout is not None
    root, kept = program.stdout.readline().split()
    assert os.path.isdir(root)
    return program, root, kept


@pytest.mark.parametrize("handler, status, kept", [(None, -signal.SIGTERM, "False"),
                                                   ("3", 3, "True")])
def test_sigterm_removes_the_root_and_leaves_a_handler_of_the_programs_alone(handler, status,
                                                                             kept):
    program, root, handler_kept = waiting(*([handler] if handler else []))
    program.send_signal(signal.SIGTERM)
    assert program.wait(LIMIT) == status
    program.stdout.close()
    assert handler_kept == kept
    assert not os.path.exists(root)


def test_a_root_that_a_killed_program_left_is_removed_by_the_next_start():
    running, live, _ = waiting()
    killed, left, _ = waiting()
    try:
        killed.kill()
        killed.wait(LIMIT)
        killed.stdout.close()
        # Nothing could remove it as the program ended: the next start does (here, or that of
        # another program at the same time).
        done = run_python("import vestral\nvestral.EmulatedAdapter().start().stop()\n")
        assert done.returncode == 0, done.stderr
        assert not os.path.exists(left)
        assert os.path.isdir(live)  # a running program's root stays
    finally:
        running.terminate()
        running.wait(LIMIT)
        running.stdout.close()

"""Taking, keeping and giving back a port's session, against other programs too."""
from __future__ import annotations

import fcntl
import gc
import logging
import os
import pickle
import re
import socket
import subprocess
import sys
import threading
import time

import pytest

import vestral
from conftest import LIMIT, run_python, session_on

# Another program that asks for the port: prints what it got.
CONTENDER = """
import sys, time, vestral
start = time.monotonic()
try:
    with vestral.Session(port={port}, wait={wait}) as session:
        print("granted", round(time.monotonic() - start, 2), list(map(str, session.search())))
except vestral.PortInUseError as refused:
    print("refused", round(time.monotonic() - start, 2), refused)
"""


def contend(port: int, wait: float) -> str:
    done = run_python(CONTENDER.format(port=port, wait=wait))
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def test_an_idle_session_keeps_its_port_and_a_waiting_program_gets_it_when_it_ends():
    with vestral.EmulatedAdapter(bus=["28:1A2B"]) as adapter:
        with vestral.Session(port=adapter.port) as session:
            # Idle for longer than the library's one-second keep-alive.
            time.sleep(1.6)
            answer = contend(adapter.port, 0.5)
            assert answer.startswith("refused"), answer
            assert answer.endswith(f"COM{adapter.port} is in use by another program (waited "
                                   "0.5 s for it) (ZNExtendedStartSession: session not "
                                   "granted, 0)"), answer
            assert session.reset()  # still ours

            waiting = subprocess.Popen([sys.executable, "-c",
                                        CONTENDER.format(port=adapter.port, wait=20)],
                                       stdout=subprocess.PIPE, text=True)
            time.sleep(1.0)
            assert waiting.poll() is None
            assert session.reset()
        out, _ = waiting.communicate(timeout=LIMIT)
        assert out.startswith("granted") and "28.000000001A2B.91" in out, out


def test_the_session_ends_on_an_exception_and_after_a_failed_set_up():
    with vestral.EmulatedAdapter() as adapter:
        with pytest.raises(KeyError):
            with vestral.Session(port=adapter.port) as session:
                raise KeyError("boom")
        assert session.handle == 0 and not session.is_open
        with pytest.raises(vestral.Error) as closed:
            session.reset()
        assert str(closed.value) == f"the session on COM{adapter.port} is not open"
        # The port is free at once.
        with vestral.Session(port=adapter.port, wait=0) as again:
            assert again.reset()

        adapter.command("silent on")
        with pytest.raises(vestral.NoAdapterError) as failed:
            vestral.Session(port=adapter.port, wait=0).open()
        assert str(failed.value) == (f"no adapter answered on COM{adapter.port} (ZNSetup: port "
                                     "not opened or no adapter, 3)")
        adapter.command("silent off")
        with vestral.Session(port=adapter.port, wait=0) as again:
            assert list(again.search())


def test_a_shorted_bus_or_a_port_that_cannot_open_fails_the_start():
    with vestral.EmulatedAdapter(bus=["short"]) as adapter:
        for _ in range(2):  # the failed start gave the port back
            with pytest.raises(vestral.BusShortedError) as failed:
                with vestral.Session(port=adapter.port, wait=0):
                    pass
            assert (failed.value.result, failed.value.words) == (2, "adapter found, bus shorted")

        # A port whose device is a socket where nobody listens.
        device = os.path.join(adapter.root, "devices", "com9")
        os.symlink(os.path.join(adapter.root, "nobody.sock"), device)
        try:
            with pytest.raises(vestral.PortUnavailableError) as failed:
                vestral.Session(port=9, wait=0).open()
            assert (failed.value.function, failed.value.result) == ("ZNSetup", 3)
        finally:
            os.unlink(device)


def test_a_tty_that_another_program_holds_is_in_use():
    with vestral.EmulatedAdapter() as adapter:
        pty = subprocess.Popen([vestral._emulator._simulator(), "--pty", "--device", "28:1A2B"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        device = os.path.join(adapter.root, "devices", "com9")
        try:
            assert pty.stdout is not None
            line = pty.stdout.readline()
            while not line.startswith("vestral-sim: pseudo-terminal "):
                line = pty.stdout.readline()
            slave = line.split()[-1]
            os.symlink(slave, device)
            holder = os.open(slave, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
            try:
                fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
                with pytest.raises(vestral.PortInUseError) as refused:
                    vestral.Session(port=9, wait=0).open()
                assert str(refused.value) == (
                    f"COM9 is in use by a program that does not use this library (it holds "
                    f"{slave}) (ZNSetup: port not opened or no adapter, 3)")
            finally:
                os.close(holder)
            with vestral.Session(port=9, wait=0) as session:
                assert [str(d) for d in session.search()] == ["28.000000001A2B.91"]
        finally:
            if os.path.lexists(device):
                os.unlink(device)
            pty.kill()
            pty.wait(LIMIT)


ROOT_PROBLEM = """
import vestral
try:
    vestral.Session(port=1, wait=0).open()
except vestral.LibraryError as failure:
    print(failure)
"""


def test_a_root_the_library_cannot_use_fails_the_load_with_the_reason(tmp_path):
    afile = tmp_path / "a-file"
    afile.write_text("")
    runtime = tmp_path / "runtime"
    shared = runtime / f"vestral-{os.getuid()}"
    shared.mkdir(parents=True)
    shared.chmod(0o755)
    for env, why in [({"VESTRAL_ROOT": str(afile)}, f"{afile} cannot be used: it is not a directory"),
                     ({"VESTRAL_ROOT": "", "XDG_RUNTIME_DIR": str(runtime)},
                      f"{shared} cannot be used: it is not a private directory of yours")]:
        done = run_python(ROOT_PROBLEM, **env)
        assert (done.returncode, done.stdout) == (0, f"the system root {why}\n"), done.stderr


def test_a_remote_port_that_refuses_or_does_not_answer_says_so():
    # A bound socket that does not listen refuses; one that listens and never accepts has the
    # connection made by the system, and never says a word.
    with vestral.EmulatedAdapter() as adapter, socket.socket() as refusing, \
            socket.socket() as mute:
        refusing.bind(("127.0.0.1", 0))
        mute.bind(("127.0.0.1", 0))
        mute.listen(8)
        device = os.path.join(adapter.root, "devices", "com9")
        for server, why in [(refusing, "connection to {} refused"),
                            (mute, "{} did not answer (timed out after 3 s)")]:
            address = f"127.0.0.1:{server.getsockname()[1]}"
            with open(os.open(device, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as entry:
                entry.write(f"rfc2217://{address}\n")
            with pytest.raises(vestral.PortUnavailableError) as failed:
                vestral.Session(port=9, wait=0).open()
            assert str(failed.value) == (f"COM9 cannot be opened: {why.format(address)} (ZNSetup: "
                                         "port not opened or no adapter, 3)")


@pytest.mark.parametrize("port, wait, kind", [
    (16, 1, vestral.ArgumentError), (-1, 1, vestral.ArgumentError), (1, -1, vestral.ArgumentError),
    (1, float("nan"), vestral.ArgumentError),
    (True, 1, TypeError), ("1", 1, TypeError), (1.0, 1, TypeError), (1, "2", TypeError),
    (1, None, TypeError), (1, True, TypeError)])
def test_bad_session_arguments(port, wait, kind):
    with pytest.raises(kind) as refused:
        vestral.Session(port=port, wait=wait)
    assert str(refused.value).startswith(("a port is 0 to 15, not ", "wait is a number of seconds, "
                                          "not "))


def test_threads_take_turns_on_one_session_and_each_walk_keeps_its_place():
    with session_on(["28:1A2B", "10:2", "01:3"]) as (_, session):
        expected = [str(d) for d in session.search()]
        results = []

        def walk():
            for _ in range(4):
                results.append([str(d) for d in session.search()])

        threads = [threading.Thread(target=walk) for _ in range(3)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(LIMIT)
        # Two walks interleaved in one thread.
        first, second = session.search(), session.search()
        interleaved = [str(next(first)), str(next(second)), str(next(first)), str(next(second))]
    assert len(expected) == 3 and results == [expected] * 12
    assert interleaved == [expected[0], expected[0], expected[1], expected[1]]


def test_a_dropped_session_is_collected_with_a_warning_and_its_port_is_free():
    with vestral.EmulatedAdapter(bus=["28:1A2B"]) as adapter:
        session = vestral.Session(port=adapter.port).open()
        assert session.reset()
        unclosed = rf"unclosed <vestral.Session COM{adapter.port}, handle 0x[0-9A-F]+>: its "
        with pytest.warns(ResourceWarning, match=unclosed):
            del session
            gc.collect()
        answer = contend(adapter.port, 0)
        assert answer.startswith("granted") and "28.000000001A2B.91" in answer, answer


TAKEN_OVER = """
import mmap, os, struct, subprocess, sys, time, vestral
with vestral.EmulatedAdapter(bus=["28:1A2B"]) as adapter:
    session = vestral.Session(port=adapter.port)
    print(session.is_open, session.handle)
    session.open()
    print(session.is_open, session.handle != 0)
    # Every program under the root 36 s on: the session has run past its 35 s, and gives way
    # to the next program that asks.
    with open(os.path.join(adapter.root, "clock_offset.shared"), "r+b") as file, \\
            mmap.mmap(file.fileno(), 8) as offset:
        offset[:] = struct.pack("q", struct.unpack("q", offset[:])[0] + 36000)
    print(subprocess.run([sys.executable, "-c", sys.argv[1].format(port=adapter.port, wait=5)],
                         capture_output=True, text=True, timeout=60).stdout.split()[0])
    deadline = time.monotonic() + 30
    while session.is_open and time.monotonic() < deadline:
        time.sleep(0.02)
    print(session.is_open, session.handle)
    try:
        session.reset()
    except vestral.PortInUseError as failure:
        print(failure)
    session.close()
    with session:
        print(session.is_open, session.reset())
"""


def test_is_open_says_whether_the_session_is_this_programs_also_after_a_takeover():
    done = subprocess.run([sys.executable, "-c", TAKEN_OVER, CONTENDER], capture_output=True,
                          text=True, timeout=LIMIT)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[:4] == ["False 0", "True True", "granted", "False 0"], lines
    assert lines[4].startswith("COM") and lines[4].endswith(
        " was taken over by another program: the session is no longer this program's"), lines
    assert lines[5:] == ["True presence"], lines


def test_a_port_that_a_session_of_this_program_holds_fails_another_at_once():
    with vestral.EmulatedAdapter(bus=["28:1A2B"]) as adapter:
        with vestral.Session(port=adapter.port) as session:
            start = time.monotonic()
            with pytest.raises(vestral.PortInUseError) as refused:
                vestral.Session(port=adapter.port, wait=30).open()
            assert time.monotonic() - start < 15
            assert str(refused.value) == (f"COM{adapter.port} is in use by another Session of "
                                          "this program")
            assert session.reset()
        with vestral.Session(port=adapter.port, wait=0) as again:
            assert again.reset()


FORKED = """
import atexit, gc, os, sys, vestral
adapter = vestral.EmulatedAdapter(bus=["28:1A2B"]).start()
with vestral.Session(port=adapter.port) as session:
    parent = os.getpid()
    child = os.fork()
    if child == 0:
        print("child", session.is_open, session.handle, repr(session))
        for call in (session.reset, session.open, lambda: adapter.command("devices")):
            try:
                call()
            except vestral.Error as failure:
                print("child", type(failure).__name__, failure)
        session.close()
        adapter.stop()
        del session
        gc.collect()
        # Its handlers at exit run; then it ends as the children of multiprocessing do, without
        # the library's unload, which may wait for threads of its parent.
        atexit._run_exitfuncs()
        sys.stdout.flush()
        os._exit(0)
    os.waitpid(child, 0)
    print("parent", parent, session.is_open, session.reset(), list(map(str, session.search())))
    print("parent", os.path.isdir(adapter.root), adapter.command("devices").split())
"""


def test_a_child_made_by_fork_leaves_its_parents_session_and_adapter_alone():
    done = run_python(FORKED)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    parent = lines[-2].split()[1]
    port = re.search(r"COM\d+", lines[0]).group()
    assert lines == [
        f"child False 0 <vestral.Session {port}, of process {parent}>",
        f"child Error this session belongs to process {parent}, which opened it on {port}: a "
        "child process opens a Session of its own",
        f"child Error this session belongs to process {parent}, which opened it on {port}: a "
        "child process opens a Session of its own",
        f"child LibraryError this emulated adapter belongs to process {parent}, which started it",
        f"parent {parent} True presence ['28.000000001A2B.91']",
        "parent True ['28.000000001A2B.91']"], lines


def test_a_session_or_an_adapter_is_not_pickled_and_says_why():
    with session_on() as (adapter, session):
        for thing, words in [(session, "a session belongs to the process that opened it"),
                             (adapter, "an emulated adapter belongs to the process that started "
                                       "it")]:
            with pytest.raises(TypeError, match=f"cannot pickle <vestral.*{words}"):
                pickle.dumps(thing)


def test_the_calls_and_their_results_are_logged_at_debug(caplog):
    caplog.set_level(logging.DEBUG, logger="vestral")
    with session_on(["28:1A2B"]) as (adapter, session):
        handle, port = session.handle, adapter.port
        session.reset()
        session.block(b"\x33\xFF")
        adapter.command("silent on")
        with pytest.raises(vestral.ExchangeError):
            session.touch_byte(0x44)
    logged = [record.getMessage() for record in caplog.records if record.name == "vestral"]
    assert all(record.levelno == logging.DEBUG for record in caplog.records)
    for line in [f"COM{port}: ZNExtendedStartSession({port}, 0) = 0x{handle:X}",
                 f"COM{port}: ZNSetup(0x{handle:X}) = 1 (adapter found)",
                 f"COM{port}: ZNTouchReset(0x{handle:X}) = 1 (presence)",
                 f"COM{port}: ZNBlockIO(0x{handle:X}, 33 FF, 2) = 2, read 33 28",
                 f"COM{port}: emulator command 'silent on': 'ok\\n'",
                 f"COM{port}: ZNTouchByte(0x{handle:X}, 68) = -12 (communication failure with "
                 "the adapter)",
                 f"COM{port}: ZNEndSession(0x{handle:X}) = 1"]:
        assert line in logged, (line, logged)


QUIET = """
import logging, vestral
logging.basicConfig()
with vestral.EmulatedAdapter(bus=[]) as adapter, vestral.Session(port=adapter.port) as session:
    session.reset()
    try:
        session.block(b"\\xCC")
    except vestral.NoDeviceError:
        pass
logging.getLogger().setLevel(logging.DEBUG)
vestral.EmulatedAdapter().start().stop()
"""


def test_nothing_is_logged_at_the_default_level():
    done = run_python(QUIET)
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    # At DEBUG the root logger shows the package's lines, and before it nothing.
    assert lines and all(line.startswith("DEBUG:vestral:") for line in lines), lines
    assert any("started the emulated adapter" in line for line in lines), lines
    assert not any("ZNTouchReset" in line for line in lines), lines

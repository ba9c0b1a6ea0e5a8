"""Taking, keeping and giving back a port's session, against other programs too."""
from __future__ import annotations

import fcntl
import os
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
        assert session.handle == 0
        with pytest.raises(ValueError):
            session.reset()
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


@pytest.mark.parametrize("port, wait", [(16, 1), (-1, 1), (True, 1), (1, -1), (1, float("nan"))])
def test_bad_session_arguments(port, wait):
    with pytest.raises(vestral.ArgumentError):
        vestral.Session(port=port, wait=wait)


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

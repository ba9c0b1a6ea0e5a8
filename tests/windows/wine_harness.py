"""The Wine side of the Windows runs: one private 32-bit prefix per run, the DLL and the caller
programs installed in it, registry values, COM port links, and caller processes driven line by
line from a scenario.

Everything waits with a time limit; Wine never needs a display (DISPLAY is unset, the .NET and
HTML engines are switched off so that creating the prefix asks for nothing).
"""
from __future__ import annotations

import os
import pathlib
import queue
import shutil
import subprocess
import tempfile
import threading
import time

import check_dll
from sim_adapter import SimAdapter

LOG_KEY = r"HKEY_LOCAL_MACHINE\Software\Korvane\Dorvik ZARN"
# Inside the prefix: C:\vestral holds the DLL and the programs.
INSTALL_DIR = "vestral"


class HarnessError(Exception):
    """Wine or a caller program did not do what the run needs."""


def _reg_text(value: str) -> str:
    return value.replace("\\", "\\\\").replace('"', '\\"')


class Caller:
    """One Wine process running vestral_caller.exe; answers one line per command."""

    def __init__(self, wine: "Wine", arguments: list[str], name: str,
                 program: pathlib.Path | None = None, cwd: pathlib.Path | None = None):
        self.name = name
        # By default the program in the install folder, run there.
        self.process = subprocess.Popen(
            ["wine", str(program or "vestral_caller.exe"), *arguments],
            cwd=cwd or wine.install_dir, env=wine.env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            encoding="latin-1", bufsize=1)
        self.lines: queue.Queue[str | None] = queue.Queue()
        self._errors: list[str | None] = []
        self._errors_ended = threading.Event()
        threading.Thread(target=self._read, args=(self.process.stdout, self.lines.put),
                         daemon=True).start()
        threading.Thread(target=self._read_errors, daemon=True).start()

    @staticmethod
    def _read(stream, put) -> None:
        for line in stream:
            put(line.rstrip("\r\n"))
        put(None)

    def _read_errors(self) -> None:
        self._read(self.process.stderr, self._errors.append)
        self._errors_ended.set()

    @property
    def errors(self) -> list[str]:
        """Standard error's lines so far."""
        return [line for line in self._errors if line is not None]

    def all_errors(self, timeout: float = 5.0) -> list[str]:
        """Standard error's lines once the process has ended and its stream is at its end (or
        `timeout` seconds have passed: a Wine helper process may still hold it)."""
        self._errors_ended.wait(timeout)
        return self.errors

    def answer(self, timeout: float = 30.0) -> str:
        end = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=0.1)
                break
            except queue.Empty:
                # A Wine helper process may hold the pipe open after the caller has ended.
                if self.process.poll() is not None:
                    try:  # what it wrote last may still be on its way through the pipe
                        line = self.lines.get(timeout=1.0)
                    except queue.Empty:
                        line = None
                    break
                if time.monotonic() >= end:
                    raise HarnessError(f"{self.name}: no answer within {timeout:.0f} s") from None
        if line is None:
            raise HarnessError(f"{self.name}: ended (status {self.process.poll()}); "
                               f"stderr: {' | '.join(self.errors[-5:])}")
        return line

    def send(self, command: str, timeout: float = 30.0) -> str:
        try:
            self.process.stdin.write(command + "\n")
            self.process.stdin.flush()
        except (BrokenPipeError, OSError) as error:
            raise HarnessError(f"{self.name}: cannot send {command!r}: {error}") from None
        return self.answer(timeout)

    def ok(self, command: str, timeout: float = 30.0) -> str:
        """Sends a command that must succeed; returns the answer after "ok"."""
        line = self.send(command, timeout)
        if line != "ok" and not line.startswith("ok "):
            raise HarnessError(f"{self.name}: {command!r} answered {line!r}")
        return line[3:]

    def call(self, name: str, *arguments: object, timeout: float = 30.0) -> str:
        return self.ok(" ".join(["call", name, *map(str, arguments)]), timeout)

    def quit(self, timeout: float = 30.0) -> int:
        try:
            self.process.stdin.write("quit\n")
            self.process.stdin.close()
        except (BrokenPipeError, OSError):
            pass
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise HarnessError(f"{self.name}: did not end within {timeout:.0f} s of quit") from None

    def crash(self, timeout: float = 30.0) -> int:
        """Ends the process at once from inside (TerminateProcess): the DLL is not detached."""
        try:
            self.process.stdin.write("crash\n")
            self.process.stdin.flush()
            return self.process.wait(timeout)
        except (BrokenPipeError, OSError):
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise HarnessError(f"{self.name}: did not end within {timeout:.0f} s of crash") from None

    def kill(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                pass


class Wine:
    """A private 32-bit Wine prefix with the Windows build installed in it."""

    def __init__(self, build_dir: pathlib.Path, work_dir: pathlib.Path | None = None,
                 sim_program: pathlib.Path | None = None):
        self.build_dir = build_dir.resolve()
        # The host's vestral-sim, for the scenarios that need an adapter on a port.
        self.sim_program = sim_program
        self.work_dir = pathlib.Path(work_dir or tempfile.mkdtemp(prefix="vestral-wine-"))
        self.work_dir.mkdir(parents=True, exist_ok=True)
        self.prefix = self.work_dir / "prefix"
        self.drive_c = self.prefix / "drive_c"
        self.install_dir = self.drive_c / INSTALL_DIR
        self.env = {key: value for key, value in os.environ.items()
                    if key not in ("DISPLAY", "WAYLAND_DISPLAY", "WINEPREFIX", "WINESERVER")}
        self.env.update(WINEPREFIX=str(self.prefix), WINEARCH="win32", WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.callers: list[Caller] = []
        self.adapters: list[tuple[int, SimAdapter]] = []

    def run(self, *command: str, timeout: float = 60.0, cwd: pathlib.Path | None = None,
            check: bool = True) -> subprocess.CompletedProcess:
        # Output goes to files, not pipes: Wine's service processes, started by whichever
        # program comes first, inherit its output and live on, and a pipe would never end.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            try:
                process = subprocess.run(list(command), env=self.env, cwd=cwd or self.work_dir,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                         timeout=timeout)
            except subprocess.TimeoutExpired:
                raise HarnessError(f"{' '.join(command)}: no end within {timeout:.0f} s") from None
            out.seek(0)
            err.seek(0)
            done = subprocess.CompletedProcess(process.args, process.returncode,
                                               out.read().decode("latin-1"),
                                               err.read().decode("latin-1"))
        if check and done.returncode != 0:
            raise HarnessError(f"{' '.join(command)}: status {done.returncode}: "
                               f"{(done.stderr or done.stdout).strip()[-400:]}")
        return done

    def start_server(self) -> None:
        """Starts the prefix's Wine server on its own, kept until `shutdown`.

        A server that a caller program started would hold that caller's output pipes open, and
        it takes an opened pseudo-terminal as its controlling terminal: its hang-up message
        (an object dump) must go nowhere.
        """
        try:
            subprocess.run(["wineserver", "-p"], env=self.env, cwd=self.work_dir,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60, check=True)
        except (subprocess.TimeoutExpired, subprocess.CalledProcessError) as error:
            raise HarnessError(f"the Wine server did not start: {error}") from None
        # The first program brings Wine's services up; let it be one whose output goes nowhere.
        self.run("wine", "cmd.exe", "/c", "exit", timeout=120)

    def create(self) -> None:
        """Makes the prefix (once per run) and installs the DLL and the programs in it."""
        self.run("wineboot", "-i", timeout=300)
        self.run("wineserver", "-w", timeout=120)
        self.start_server()
        system_reg = (self.prefix / "system.reg").read_text(encoding="latin-1")
        # A 64-bit prefix would keep 32-bit programs' HKLM\Software apart from what reg writes.
        if "#arch=win32" not in system_reg:
            raise HarnessError("the prefix is not a 32-bit (win32) prefix")
        self.install_dir.mkdir(parents=True, exist_ok=True)
        for item in [self.build_dir / "VESTRAL.DLL", *sorted(self.build_dir.glob("*.exe"))]:
            shutil.copy2(item, self.install_dir / item.name)
        for sibling in ["VESFIL.DLL", "VESDEV.DLL"]:
            if (self.build_dir / sibling).exists():
                shutil.copy2(self.build_dir / sibling, self.install_dir / sibling)

    def restart(self) -> None:
        """Ends every Wine process, so the next one starts with fresh shared state."""
        for caller in self.callers:
            caller.kill()
        self.callers.clear()
        self.stop_adapters()
        self.run("wineserver", "-k", check=False, timeout=60)
        self.run("wineserver", "-w", check=False, timeout=60)
        self.start_server()

    def set_registry(self, key: str, values: dict[str, str | None]) -> None:
        """Sets string values (None deletes the value) with one import of a registry file."""
        lines = ["REGEDIT4", "", f"[{key}]"]
        for name, value in values.items():
            lines.append(f'"{_reg_text(name)}"=' + ("-" if value is None else f'"{_reg_text(value)}"'))
        path = self.work_dir / "values.reg"
        path.write_text("\r\n".join(lines) + "\r\n", encoding="latin-1")
        self.run("wine", "reg", "import", str(path), timeout=120)

    def set_log(self, level: str | None, path: str | None) -> None:
        self.set_registry(LOG_KEY, {"DebugLevel": level, "DebugFile": path})

    def fresh_log(self, level: str, path: str) -> pathlib.Path:
        """Logs at `level` to the C: `path`, starting from no file; returns the host file."""
        log = self.host_path(path)
        log.parent.mkdir(parents=True, exist_ok=True)
        if log.exists():
            log.unlink()
        self.set_log(level, path)
        return log

    def host_path(self, windows_path: str) -> pathlib.Path:
        """The host file of a C: path inside the prefix."""
        drive, _, rest = windows_path.partition(":")
        if drive.lower() != "c":
            raise HarnessError(f"not a C: path: {windows_path}")
        return self.drive_c.joinpath(*[part for part in rest.split("\\") if part])

    def link_com(self, number: int, device: str | None) -> None:
        """COM<number> of the prefix opens `device` (e.g. a pseudo-terminal's slave); None
        removes the link.

        The registry value is what Wine's mount manager keeps to when it (re)creates the
        port links, overriding the serial devices it finds on the machine; the link is what a
        CreateFileA of the name opens now.
        """
        self.set_registry(r"HKEY_LOCAL_MACHINE\Software\Wine\Ports", {f"COM{number}": device})
        link = self.prefix / "dosdevices" / f"com{number}"
        if link.is_symlink() or link.exists():
            link.unlink()
        if device is not None:
            link.symlink_to(device)

    def adapter(self, port: int, *options: str) -> SimAdapter:
        """A vestral-sim with `options` (its bus, its chip) as COM<port>, until
        `stop_adapters`."""
        if self.sim_program is None:
            raise HarnessError("no vestral-sim to run")
        adapter = SimAdapter(str(self.sim_program), list(options), f"vestral-sim on COM{port}")
        self.adapters.append((port, adapter))
        self.link_com(port, adapter.slave_path)
        return adapter

    def stop_adapters(self) -> None:
        """Stops every vestral-sim and takes its COM port away."""
        for port, adapter in self.adapters:
            adapter.stop()
            self.link_com(port, None)
        self.adapters.clear()

    def caller(self, name: str, *arguments: str, load: bool = True,
               program: pathlib.Path | None = None, cwd: pathlib.Path | None = None) -> Caller:
        """A caller process (`program`, a host path, run in the host folder `cwd`; by default
        the installed caller in its own folder); with `load`, once it has loaded the DLL."""
        caller = Caller(self, [*arguments] if load else [*arguments, "--no-load"], name,
                        program, cwd)
        self.callers.append(caller)
        if load:
            line = caller.answer(timeout=60)
            if line != "ok":
                raise HarnessError(f"{name}: loading VESTRAL.DLL answered {line!r}")
        return caller

    def exports(self) -> set[str]:
        """The names VESTRAL.DLL exports, read from its export table."""
        image = check_dll.PeImage((self.build_dir / "VESTRAL.DLL").read_bytes())
        return {name.decode("latin-1") for name, _, _ in image.exports()[1]}

    def shutdown(self) -> None:
        for caller in self.callers:
            caller.kill()
        self.callers.clear()
        for _, adapter in self.adapters:
            adapter.stop()
        self.adapters.clear()
        try:
            self.run("wineserver", "-k", check=False, timeout=60)
        except HarnessError:
            pass


def wait_until(condition, timeout: float, interval: float = 0.02):
    """Polls `condition` until it returns a true value or `timeout` seconds pass."""
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= end:
            return value
        time.sleep(interval)

"""The debug log's registry settings as a Windows process reads them: the real registry calls,
the default file on drive C:, and the error lines on the process's standard error."""
from __future__ import annotations

from wine_harness import Wine

NAME = "log settings: levels, default file and error lines read from the Wine registry"
REQUIRED_EXPORTS: set[str] = set()

DEFAULT_LOG = r"C:\mivellog.txt"
LOG = r"C:\vestral-settings\driver log.txt"
BAD_LEVEL = "ERROR, bad debug level found {}, should be a number!"
NOT_OPENED = "ERROR, Could not open debug file!"

# (DebugLevel, DebugFile, file that must hold the header, its level, error line)
CASES = [
    ("3", None, DEFAULT_LOG, 3, None),
    ("4x", LOG, LOG, 4, None),
    ("10", LOG, None, None, BAD_LEVEL.format("10")),
    ("-1", LOG, None, None, BAD_LEVEL.format("-1")),
    ("abc", LOG, None, None, None),
    ("0", LOG, None, None, None),
    ("2", r"C:\no such directory\driver log.txt", None, None, NOT_OPENED),
]


def run(wine: Wine) -> None:
    wine.restart()
    files = [wine.host_path(DEFAULT_LOG), wine.host_path(LOG)]
    files[1].parent.mkdir(parents=True, exist_ok=True)
    failures = []
    for level, path, written, written_level, error in CASES:
        for file in files:
            if file.exists():
                file.unlink()
        wine.set_log(level, path)
        caller = wine.caller(f"DebugLevel {level!r}")
        pid = int(caller.ok("pid"))
        caller.quit()
        case = f"DebugLevel {level!r}, DebugFile {path!r}"
        for file in files:
            expected = written is not None and file == wine.host_path(written)
            if file.exists() != expected:
                failures.append(f"{case}: {file.name} {'missing' if expected else 'created'}")
            elif expected:
                header = (f"\r\n__VESCOMX>> opened log level {written_level} at ").encode()
                text = file.read_bytes()
                if not text.startswith(header) or f"by process {pid:08X}\r\n".encode() not in text:
                    failures.append(f"{case}: {file.name} holds {text[:120]!r}")
        errors = [line for line in caller.all_errors() if line.startswith("ERROR")]
        if errors != ([error] if error else []):
            failures.append(f"{case}: standard error {errors}, expected {[error] if error else []}")
    wine.set_log(None, None)
    if failures:
        raise AssertionError("; ".join(failures))

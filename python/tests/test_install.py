"""The package installed as a user installs it, beside the libraries in one prefix, and run with
nothing set: it finds the library and the emulator from its own place.

VESTRAL_BUILD names the host build folder (cmake --install's source), VESTRAL_VERSION the
project's version."""
from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[1]
EXAMPLE = """
import vestral
with vestral.EmulatedAdapter() as a, vestral.Session(port=a.port) as s:
    print(list(s.search())); print(s.temperatures())
    print(sorted(str(d) for d in s.search()) == sorted(a.command("devices").split()))
import os
print(vestral.__file__)
print(os.path.exists(os.path.join(os.path.dirname(vestral.__file__), "py.typed")))
print(vestral.__version__)
"""


def run(*command, env=None) -> str:
    # Not from the source folder, whose vestral/ would be imported first.
    done = subprocess.run([str(c) for c in command], env=env, capture_output=True, text=True,
                          timeout=240, cwd="/")
    assert done.returncode == 0, f"{command}: {done.stdout}{done.stderr}"
    return done.stdout


@pytest.mark.parametrize("route", ["pip into a virtual environment", "cmake into ~/.local"])
def test_installed_it_finds_the_library_and_the_emulator_by_itself(route, tmp_path):
    build = os.environ.get("VESTRAL_BUILD")
    if not build:
        pytest.skip("VESTRAL_BUILD names no build to install")
    env = {key: value for key, value in os.environ.items()
           if key not in ("VESTRAL_LIBRARY", "VESTRAL_SIM", "VESTRAL_ROOT", "PYTHONPATH",
                          "PYTHONUSERBASE", "VIRTUAL_ENV")}
    if route.startswith("pip"):
        prefix = tmp_path / "env"
        run(sys.executable, "-m", "venv", "--system-site-packages", prefix)
        run("cmake", "--install", build, "--prefix", prefix)
        # From a copy: the build leaves its files beside the sources.
        shutil.copytree(SOURCE, tmp_path / "source", ignore=shutil.ignore_patterns("tests"))
        run(prefix / "bin" / "python", "-m", "pip", "install", "--no-build-isolation",
            "--no-index", "--no-cache-dir", "--quiet", tmp_path / "source", env=env)
        python = prefix / "bin" / "python"
        version = run(python, "-c", "import importlib.metadata as m; print(m.version('vestral'))",
                      env=env).strip()
        assert version == os.environ.get("VESTRAL_VERSION", version)
    else:
        prefix = tmp_path / "home" / ".local"
        run("cmake", "--install", build, "--prefix", prefix)
        run("cmake", "--install", build, "--prefix", prefix, "--component", "python")
        env["PYTHONUSERBASE"] = str(prefix)
        python = pathlib.Path(sys.executable)
    lines = run(python, "-c", EXAMPLE, env=env).splitlines()
    # The devices of the emulator's default bus and its thermometers' readings, as a one-line
    # program prints them: the device library was found beside the library, from the prefix.
    assert lines[0].startswith("[DeviceId('") and lines[2] == "True", lines
    assert lines[1].startswith("[Reading('") and "status=OK" in lines[1], lines
    assert "status=" not in lines[1].replace("status=OK", ""), lines
    assert pathlib.Path(lines[3]).is_relative_to(prefix)
    assert lines[4:] == ["True", os.environ.get("VESTRAL_VERSION", lines[5])]

"""The package installed as a user installs it, beside the libraries in one prefix, and run with
nothing set: it finds the library and the emulator from its own place.

VESTRAL_BUILD names the host build folder (cmake --install's source), VESTRAL_VERSION the
project's version."""
from __future__ import annotations

import json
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


METADATA = """
import importlib.metadata, json
data = importlib.metadata.metadata("vestral")
print(json.dumps({"version": data["Version"], "description": data.get_payload(),
                  "type": data["Description-Content-Type"], "summary": data["Summary"],
                  "author": data["Author"], "keywords": data["Keywords"],
                  "requires": data["Requires-Python"], "classifiers": data.get_all("Classifier")}))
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
        # From a copy, which the build must leave as it was (no build/, no vestral.egg-info/).
        source = tmp_path / "source"
        shutil.copytree(SOURCE, source, ignore=shutil.ignore_patterns("tests", "__pycache__"))
        files = sorted(source.rglob("*"))
        run(prefix / "bin" / "python", "-m", "pip", "install", "--no-build-isolation",
            "--no-index", "--no-cache-dir", "--quiet", source, env=env)
        assert sorted(source.rglob("*")) == files
        python = prefix / "bin" / "python"
        metadata = json.loads(run(python, "-c", METADATA, env=env))
        assert metadata["version"] == os.environ.get("VESTRAL_VERSION", metadata["version"])
        # The package's page is its README, with the rest of what an index shows.
        assert metadata["description"] == (SOURCE / "README.md").read_text()
        assert metadata["type"] == "text/markdown" and metadata["requires"] == ">=3.9"
        assert metadata["summary"] and metadata["author"] and metadata["keywords"]
        assert "Typing :: Typed" in metadata["classifiers"]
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


def test_the_tests_run_from_the_package_folder_with_nothing_set(tmp_path):
    env = {key: value for key, value in os.environ.items()
           if not key.startswith("VESTRAL_") and key not in ("PYTHONPATH", "VIRTUAL_ENV")}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
               "tests/test_bus.py::test_reset_says_what_answered_and_an_empty_bus_is_no_error",
               "tests/test_bus.py::test_search_finds_what_the_tool_finds_in_its_order_and_words"]
    build = os.environ.get("VESTRAL_BUILD")
    if build and pathlib.Path(build).resolve() == (SOURCE.parent / "build" / "host").resolve():
        done = subprocess.run(command, env=env, cwd=SOURCE, capture_output=True, text=True,
                              timeout=240)
        assert done.returncode == 0, done.stdout + done.stderr
        assert done.stdout.splitlines()[-1].startswith("4 passed in "), done.stdout
    # Without a build it says what to build.
    env["VESTRAL_BUILD"] = str(tmp_path / "nothing")
    done = subprocess.run(command, env=env, cwd=SOURCE, capture_output=True, text=True,
                          timeout=240)
    assert done.returncode == 4, done.stdout + done.stderr
    assert (f"the package's tests need the host build of the library, and {tmp_path}/nothing "
            "holds none: build it first") in done.stdout
    assert "cmake -S . -B build/host && cmake --build build/host" in done.stdout

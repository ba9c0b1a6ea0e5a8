#!/usr/bin/env python3
"""Runs the Windows build's checks: the DLL checker (and its own self-test), the version
resources, then every Wine scenario whose exports the DLL has, in one private prefix. One line
per check, then "N passed, N failed"; exit status 1 when any failed.

The scenarios that drive an adapter run the host's vestral-sim: --sim PATH, else $VESTRAL_SIM,
else build/host/sim/vestral-sim when it has been built; without one they are skipped, each with
a SKIP line.

Usage: run_all.py BUILD_WIN_DIR [--sim PATH] [--work-dir DIR] [--keep] [--only WORD]
"""
from __future__ import annotations

import argparse
import importlib
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time
import traceback

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE))

from wine_harness import HarnessError, Wine  # noqa: E402

SCENARIOS = ["smoke_scenario", "log_settings_scenario", "shared_section_scenario",
             "exports_scenario", "port_scenario", "session_scenario", "bus_setup_scenario",
             "bus_search_scenario", "sibling_load_scenario", "linked_callers_scenario",
             "tool_scenario", "devices_scenario"]
BUILT_SIM = ROOT / "build/host/sim/vestral-sim"
# Each scenario must end well within this; the whole run is bounded by the sum.
SCENARIO_LIMIT_S = 120
# The modules that carry a version resource, and the version it must give.
VERSIONED = ["VESTRAL.DLL", "VESFIL.DLL", "VESDEV.DLL", "vestral.exe"]
VERSION = re.search(r"project\(vestral VERSION ([0-9.]+)",
                    (ROOT / "CMakeLists.txt").read_text()).group(1)


class ScenarioTimeout(Exception):
    pass


def on_alarm(_signal, _frame):
    raise ScenarioTimeout(f"no end within {SCENARIO_LIMIT_S} s")


class Tally:
    def __init__(self) -> None:
        self.passed = 0
        self.failed = 0

    def report(self, name: str, ok: bool, began: float, detail: str = "") -> None:
        if ok:
            self.passed += 1
        else:
            self.failed += 1
        line = f"{'PASS' if ok else 'FAIL'} {name} ({time.monotonic() - began:.1f} s)"
        print(line + (f": {detail}" if detail else ""), flush=True)


def run_program(tally: Tally, name: str, command: list[str]) -> None:
    began = time.monotonic()
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=SCENARIO_LIMIT_S)
    except subprocess.TimeoutExpired:
        tally.report(name, False, began, "no end within the time limit")
        return
    detail = (done.stderr + done.stdout).strip()
    tally.report(name, done.returncode == 0, began, "" if done.returncode == 0 else "\n" + detail)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", type=pathlib.Path)
    parser.add_argument("--work-dir", type=pathlib.Path,
                        help="directory for the Wine prefix (default: a new temporary one)")
    parser.add_argument("--keep", action="store_true", help="keep the Wine prefix afterwards")
    parser.add_argument("--only", help="run only the scenarios whose module name holds this")
    parser.add_argument("--sim", type=pathlib.Path, default=os.environ.get("VESTRAL_SIM"),
                        help="the host's vestral-sim (default: $VESTRAL_SIM, else the built one)")
    args = parser.parse_args(argv)
    tally = Tally()
    sim = args.sim.resolve() if args.sim else (BUILT_SIM if BUILT_SIM.exists() else None)

    checker = [sys.executable, str(HERE / "check_dll.py")]
    run_program(tally, "checker: VESTRAL.DLL", checker + [str(args.build_dir / "VESTRAL.DLL")])
    run_program(tally, "checker: VESFIL.DLL", checker + [
        str(args.build_dir / "VESFIL.DLL"), "--def", str(ROOT / "src/exports/VESFIL.def"),
        "--no-shared-section"])
    run_program(tally, "checker: VESDEV.DLL", checker + [
        str(args.build_dir / "VESDEV.DLL"), "--def", str(ROOT / "siblings/vesdev/VESDEV.def"),
        "--header", str(ROOT / "include/vesdev.h"), "--no-shared-section"])
    run_program(tally, "checker refuses faulty DLLs",
                [sys.executable, str(HERE / "check_dll_test.py"),
                 str(args.build_dir / "VESTRAL.DLL"), str(args.build_dir / "VESFIL.DLL")])
    for module in VERSIONED:
        run_program(tally, f"version resource: {module}",
                    [sys.executable, str(HERE / "check_version_info.py"),
                     str(args.build_dir / module), "VESTRAL", VERSION])

    if shutil.which("wine") is None:
        tally.report("Wine prefix", False, time.monotonic(), "wine is not installed")
        print(f"{tally.passed} passed, {tally.failed} failed")
        return 1
    wine = Wine(args.build_dir, args.work_dir, sim)
    began = time.monotonic()
    try:
        wine.create()
    except (HarnessError, OSError) as error:
        tally.report("Wine prefix", False, began, str(error))
        wine.shutdown()
        print(f"{tally.passed} passed, {tally.failed} failed")
        return 1
    print(f"Wine prefix {wine.prefix} ready ({time.monotonic() - began:.1f} s)", flush=True)

    exports = wine.exports()
    try:
        for module_name in SCENARIOS:
            if args.only and args.only not in module_name:
                continue
            if not (HERE / f"{module_name}.py").exists():
                continue
            scenario = importlib.import_module(module_name)
            missing = sorted(scenario.REQUIRED_EXPORTS - exports)
            if missing:
                print(f"SKIP {scenario.NAME}: VESTRAL.DLL does not export {', '.join(missing)} yet",
                      flush=True)
                continue
            began = time.monotonic()
            if getattr(scenario, "NEEDS_ADAPTER", False):
                if sim is None:
                    print(f"SKIP {scenario.NAME}: no vestral-sim (build the host, give --sim PATH "
                          "or set VESTRAL_SIM)", flush=True)
                    continue
                if not os.access(sim, os.X_OK):
                    tally.report(scenario.NAME, False, began, f"vestral-sim {sim} cannot be run")
                    continue
            signal.signal(signal.SIGALRM, on_alarm)
            signal.alarm(SCENARIO_LIMIT_S)
            try:
                scenario.run(wine)
            except (AssertionError, HarnessError, ScenarioTimeout) as error:
                tally.report(scenario.NAME, False, began, str(error))
            except Exception:  # a scenario's own fault still ends in one FAIL line
                tally.report(scenario.NAME, False, began, traceback.format_exc())
            else:
                tally.report(scenario.NAME, True, began)
            finally:
                signal.alarm(0)
    finally:
        wine.shutdown()
        if not args.keep:
            shutil.rmtree(wine.work_dir, ignore_errors=True)
    print(f"{tally.passed} passed, {tally.failed} failed")
    return 0 if tally.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""The other programs as a user starts them: each says its version, and the benchmark and the
stress program refuse a bad option or value in the tool's words, with exit status 2, before
they start any work.

VESTRAL_BUILD names the host build folder; VESTRAL_VERSION the project's version;
VESTRAL_SANITIZE the build's sanitizers.
"""
from __future__ import annotations

import os
import pathlib
import subprocess
import unittest

BUILD = pathlib.Path(os.environ.get("VESTRAL_BUILD", pathlib.Path(__file__).parents[2] / "build/host"))
PROGRAMS = {"vestral": BUILD / "tools" / "vestral", "vestral-sim": BUILD / "sim" / "vestral-sim",
            "vestral-bench": BUILD / "bench" / "vestral-bench",
            "vestral_stress": BUILD / "tests" / "stress" / "vestral_stress"}


def run(program: str, *arguments: str) -> subprocess.CompletedProcess:
    return subprocess.run([str(PROGRAMS[program]), *arguments], capture_output=True, text=True,
                          timeout=60)


class Programs(unittest.TestCase):
    def test_each_says_its_version(self):
        version = os.environ.get("VESTRAL_VERSION", "")
        for program in PROGRAMS:
            with self.subTest(program=program):
                done = run(program, "--version")
                self.assertEqual((done.returncode, done.stderr), (0, ""), done)
                self.assertEqual(done.stdout.splitlines()[0], f"{program} {version}".strip())

    def test_bad_options_are_refused_in_the_tools_words(self):
        cases = [
            ("vestral-bench", ["--repetitions", "0"], '--repetitions needs a number from 1 to 1000, not "0"'),
            ("vestral-bench", ["--repetitions", "2.5"], '--repetitions needs a number from 1 to 1000, not "2.5"'),
            ("vestral-bench", ["--seconds", "-1"], '--seconds needs a number of seconds from 0.01 to 60, not "-1"'),
            ("vestral-bench", ["--seconds"], "--seconds needs a number of seconds"),
            ("vestral-bench", ["--only", "nothing"], '--only matches no operation, not "nothing" (the operations: search 1,'),
            ("vestral-bench", ["--path", "serial"], '--path needs socket or pty, not "serial"'),
            ("vestral-bench", ["--bogus"], "unknown option --bogus"),
            ("vestral_stress", ["--seconds", "0"], '--seconds needs a number from 1 to 86400, not "0"'),
            ("vestral_stress", ["--ports", "16"], '--ports needs a number from 1 to 15, not "16"'),
            ("vestral_stress", ["--traces"], "--traces needs a folder"),
            ("vestral_stress", ["--bogus"], "unknown option --bogus"),
        ]
        for program, arguments, message in cases:
            with self.subTest(program=program, arguments=arguments):
                done = run(program, *arguments)
                self.assertEqual((done.returncode, done.stdout), (2, ""), done)
                self.assertTrue(done.stderr.startswith(f"{program}: {message}"), done.stderr)
                self.assertTrue(done.stderr.endswith(f" (see {program} --help)\n"), done.stderr)

    @unittest.skipIf(os.environ.get("VESTRAL_SANITIZE", "OFF") not in ("", "OFF"),
                     "the sanitizers' runtime, loaded with the library the benchmark loads, leaks "
                     "records of its own")
    def test_the_benchmarks_quick_run_shows_no_figures(self):
        done = run("vestral-bench", "--quick", "--only", "ZNTouchReset")
        self.assertEqual(done.returncode, 0, done)
        lines = done.stdout.splitlines()
        self.assertEqual(lines[:-1], [f"ran once  socket  ZNTouchReset  speed {speed}  {pace}"
                                      for pace in ("paced", "unpaced") for speed in (0, 1)])
        self.assertEqual(lines[-1], "4 runs, each as the operation should (--quick: no figures)")


if __name__ == "__main__":
    unittest.main(verbosity=2)

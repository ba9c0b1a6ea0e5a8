#!/usr/bin/env python3
"""The systemd units of publish and serve as cmake --install writes them into a prefix of the
test's own: systemd-analyze verify takes them (which fails on an ExecStart that names a program
not there), and systemd-analyze security rates their sandbox OK.

VESTRAL_BUILD names the host build folder.
"""
from __future__ import annotations

import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD = pathlib.Path(os.environ.get("VESTRAL_BUILD", pathlib.Path(__file__).parents[2] / "build/host"))
UNITS = ("vestral-publish@.service", "vestral-serve@.service")
# "2.5 OK" or better: the sandbox may grow tighter, never looser than this.
WORST_EXPOSURE = 2.5


class Units(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        cls.prefix = pathlib.Path(tempfile.mkdtemp(prefix="vestral-units-test-"))
        subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(cls.prefix)],
                       check=True, capture_output=True)
        cls.folder = cls.prefix / "lib" / "systemd" / "system"

    @classmethod
    def tearDownClass(cls) -> None:
        shutil.rmtree(cls.prefix)

    def analyze(self, *arguments: str) -> subprocess.CompletedProcess:
        return subprocess.run(["systemd-analyze", *arguments], capture_output=True, text=True,
                              timeout=60)

    def test_the_units_run_the_tool_of_their_prefix_and_verify(self):
        for unit in UNITS:
            with self.subTest(unit=unit):
                text = (self.folder / unit).read_text()
                command = re.search(r"^ExecStart=(\S+)", text, re.M).group(1)
                self.assertEqual(command, str(self.prefix / "bin" / "vestral"))
                check = self.analyze("verify", str(self.folder / unit))
                self.assertEqual(check.returncode, 0, check.stderr)
                self.assertEqual(check.stderr, "")

    def test_the_sandbox_is_rated_ok(self):
        for unit in UNITS:
            with self.subTest(unit=unit):
                rating = self.analyze("security", "--offline=true", "--no-pager",
                                      str(self.folder / unit))
                found = re.search(r"Overall exposure level for \S+: (\d+\.\d)", rating.stdout)
                self.assertIsNotNone(found, rating.stdout + rating.stderr)
                self.assertLessEqual(float(found.group(1)), WORST_EXPOSURE, rating.stdout)

    def test_the_password_comes_as_a_credential(self):
        text = (self.folder / "vestral-publish@.service").read_text()
        self.assertRegex(text, r"(?m)^LoadCredential=mqtt:/etc/vestral/publish-%i\.credentials$")
        self.assertRegex(text, r"(?m)^ExecStart=.* publish --credentials %d/mqtt ")
        self.assertNotIn("VESTRAL_MQTT_PASSWORD", text)


if __name__ == "__main__":
    unittest.main(verbosity=2)

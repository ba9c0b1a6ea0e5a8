#!/usr/bin/env python3
"""The host package as a caller uses it: cmake --install of the build into a prefix of its own,
then an outside caller project (this folder) built against it through find_package(Vestral) and
through pkg-config, and run against the installed vestral-sim: each finds the devices of the
emulated bus, as the installed vestral tool does.

VESTRAL_BUILD names the host build folder, VESTRAL_LIBDIR its library folder below the prefix,
VESTRAL_CC the C compiler.
"""
from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tool"))
from tool_test import Lines, dotted, rom, walk_order  # noqa: E402

BUILD = pathlib.Path(os.environ.get("VESTRAL_BUILD", HERE.parents[1] / "build/host"))
LIBDIR = os.environ.get("VESTRAL_LIBDIR", "lib")
CC = os.environ.get("VESTRAL_CC", "cc")
DEVICES = {"28:1A2B": rom(0x28, 0x1A2B), "10:C0FFEE": rom(0x10, 0xC0FFEE), "01:42": rom(0x01, 0x42)}


def run(*command, env=None, cwd=None) -> subprocess.CompletedProcess:
    done = subprocess.run([str(c) for c in command], env=env, cwd=cwd, capture_output=True,
                          text=True, timeout=240)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, command))}: status {done.returncode}\n"
                             f"{done.stdout}{done.stderr}")
    return done


class Package(unittest.TestCase):
    def setUp(self) -> None:
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="vestral-package-test-"))
        self.prefix = self.folder / "prefix"
        self.simulator = None

    def tearDown(self) -> None:
        if self.simulator is not None and self.simulator.poll() is None:
            self.simulator.terminate()
            self.simulator.wait(10)
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_callers_built_against_the_installed_package_find_the_devices(self):
        run("cmake", "--install", BUILD, "--prefix", self.prefix)
        lib = self.prefix / LIBDIR
        self.assertEqual(os.readlink(lib / "libvestral.so"), "libvestral.so.3")
        self.assertTrue(os.readlink(lib / "libvestral.so.3").startswith("libvestral.so.3."))
        self.assertIn("(SONAME)             Library soname: [libvestral.so.3]",
                      run("readelf", "-d", lib / "libvestral.so").stdout)
        for installed in ["include/vestral.h", "include/vesdev.h", f"{LIBDIR}/libvesfil.so",
                          f"{LIBDIR}/libvesdev.so.3", "bin/vestral",
                          "bin/vestral-sim", "bin/vestral-bench",
                          f"{LIBDIR}/cmake/Vestral/VestralConfig.cmake",
                          f"{LIBDIR}/pkgconfig/vestral.pc", f"{LIBDIR}/pkgconfig/vesdev.pc", "share/man/man1/vestral.1",
                          "share/man/man1/vestral-sim.1",
                          "share/bash-completion/completions/vestral",
                          "share/bash-completion/completions/vestral-sim"]:
            self.assertTrue((self.prefix / installed).exists(), installed)

        # The caller through CMake: its imported target brings the header and the library.
        run("cmake", "-S", HERE, "-B", self.folder / "cmake-build",
            f"-DCMAKE_PREFIX_PATH={self.prefix}", f"-DCMAKE_C_COMPILER={CC}")
        run("cmake", "--build", self.folder / "cmake-build")
        # The caller through pkg-config, as a Makefile would build it.
        flags = run("pkg-config", "--cflags", "--libs", "vestral",
                    env=dict(os.environ, PKG_CONFIG_PATH=str(lib / "pkgconfig"))).stdout.split()
        run(CC, "-Wall", "-Werror", HERE / "find_devices.c", *flags, "-o", self.folder / "pc-caller")

        root = self.folder / "root"
        root.mkdir()
        bus = self.folder / "bus.txt"
        bus.write_text("\n".join(DEVICES) + "\n")
        self.simulator = subprocess.Popen(
            [self.prefix / "bin/vestral-sim", "--socket", root / "adapter.sock", "--com", "1",
             "--root", root, "--bus", bus, "--quiet"], stdout=subprocess.PIPE, text=True)
        Lines(self.simulator.stdout).until(r"^vestral-sim: COM1 of ")

        expected = [dotted(i) for i in walk_order(list(DEVICES.values()))]
        env = {key: value for key, value in os.environ.items() if key != "VESTRAL_REGISTRY_OVERLAY"}
        env["VESTRAL_ROOT"] = str(root)
        found = run(self.folder / "cmake-build" / "find_devices", env=env).stdout.splitlines()
        self.assertEqual(found, expected, "find_package caller")
        # pkg-config gives no run path: the library is found as any other in a prefix of its own.
        found = run(self.folder / "pc-caller", env=dict(env, LD_LIBRARY_PATH=str(lib))).stdout
        self.assertEqual(found.splitlines(), expected, "pkg-config caller")
        tool = run(self.prefix / "bin/vestral", env=env).stdout.splitlines()
        self.assertEqual([line.split()[0] for line in tool], expected, "installed tool")


if __name__ == "__main__":
    unittest.main(verbosity=2)

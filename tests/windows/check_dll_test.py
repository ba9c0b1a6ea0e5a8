#!/usr/bin/env python3
"""The DLL checker refuses what it is there to refuse: each case damages one thing in a copy of
the built DLL (or in its module definition) and expects the checker to name that fault.

Usage: check_dll_test.py VESTRAL.DLL [DEF]
"""
from __future__ import annotations

import pathlib
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import check_dll  # noqa: E402

DLL = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build-win/VESTRAL.DLL").resolve()
DEF = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else HERE.parents[1] / "src/exports/VESTRAL.def")


def section_header(data: bytes, name: bytes) -> int:
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count, optional_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    table = pe + 24 + optional_size
    for i in range(count):
        if data[table + 40 * i:table + 40 * i + 8].rstrip(b"\0") == name:
            return table + 40 * i
    raise LookupError(name)


def set_u16(data: bytearray, at: int, value: int) -> None:
    struct.pack_into("<H", data, at, value)


def set_u32(data: bytearray, at: int, value: int) -> None:
    struct.pack_into("<I", data, at, value)


def coff(data: bytearray) -> int:
    return struct.unpack_from("<I", data, 0x3C)[0] + 4


def not_shared(data: bytearray) -> None:
    set_u32(data, section_header(data, b"SHAREDAT") + 36, 0xC0000040)


def renamed_section(data: bytearray) -> None:
    at = section_header(data, b"SHAREDAT")
    data[at:at + 8] = b".shared\0"


def empty_section(data: bytearray) -> None:
    set_u32(data, section_header(data, b"SHAREDAT") + 8, 0)


def wrong_machine(data: bytearray) -> None:
    set_u16(data, coff(data), 0x8664)


def not_a_dll(data: bytearray) -> None:
    at = coff(data) + 18
    set_u16(data, at, struct.unpack_from("<H", data, at)[0] & ~0x2000)


def runtime_import(data: bytearray) -> None:
    image = check_dll.PeImage(bytes(data))
    rva, _ = image.directory(check_dll.DIR_IMPORT)
    at = image.offset(rva)
    while True:
        name_at = image.offset(struct.unpack_from("<I", data, at + 12)[0])
        name = image.c_string_at(name_at)
        if name.lower() == b"msvcrt.dll":
            data[name_at:name_at + len(name)] = b"libgcc.dll"
            return
        at += 20


def second_object_in_section(data: bytearray) -> None:
    image = check_dll.PeImage(bytes(data))
    number = 1 + [s.name for s in image.sections].index(b"SHAREDAT")
    # Move the first external symbol of another section into SHAREDAT.
    i = 0
    while i < image.symbol_count:
        at = image.symbol_table + 18 * i
        value, section, _, storage, aux = struct.unpack_from("<IhHBB", data, at + 8)
        if storage == 2 and section > 0 and section != number:
            struct.pack_into("<h", data, at + 12, number)
            struct.pack_into("<I", data, at + 8, value)
            return
        i += 1 + aux
    raise LookupError("no symbol to move")


def export_name_table(data: bytearray) -> tuple[check_dll.PeImage, int, int, int]:
    image = check_dll.PeImage(bytes(data))
    at = image.offset(image.directory(check_dll.DIR_EXPORT)[0])
    _, _, _, _, _, _, _, count, _, names, ordinals = struct.unpack_from("<IIHHIIIIIII", data, at)
    return image, count, image.offset(names), image.offset(ordinals)


def decorated_export(data: bytearray) -> None:
    image, _, names, _ = export_name_table(data)
    at = image.offset(struct.unpack_from("<I", data, names)[0])
    data[at] = ord("_")


def swapped_ordinals(data: bytearray) -> None:
    _, _, _, ordinals = export_name_table(data)
    first, second = struct.unpack_from("<HH", data, ordinals)
    struct.pack_into("<HH", data, ordinals, second, first)


def has_symbols(data: bytes) -> bool:
    return check_dll.PeImage(data).symbol_count > 0


def export_count(data: bytes) -> int:
    return len(check_dll.PeImage(data).exports()[1])


def run_checker(dll: pathlib.Path, definition: pathlib.Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(HERE / "check_dll.py"), str(dll), "--def", str(definition)],
                          capture_output=True, text=True, timeout=60)


class CheckerRefusesFaults(unittest.TestCase):
    def setUp(self) -> None:
        self.original = DLL.read_bytes()
        self.directory = tempfile.TemporaryDirectory()
        self.addCleanup(self.directory.cleanup)

    def check(self, data: bytes, definition_text: str | None = None) -> subprocess.CompletedProcess:
        dll = pathlib.Path(self.directory.name) / "VESTRAL.DLL"
        dll.write_bytes(data)
        definition = DEF
        if definition_text is not None:
            definition = pathlib.Path(self.directory.name) / "VESTRAL.def"
            definition.write_text(definition_text)
        return run_checker(dll, definition)

    def test_accepts_the_built_dll(self) -> None:
        done = self.check(self.original)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_refuses_damaged_images(self) -> None:
        cases = [
            (not_shared, "characteristics 0xc0000040", None),
            (renamed_section, "SHAREDAT found 0 times", None),
            (empty_section, "SHAREDAT is empty", None),
            (wrong_machine, "machine 0x8664", None),
            (not_a_dll, "not marked as a DLL", None),
            (runtime_import, "imports libgcc.dll", None),
            (second_object_in_section, "holds 2 data objects", has_symbols),
            (decorated_export, "decorated export name _", lambda d: export_count(d) >= 1),
            (swapped_ordinals, "exported at ordinal", lambda d: export_count(d) >= 2),
        ]
        for damage, fault, applies in cases:
            with self.subTest(damage.__name__):
                if applies is not None and not applies(self.original):
                    self.skipTest(f"{damage.__name__}: the DLL has nothing to damage that way")
                data = bytearray(self.original)
                damage(data)
                done = self.check(bytes(data))
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn(fault, done.stderr)

    def test_refuses_definitions_that_disagree(self) -> None:
        names = [name for name, _ in check_dll.read_def(DEF)[1]]
        header = "LIBRARY VESTRAL.DLL\nEXPORTS\n"
        numbered = lambda listed: header + "".join(f"    {n} @{i}\n" for i, n in enumerate(listed, 1))
        cases = [
            ("a name the DLL lacks", numbered(sorted(names + ["ZZNotThere"])),
             "in VESTRAL.def but not exported: ZZNotThere"),
            ("a decorated name", numbered(sorted(names + ["_OpenCOM@8"])), "decorated name _OpenCOM@8"),
            ("numbered from 0", header + "".join(f"    {n} @{i}\n" for i, n in enumerate(names + ["ZZ"])),
             "not numbered from 1"),
            # Byte-wise order puts upper case before lower case: "ZNb" < "Za".
            ("not in byte-wise order", numbered(sorted(names + ["Za", "ZNb"], key=str.lower)),
             "not numbered from 1 in byte-wise order"),
        ]
        if names:
            cases.append(("a name the DLL exports is missing", numbered(names[1:]),
                          f"exported but not in VESTRAL.def: {names[0]}"))
        for label, text, fault in cases:
            with self.subTest(label):
                done = self.check(self.original, text)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn(fault, done.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=1)

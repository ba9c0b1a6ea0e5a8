#!/usr/bin/env python3
"""The DLL checker refuses what it is there to refuse: each case damages one thing in a copy of
a built DLL (or in its module definition, or in the callers' header) and expects the checker to
name that fault.

Usage: check_dll_test.py VESTRAL.DLL [VESFIL.DLL]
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

DLL = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/windows/VESTRAL.DLL").resolve()
VESFIL = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else DLL.parent / "VESFIL.DLL").resolve()
DEF = HERE.parents[1] / "src/exports/VESTRAL.def"
VESFIL_DEF = HERE.parents[1] / "src/exports/VESFIL.def"
HEADER = HERE.parents[1] / "include/vestral.h"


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


def rename_symbol(data: bytearray, name: bytes, new_name: bytes) -> None:
    """Renames a COFF symbol whose name lives in the string table (longer than 8 bytes)."""
    image = check_dll.PeImage(bytes(data))
    at = data.find(name + b"\0", image.string_table)
    if at < 0 or len(new_name) != len(name):
        raise LookupError(name)
    data[at:at + len(name)] = new_name


def cdecl_export(data: bytearray) -> None:
    rename_symbol(data, b"_ZNClose@4", b"_ZNClose_4")


def wrong_argument_bytes(data: bytearray) -> None:
    rename_symbol(data, b"_ZNClose@4", b"_ZNClose@8")


def cdecl_search_state(data: bytearray) -> None:
    rename_symbol(data, b"_ZNSearchState@16", b"_ZNSearchState_16")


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


def run_checker(dll: pathlib.Path, definition: pathlib.Path, header: pathlib.Path,
                *options: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(HERE / "check_dll.py"), str(dll), "--def",
                           str(definition), "--header", str(header), *options],
                          capture_output=True, text=True, timeout=60)


def has_symbol(name: bytes):
    return lambda data: has_symbols(data) and name + b"\0" in data


class CheckerCase(unittest.TestCase):
    """Cases on copies of one built DLL."""
    DLL, DEF, OPTIONS = DLL, DEF, ()

    def setUp(self) -> None:
        self.original = self.DLL.read_bytes()
        self.directory = tempfile.TemporaryDirectory()
        self.addCleanup(self.directory.cleanup)

    def check(self, data: bytes, definition_text: str | None = None,
              header_text: str | None = None) -> subprocess.CompletedProcess:
        dll = pathlib.Path(self.directory.name) / self.DLL.name
        dll.write_bytes(data)
        definition, header = self.DEF, HEADER
        if definition_text is not None:
            definition = pathlib.Path(self.directory.name) / self.DEF.name
            definition.write_text(definition_text)
        if header_text is not None:
            header = pathlib.Path(self.directory.name) / HEADER.name
            header.write_text(header_text)
        return run_checker(dll, definition, header, *self.OPTIONS)

    def expect_refused(self, done: subprocess.CompletedProcess, *faults: str) -> None:
        self.assertEqual(done.returncode, 1, done.stderr)
        for fault in faults:
            self.assertIn(fault, done.stderr)

    def expect_damage_refused(self, cases) -> None:
        """Each (damage, fault, applies): the damaged copy is refused with that fault."""
        for damage, fault, applies in cases:
            with self.subTest(damage.__name__):
                if applies is not None and not applies(self.original):
                    self.skipTest(f"{damage.__name__}: the DLL has nothing to damage that way")
                data = bytearray(self.original)
                damage(data)
                self.expect_refused(self.check(bytes(data)), fault)

    def accepts_the_built_dll(self) -> None:
        done = self.check(self.original)
        self.assertEqual(done.returncode, 0, done.stderr)


class CheckerRefusesFaults(CheckerCase):
    def test_accepts_the_built_dll(self) -> None:
        self.accepts_the_built_dll()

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
            (cdecl_export, "ZNClose is not a standard-convention function",
             has_symbol(b"_ZNClose@4")),
            (wrong_argument_bytes, "ZNClose removes 8 bytes of arguments, its declaration has 4",
             has_symbol(b"_ZNClose@4")),
        ]
        self.expect_damage_refused(cases)

    def test_refuses_definitions_that_disagree(self) -> None:
        names = [name for name, _ in check_dll.read_def(DEF)[1]]
        header = "LIBRARY VESTRAL.DLL\nEXPORTS\n"
        numbered = lambda listed: header + "".join(f"    {n} @{i}\n" for i, n in enumerate(listed, 1))
        cases = [
            ("a name the DLL lacks", numbered(sorted(names + ["ZZNotThere"])),
             ["in VESTRAL.def but not exported: ZZNotThere",
              "VESTRAL.def lists ZZNotThere, which is not an export of VESTRAL.DLL"]),
            ("a decorated name", numbered(sorted(names + ["_OpenCOM@8"])),
             ["decorated name _OpenCOM@8"]),
            ("numbered from 0", header + "".join(f"    {n} @{i}\n" for i, n in enumerate(names + ["ZZ"])),
             ["not numbered from 1"]),
            # Byte-wise order puts upper case before lower case: "ZNb" < "Za".
            ("not in byte-wise order", numbered(sorted(names + ["Za", "ZNb"], key=str.lower)),
             ["not numbered from 1 in byte-wise order"]),
        ]
        if names:
            cases.append(("a name the DLL exports is missing", numbered(names[1:]),
                          [f"exported but not in VESTRAL.def: {names[0]}",
                           f"VESTRAL.def lacks {names[0]}, an export of VESTRAL.DLL"]))
        for label, text, faults in cases:
            with self.subTest(label):
                self.expect_refused(self.check(self.original, text), *faults)

    def test_device_library_exports_keep_their_ordinals(self) -> None:
        added = check_dll.PRODUCT_EXPORTS["VESDEV.DLL"]
        header = "LIBRARY VESDEV.DLL\nEXPORTS\n"
        cases = [  # the names in the definition's order; whether that holds
            ("as added", added, True),
            ("renumbered by name", sorted(added, key=str.encode), False),
            ("a later export before an earlier one", [added[-1]] + added[:-1], False),
        ]
        for label, listed, holds in cases:
            with self.subTest(label):
                path = pathlib.Path(self.directory.name) / "VESDEV.def"
                path.write_text(header + "".join(f"    {n} @{i}\n" for i, n in enumerate(listed, 1)))
                faults = check_dll.read_def(path)[2]
                self.assertEqual(faults == [], holds, faults)

    def test_refuses_a_header_that_disagrees(self) -> None:
        text = HEADER.read_text()
        declaration = next(d for d in check_dll.DECLARATION.finditer(text) if d[1] == "ZNSearch")
        cases = [
            ("an export undeclared", text[:declaration.start()] + text[declaration.end():],
             "vestral.h does not declare ZNSearch"),
            ("a declaration with an argument more",
             text.replace("ZNClose(int32_t session)", "ZNClose(int32_t session, int32_t more)"),
             "ZNClose removes 4 bytes of arguments, its declaration has 8"),
        ]
        for label, header_text, fault in cases:
            with self.subTest(label):
                self.expect_refused(self.check(self.original, header_text=header_text), fault)


class CheckerRefusesFaultySibling(CheckerCase):
    """The same checker on VESFIL.DLL: its one export, the standard calling convention, system
    imports only."""
    DLL, DEF, OPTIONS = VESFIL, VESFIL_DEF, ("--no-shared-section",)

    def test_accepts_the_built_dll(self) -> None:
        self.accepts_the_built_dll()

    def test_refuses_damaged_images(self) -> None:
        cases = [
            (runtime_import, "imports libgcc.dll", None),
            (cdecl_search_state, "ZNSearchState is not a standard-convention function",
             has_symbol(b"_ZNSearchState@16")),
        ]
        self.expect_damage_refused(cases)

    def test_refuses_definitions_that_disagree(self) -> None:
        text = "LIBRARY VESFIL.DLL\nEXPORTS\n    ZNSearchState @1\n    ZNSearchStates @2\n"
        self.expect_refused(self.check(self.original, text),
                            "VESFIL.def lists ZNSearchStates, which is not an export of VESFIL.DLL",
                            "in VESFIL.def but not exported: ZNSearchStates")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=1)

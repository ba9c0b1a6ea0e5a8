#!/usr/bin/env python3
"""Checks a built VESTRAL.DLL (or VESFIL.DLL) as the product callers load.

Reads the PE file itself and refuses it, with one line per fault, unless:
  - it is a PE32 image for i386 (machine 0x14C) marked as a DLL;
  - it has exactly one section SHAREDAT with characteristics 0xD0000040 (initialised data,
    shared, read, write), a non-zero size, holding one data object only (as far as the COFF
    symbol table, when present, tells);
  - its export table names exactly the module definition's names, each at the definition's
    ordinal, every one a plain name (no '@', no leading '_') exported as code, with no
    nameless or forwarded entries; the definition itself numbers its names from 1 in byte-wise
    order (VESDEV.DLL: in the order they were added, so that an export keeps its ordinal when
    others come), and lists exactly the product's exports (VESTRAL.DLL: the 33 of the callers'
    header, each declared there; VESFIL.DLL: ZNSearchState; VESDEV.DLL: the 12 of its header);
  - every export uses the standard calling convention and removes as many bytes of arguments
    as its declaration has (as far as the COFF symbol table, when present, tells: the function
    at the export's address is _NAME@BYTES);
  - it imports only DLLs that every Windows has (KERNEL32, ADVAPI32, msvcrt), none delay-loaded
    from elsewhere.

Usage: check_dll.py DLL [--def FILE] [--header FILE] [--no-shared-section]
Exit status 0 when every check passes, 1 when one fails, 2 when the file cannot be read.
"""
from __future__ import annotations

import argparse
import pathlib
import re
import struct
import sys

MACHINE_I386 = 0x14C
FILE_DLL = 0x2000
PE32_MAGIC = 0x10B
SHARED_SECTION = b"SHAREDAT"
SHARED_CHARACTERISTICS = 0xD0000040
SCN_MEM_EXECUTE = 0x20000000
SYSTEM_DLLS = {"kernel32.dll", "advapi32.dll", "msvcrt.dll"}
DIR_EXPORT, DIR_IMPORT, DIR_DELAY_IMPORT = 0, 1, 13
SYMBOL_EXTERNAL = 2
ROOT = pathlib.Path(__file__).resolve().parents[2]

# What each library of the product exports, whatever its module definition says.
PRODUCT_EXPORTS = {
    "VESTRAL.DLL": [
        "BreakCOM", "CloseCOM", "DSRHigh", "FlushCOM", "FreeCOM", "OpenCOM", "PowerCOM",
        "RTSCOM", "ReadCOM", "SetupCOM", "WriteCOM", "ZNBlockIO", "ZNBlockStream", "ZNClose",
        "ZNEndSession", "ZNExtendedStartSession", "ZNFirst", "ZNFirstAlarm", "ZNGetAdapterSpec",
        "ZNGetVersion", "ZNLine", "ZNMivelCom", "ZNMivelLevel", "ZNNext", "ZNNextAlarm",
        "ZNPortSetup", "ZNProgramPulse", "ZNSearch", "ZNSetup", "ZNTouchBit", "ZNTouchByte",
        "ZNTouchReset", "ZNValidSession",
    ],
    "VESFIL.DLL": ["ZNSearchState"],
    "VESDEV.DLL": ["VesdevFamily", "VesdevFamilyAt", "VesdevReadMemory", "VesdevReadTemperatures",
                   "VesdevSetResolution", "VesdevWriteMemory", "VesdevWriteMemoryReport",
                   "VesdevReadCounter", "VesdevReadSwitch", "VesdevResetActivity",
                   "VesdevSampleSwitch", "VesdevSetSwitch"],
}
# The libraries whose exports are numbered in the order they were added (PRODUCT_EXPORTS' order),
# not by their names: a later export comes last and every earlier one keeps its ordinal.
ORDINALS_AS_ADDED = {"VESDEV.DLL"}
# The libraries whose exports a callers' header declares (--header names it).
DECLARED_LIBRARIES = {"VESTRAL.DLL", "VESDEV.DLL"}
# Bytes of arguments of exports that no header of ours declares: four 32-bit values.
FIXED_ARGUMENT_BYTES = {"ZNSearchState": 16}
DECLARATION = re.compile(
    r"VES(?:TRAL|DEV)_EXPORT\s+\w+\s+VES(?:TRAL|DEV)_CALL\s+(\w+)\s*\(([^)]*)\)\s*;")


class Unreadable(Exception):
    """The file is not a PE image this checker can read."""


class Section:
    def __init__(self, name: bytes, virtual_size: int, rva: int, raw_size: int, raw_offset: int,
                 characteristics: int):
        self.name = name
        self.virtual_size = virtual_size
        self.rva = rva
        self.raw_size = raw_size
        self.raw_offset = raw_offset
        self.characteristics = characteristics

    def holds(self, rva: int) -> bool:
        return self.rva <= rva < self.rva + max(self.virtual_size, self.raw_size)


class PeImage:
    def __init__(self, data: bytes):
        self.data = data
        if len(data) < 0x40 or data[:2] != b"MZ":
            raise Unreadable("no MZ header")
        pe = self.u32(0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            raise Unreadable("no PE signature")
        coff = pe + 4
        (self.machine, section_count, _, self.symbol_table, self.symbol_count, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, coff)
        optional = coff + 20
        self.magic = self.u16(optional)
        self.directories: list[tuple[int, int]] = []
        if self.magic == PE32_MAGIC:
            directory_count = self.u32(optional + 92)
            for i in range(min(directory_count, 16)):
                self.directories.append(struct.unpack_from("<II", data, optional + 96 + 8 * i))
        table = optional + optional_size
        self.string_table = self.symbol_table + 18 * self.symbol_count
        self.sections: list[Section] = []
        for i in range(section_count):
            at = table + 40 * i
            name = data[at:at + 8].rstrip(b"\0")
            virtual_size, rva, raw_size, raw_offset = struct.unpack_from("<IIII", data, at + 8)
            characteristics = self.u32(at + 36)
            self.sections.append(Section(self.long_name(name), virtual_size, rva, raw_size,
                                         raw_offset, characteristics))

    def u16(self, at: int) -> int:
        if at < 0 or at + 2 > len(self.data):
            raise Unreadable(f"read past the end of the file at {at:#x}")
        return struct.unpack_from("<H", self.data, at)[0]

    def u32(self, at: int) -> int:
        if at < 0 or at + 4 > len(self.data):
            raise Unreadable(f"read past the end of the file at {at:#x}")
        return struct.unpack_from("<I", self.data, at)[0]

    def long_name(self, name: bytes) -> bytes:
        # Names longer than eight bytes are "/offset" into the COFF string table.
        if name.startswith(b"/") and name[1:].isdigit() and self.symbol_table:
            return self.c_string_at(self.string_table + int(name[1:]))
        return name

    def c_string_at(self, at: int) -> bytes:
        end = self.data.find(b"\0", at)
        if at < 0 or at >= len(self.data) or end < 0:
            raise Unreadable(f"unterminated string at {at:#x}")
        return self.data[at:end]

    def section_of(self, rva: int) -> Section | None:
        for section in self.sections:
            if section.holds(rva):
                return section
        return None

    def offset(self, rva: int) -> int:
        section = self.section_of(rva)
        if section is None or rva - section.rva >= section.raw_size:
            raise Unreadable(f"address {rva:#x} is in no section's file data")
        return section.raw_offset + rva - section.rva

    def string(self, rva: int) -> bytes:
        return self.c_string_at(self.offset(rva))

    def directory(self, index: int) -> tuple[int, int]:
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def exports(self) -> tuple[bytes, list[tuple[bytes, int, int]], int]:
        """The DLL name, (name, ordinal, rva) per named export, and the count of entries."""
        rva, size = self.directory(DIR_EXPORT)
        if rva == 0:
            return b"", [], 0
        at = self.offset(rva)
        (_, _, _, _, name_rva, base, function_count, name_count, functions, names,
         ordinals) = struct.unpack_from("<IIHHIIIIIII", self.data, at)
        entries = []
        for i in range(name_count):
            name = self.string(self.u32(self.offset(names + 4 * i)))
            index = self.u16(self.offset(ordinals + 2 * i))
            target = self.u32(self.offset(functions + 4 * index)) if index < function_count else 0
            entries.append((name, base + index, target))
        return self.string(name_rva), entries, function_count

    def export_range(self) -> tuple[int, int]:
        rva, size = self.directory(DIR_EXPORT)
        return rva, rva + size

    def imported_dlls(self, index: int, descriptor_size: int, name_field: int) -> list[str]:
        rva, _ = self.directory(index)
        if rva == 0:
            return []
        dlls = []
        at = self.offset(rva)
        while True:
            descriptor = self.data[at:at + descriptor_size]
            if len(descriptor) < descriptor_size:
                raise Unreadable("import table runs past the end of the file")
            if not any(descriptor):
                return dlls
            name_rva = struct.unpack_from("<I", descriptor, name_field)[0]
            dlls.append(self.string(name_rva).decode("latin-1"))
            at += descriptor_size

    def external_symbols(self) -> dict[int, list[bytes]] | None:
        """The names of the external COFF symbols at each address (rva); None without a
        table."""
        if not self.symbol_table or not self.symbol_count:
            return None
        found: dict[int, list[bytes]] = {}
        for number, section in enumerate(self.sections, 1):
            for name, value, storage in self.symbols_in(number) or []:
                if storage == SYMBOL_EXTERNAL:
                    found.setdefault(section.rva + value, []).append(name)
        return found

    def symbols_in(self, section_number: int) -> list[tuple[bytes, int, int]] | None:
        """(name, value, storage class) of the COFF symbols in a section; None without a table."""
        if not self.symbol_table or not self.symbol_count:
            return None
        found = []
        i = 0
        while i < self.symbol_count:
            at = self.symbol_table + 18 * i
            raw = self.data[at:at + 18]
            if len(raw) < 18:
                raise Unreadable("symbol table runs past the end of the file")
            value, number, _, storage, aux = struct.unpack_from("<IhHBB", raw, 8)
            if raw[:4] == b"\0\0\0\0":
                name = self.c_string_at(self.string_table + struct.unpack_from("<I", raw, 4)[0])
            else:
                name = raw[:8].rstrip(b"\0")
            if number == section_number:
                found.append((name, value, storage))
            i += 1 + aux
        return found


def read_header(path: pathlib.Path) -> dict[str, list[str]]:
    """The exports the callers' header declares, each with its parameters."""
    found = {}
    for name, parameters in DECLARATION.findall(path.read_text()):
        found[name] = [p.strip() for p in parameters.split(",") if p.strip() not in ("", "void")]
    return found


def read_def(path: pathlib.Path) -> tuple[str, list[tuple[str, int]], list[str]]:
    """The LIBRARY name, (name, ordinal) per export, and the faults of the definition itself."""
    library = ""
    exports: list[tuple[str, int]] = []
    faults: list[str] = []
    in_exports = False
    for number, raw in enumerate(path.read_text().splitlines(), 1):
        line = raw.split(";", 1)[0].strip()
        if not line:
            continue
        head = line.split()[0].upper()
        if head == "LIBRARY":
            library = line.split()[1] if len(line.split()) > 1 else ""
            in_exports = False
        elif head == "EXPORTS":
            in_exports = True
        elif in_exports:
            m = re.fullmatch(r"(\S+)\s+@(\d+)", line)
            if not m:
                faults.append(f"{path.name}:{number}: not 'NAME @ORDINAL': {raw.strip()}")
                continue
            exports.append((m.group(1), int(m.group(2))))
        else:
            faults.append(f"{path.name}:{number}: unexpected line: {raw.strip()}")
    names = [name for name, _ in exports]
    if len(set(names)) != len(names):
        faults.append(f"{path.name}: a name is listed twice")
    if library.upper() in ORDINALS_AS_ADDED:
        added = PRODUCT_EXPORTS[library.upper()]
        if exports != [(name, i) for i, name in enumerate(added, 1)]:
            faults.append(f"{path.name}: names are not numbered from 1 in the order they were "
                          f"added ({', '.join(added)}): an export keeps its ordinal")
    else:
        ordered = sorted(set(names), key=lambda n: n.encode())
        if exports != [(name, i) for i, name in enumerate(ordered, 1)]:
            faults.append(f"{path.name}: names are not numbered from 1 in byte-wise order "
                          "(run scripts/renumber-def)")
    for name in names:
        if "@" in name or name.startswith("_"):
            faults.append(f"{path.name}: decorated name {name}")
    return library, exports, faults


def check_shared_section(image: PeImage) -> list[str]:
    matches = [(i, s) for i, s in enumerate(image.sections) if s.name == SHARED_SECTION]
    if len(matches) != 1:
        return [f"section SHAREDAT found {len(matches)} times, expected once"]
    index, section = matches[0]
    faults = []
    if section.characteristics != SHARED_CHARACTERISTICS:
        faults.append(f"section SHAREDAT has characteristics {section.characteristics:#010x}, "
                      f"expected {SHARED_CHARACTERISTICS:#010x}")
    if section.virtual_size == 0:
        faults.append("section SHAREDAT is empty")
    if section.raw_size < section.virtual_size:
        # Shared pages must come from the file: the records' initial values live there.
        faults.append("section SHAREDAT has less file data than its size: part of it would be "
                      "zero-filled rather than initialised")
    symbols = image.symbols_in(index + 1)
    if symbols is not None:
        objects = [(name, value) for name, value, storage in symbols
                   if name != SHARED_SECTION and not name.startswith(b".")]
        if len(objects) != 1:
            listed = ", ".join(name.decode("latin-1") for name, _ in objects) or "none"
            faults.append(f"section SHAREDAT holds {len(objects)} data objects ({listed}), "
                          "expected the one record of shared state")
        elif objects[0][1] != 0:
            faults.append("the shared record does not start the SHAREDAT section")
    return faults


def check_product(library: str, wanted: list[tuple[str, int]], def_path: pathlib.Path,
                  header_path: pathlib.Path) -> tuple[list[str], dict[str, int]]:
    """The definition against the product's exports; the bytes of arguments of each export."""
    product = PRODUCT_EXPORTS.get(library.upper())
    if product is None:
        return [], dict(FIXED_ARGUMENT_BYTES)
    faults = []
    listed = {name for name, _ in wanted}
    for name in sorted(set(product) - listed):
        faults.append(f"{def_path.name} lacks {name}, an export of {library}")
    for name in sorted(listed - set(product)):
        faults.append(f"{def_path.name} lists {name}, which is not an export of {library}")
    argument_bytes = {name: FIXED_ARGUMENT_BYTES[name] for name in product
                      if name in FIXED_ARGUMENT_BYTES}
    if library.upper() in DECLARED_LIBRARIES:
        declared = read_header(header_path)
        for name in sorted(set(product) - set(declared)):
            faults.append(f"{header_path.name} does not declare {name}")
        for name in sorted(set(declared) - set(product)):
            faults.append(f"{header_path.name} declares {name}, which is not an export")
        # Every argument is a 32-bit value: an integer or a pointer.
        argument_bytes.update({name: 4 * len(parameters) for name, parameters in declared.items()})
    return faults, argument_bytes


def check_calling_convention(image: PeImage, have: dict[str, tuple[int, int]],
                             argument_bytes: dict[str, int]) -> list[str]:
    symbols = image.external_symbols()
    if symbols is None:
        return []
    faults = []
    for name, (_, rva) in sorted(have.items()):
        removed = [int(found.rsplit(b"@", 1)[1]) for found in symbols.get(rva, [])
                   if re.fullmatch(rb"_" + re.escape(name.encode()) + rb"@\d+", found)]
        if not removed:
            faults.append(f"{name} is not a standard-convention function (no symbol "
                          f"_{name}@N at its address)")
        elif name in argument_bytes and argument_bytes[name] not in removed:
            faults.append(f"{name} removes {removed[0]} bytes of arguments, its declaration has "
                          f"{argument_bytes[name]}")
    return faults


def check_exports(image: PeImage, def_path: pathlib.Path, header_path: pathlib.Path) -> list[str]:
    library, wanted, faults = read_def(def_path)
    product_faults, argument_bytes = check_product(library, wanted, def_path, header_path)
    faults += product_faults
    dll_name, entries, function_count = image.exports()
    if library and entries and dll_name.decode("latin-1").lower() != library.lower():
        faults.append(f"export table names the DLL {dll_name.decode('latin-1')}, "
                      f"the definition {library}")
    wanted_ordinal = dict(wanted)
    have = {name.decode("latin-1"): (ordinal, rva) for name, ordinal, rva in entries}
    for name in sorted(set(have) - set(wanted_ordinal)):
        faults.append(f"exported but not in {def_path.name}: {name}")
    for name in sorted(set(wanted_ordinal) - set(have)):
        faults.append(f"in {def_path.name} but not exported: {name}")
    low, high = image.export_range()
    for name, (ordinal, rva) in sorted(have.items()):
        if "@" in name or name.startswith("_"):
            faults.append(f"decorated export name {name}")
        if name not in wanted_ordinal:
            continue
        if ordinal != wanted_ordinal[name]:
            faults.append(f"{name} exported at ordinal {ordinal}, "
                          f"{def_path.name} gives {wanted_ordinal[name]}")
        if low <= rva < high:
            faults.append(f"{name} is forwarded to another DLL")
        else:
            section = image.section_of(rva)
            if section is None or not section.characteristics & SCN_MEM_EXECUTE:
                faults.append(f"{name} is not code (rva {rva:#x})")
    if function_count != len(entries):
        faults.append(f"export table has {function_count} entries for {len(entries)} names: "
                      "an export without a name")
    faults += check_calling_convention(image, have, argument_bytes)
    return faults


def check_imports(image: PeImage) -> list[str]:
    faults = []
    for dll in image.imported_dlls(DIR_IMPORT, 20, 12):
        if dll.lower() not in SYSTEM_DLLS:
            faults.append(f"imports {dll}, which not every Windows has")
    for dll in image.imported_dlls(DIR_DELAY_IMPORT, 32, 4):
        if dll.lower() not in SYSTEM_DLLS:
            faults.append(f"delay-loads {dll}, which not every Windows has")
    return faults


def check(dll_path: pathlib.Path, def_path: pathlib.Path, shared_section: bool,
          header_path: pathlib.Path = ROOT / "include/vestral.h") -> list[str]:
    image = PeImage(dll_path.read_bytes())
    faults = []
    if image.machine != MACHINE_I386:
        faults.append(f"machine {image.machine:#06x}, expected i386 ({MACHINE_I386:#06x})")
    if image.magic != PE32_MAGIC:
        faults.append(f"optional header magic {image.magic:#06x}, expected PE32 ({PE32_MAGIC:#06x})")
        return faults
    if not image.characteristics & FILE_DLL:
        faults.append("not marked as a DLL")
    if shared_section:
        faults += check_shared_section(image)
    faults += check_exports(image, def_path, header_path)
    faults += check_imports(image)
    return faults


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("dll", type=pathlib.Path)
    parser.add_argument("--def", dest="definition", type=pathlib.Path,
                        default=ROOT / "src/exports/VESTRAL.def")
    parser.add_argument("--header", type=pathlib.Path, default=ROOT / "include/vestral.h",
                        help="the callers' header that declares VESTRAL.DLL's exports")
    parser.add_argument("--no-shared-section", action="store_true",
                        help="the DLL has no shared section (VESFIL.DLL)")
    args = parser.parse_args(argv)
    try:
        faults = check(args.dll, args.definition, not args.no_shared_section, args.header)
    except (OSError, Unreadable, struct.error) as error:
        print(f"check_dll: {args.dll}: cannot read: {error}", file=sys.stderr)
        return 2
    for fault in faults:
        print(f"check_dll: {args.dll.name}: {fault}", file=sys.stderr)
    if faults:
        return 1
    print(f"check_dll: {args.dll.name}: PE32 i386 DLL, SHAREDAT, exports and imports as expected"
          if not args.no_shared_section else
          f"check_dll: {args.dll.name}: PE32 i386 DLL, exports and imports as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

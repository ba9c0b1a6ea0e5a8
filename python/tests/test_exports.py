"""The exports the package binds are the headers' own: each one declared in the callers' header
with the result and the arguments that the package gives ctypes, and the header's table of
exports the module definition's list, in the order of its ordinals."""
from __future__ import annotations

import ctypes
import pathlib
import re

import pytest

from vestral import _library

SOURCE = pathlib.Path(__file__).resolve().parents[2]

# The libraries: the package's record, the header, its table of exports, the module definition.
LIBRARIES = {
    "VESTRAL": (_library.VESTRAL, "include/vestral.h", "VESTRAL_EXPORTS",
                "src/exports/VESTRAL.def"),
    "VESDEV": (_library.VESDEV, "include/vesdev.h", "VESDEV_EXPORTS", "siblings/vesdev/VESDEV.def"),
}

# A C type of the headers and the ctypes type that stands for it.
# VESTRAL_RESULT is int16_t to every caller (the library widens it with its sign).
SCALARS = {"int32_t": ctypes.c_int32, "int16_t": ctypes.c_int16, "uint32_t": ctypes.c_uint32,
           "VESTRAL_RESULT": ctypes.c_int16}
POINTERS = {"int32_t": ctypes.POINTER(ctypes.c_int32), "uint32_t": ctypes.POINTER(ctypes.c_uint32),
            "uint8_t": ctypes.POINTER(ctypes.c_ubyte), "unsigned char": ctypes.POINTER(ctypes.c_ubyte),
            "char": ctypes.c_char_p, "void": ctypes.c_void_p}


def read(relative: str) -> str:
    path = SOURCE / relative
    if not path.exists():
        pytest.skip(f"{path} is not here")
    return path.read_text()


def declarations(header: str) -> dict:
    """{name: (result type, [argument types])} of every export the header declares."""
    found = {}
    for result, name, arguments in re.findall(
            r"VES(?:TRAL|DEV)_EXPORT\s+(\w+)\s+VES(?:TRAL|DEV)_CALL\s+(\w+)\(([^)]*)\);", header):
        types = []
        for argument in arguments.split(","):
            words = argument.replace("*", " * ").split()
            words = [word for word in words[:-1] if word != "const"]  # the name goes
            types.append(" ".join(words))
        found[name] = (result, types)
    return found


def ctypes_of(declared: str):
    """The ctypes type for a declared argument type: a scalar, a pointer, or "struct" for a
    pointer to one of the headers' records."""
    if declared.endswith(" *"):
        pointee = declared[:-2]
        return POINTERS.get(pointee, "struct" if pointee.startswith("Ves") else None)
    return SCALARS[declared]


@pytest.mark.parametrize("library", LIBRARIES)
def test_every_export_bound_is_declared_with_its_result_and_arguments(library):
    files, header, _, _ = LIBRARIES[library]
    declared = declarations(read(header))
    assert len(declared) >= 7
    for name, (result, arguments) in files.exports.items():
        assert name in declared, f"{header} does not declare {name}"
        result_type, argument_types = declared[name]
        assert result is SCALARS[result_type], name
        assert len(arguments) == len(argument_types), name
        for given, wanted in zip(arguments, map(ctypes_of, argument_types)):
            if wanted == "struct":
                assert issubclass(given._type_, ctypes.Structure), name
            else:
                assert given is wanted, (name, given, wanted)


@pytest.mark.parametrize("library", [name for name, row in LIBRARIES.items() if row[2]])
def test_the_headers_table_of_exports_is_the_module_definitions_list(library):
    _, header, table, definition = LIBRARIES[library]
    text = read(header)
    start = text.index(f"#define {table}(X)")
    rows = re.findall(r"X\((\w+)\)", text[start:text.index("\n\n", start)])
    listed = re.findall(r"^\s+(\w+) @(\d+)$", read(definition), re.MULTILINE)
    assert [(name, str(ordinal)) for ordinal, name in enumerate(rows, 1)] == listed
    assert set(rows) == set(declarations(text))

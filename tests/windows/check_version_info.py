#!/usr/bin/env python3
"""Checks the version resource of a Windows module of the build: a VS_VERSIONINFO with its fixed
part (file version) and the strings ProductName, FileVersion and FileDescription, the file
version the same in both.

Usage: check_version_info.py MODULE PRODUCT VERSION
Exit status 0 when it holds, 1 when not, 2 when the file cannot be read.
"""
from __future__ import annotations

import pathlib
import struct
import sys

FIXED_SIGNATURE = 0xFEEF04BD


def strings(data: bytes) -> dict[str, str]:
    """The StringFileInfo values: each String is wLength, wValueLength, wType, the key in
    UTF-16 ending in a NUL, padding to 32 bits, then the value in UTF-16."""
    found = {}
    for key in ("ProductName", "FileVersion", "FileDescription", "OriginalFilename"):
        encoded = key.encode("utf-16-le") + b"\0\0"
        at = data.find(encoded)
        if at < 6:
            continue
        value_length = struct.unpack_from("<H", data, at - 4)[0]  # in 16-bit characters
        start = at + len(encoded)
        start += (-start) % 4
        found[key] = data[start:start + 2 * value_length].decode("utf-16-le").rstrip("\0")
    return found


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    path, product, version = pathlib.Path(argv[0]), argv[1], argv[2]
    try:
        data = path.read_bytes()
    except OSError as error:
        print(f"check_version_info: {error}", file=sys.stderr)
        return 2
    faults = []
    fixed = data.find(struct.pack("<I", FIXED_SIGNATURE))
    if fixed < 0:
        faults.append("no VS_FIXEDFILEINFO")
    else:
        ms, ls = struct.unpack_from("<II", data, fixed + 8)
        numbers = f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}"
        if numbers != version:
            faults.append(f"fixed file version {numbers}, expected {version}")
    values = strings(data)
    for key, want in (("ProductName", product), ("FileVersion", version),
                      ("OriginalFilename", path.name)):
        if values.get(key) != want:
            faults.append(f"{key} is {values.get(key)!r}, expected {want!r}")
    if not values.get("FileDescription"):
        faults.append("no FileDescription")
    for fault in faults:
        print(f"check_version_info: {path.name}: {fault}")
    if not faults:
        print(f"check_version_info: {path.name}: {values['ProductName']} {values['FileVersion']}, "
              f"{values['FileDescription']}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

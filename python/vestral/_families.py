"""What a device is, from its family code (the first byte of its identity)."""
from __future__ import annotations

FAMILY_KINDS = {
    0x10: "temperature sensor",
    0x22: "temperature sensor",
    0x28: "temperature sensor",
    0x23: "EEPROM",
    0x2D: "EEPROM",
}


def family_kind(family: int) -> str:
    """"temperature sensor", "EEPROM", or "unknown"."""
    return FAMILY_KINDS.get(family, "unknown")

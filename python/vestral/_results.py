"""The result codes of the library's calls, by the names that the callers' header vestral.h
gives them (without its VESTRAL_ prefix), and the rows of its tables VESTRAL_RESULTS,
VESTRAL_RESET_RESULTS and VESTRAL_SETUP_RESULTS: name, value, and the words in which the
vestral tool reports the code. Then the device library's, the rows of vesdev.h's tables
VESDEV_RESULTS (name, value, words) and VESDEV_STATUSES (name, value, key, words: the status
as JSON names it, and in words). The package's tests hold these rows to the headers'."""
from __future__ import annotations

from typing import Final, Tuple

Row = Tuple[str, int, str]
StatusRow = Tuple[str, int, str, str]

SUCCESS: Final = 1
NO: Final = 0
PORT_NOT_SET_UP: Final = -1
NOT_SUPPORTED: Final = -3
NO_DEVICE_AT_RESET: Final = -7
BLOCK_TOO_LONG: Final = -8
COMMUNICATION_FAILURE: Final = -12
UNSOLICITED_ANSWER: Final = -13
INVALID_SESSION: Final = -200

# ZNTouchReset
NO_PRESENCE: Final = 0
PRESENCE: Final = 1
ALARMING_PRESENCE: Final = 2
BUS_SHORTED: Final = 3

# ZNSetup
ADAPTER_FOUND: Final = 1
ADAPTER_FOUND_BUS_SHORTED: Final = 2
NO_ADAPTER: Final = 3

RESULTS: Final[Tuple[Row, ...]] = (
    ("VESTRAL_SUCCESS", SUCCESS, "success"),
    ("VESTRAL_NO", NO, "no device"),
    ("VESTRAL_PORT_NOT_SET_UP", PORT_NOT_SET_UP, "port not set up"),
    ("VESTRAL_NOT_SUPPORTED", NOT_SUPPORTED, "not supported"),
    ("VESTRAL_NO_DEVICE_AT_RESET", NO_DEVICE_AT_RESET, "no device answered the reset"),
    ("VESTRAL_BLOCK_TOO_LONG", BLOCK_TOO_LONG, "block longer than 1024 bytes"),
    ("VESTRAL_COMMUNICATION_FAILURE", COMMUNICATION_FAILURE,
     "communication failure with the adapter"),
    ("VESTRAL_UNSOLICITED_ANSWER", UNSOLICITED_ANSWER, "unsolicited answer from the adapter"),
    ("VESTRAL_INVALID_SESSION", INVALID_SESSION, "invalid session"),
)
RESET_RESULTS: Final[Tuple[Row, ...]] = (
    ("VESTRAL_NO_PRESENCE", NO_PRESENCE, "no presence"),
    ("VESTRAL_PRESENCE", PRESENCE, "presence"),
    ("VESTRAL_ALARMING_PRESENCE", ALARMING_PRESENCE, "alarming presence"),
    ("VESTRAL_BUS_SHORTED", BUS_SHORTED, "bus shorted"),
)
SETUP_RESULTS: Final[Tuple[Row, ...]] = (
    ("VESTRAL_ADAPTER_FOUND", ADAPTER_FOUND, "adapter found"),
    ("VESTRAL_ADAPTER_FOUND_BUS_SHORTED", ADAPTER_FOUND_BUS_SHORTED, "adapter found, bus shorted"),
    ("VESTRAL_NO_ADAPTER", NO_ADAPTER, "port not opened or no adapter"),
)
DEVICE_RESULTS: Final[Tuple[Row, ...]] = (
    ("VESDEV_BAD_ARGUMENT", -300, "bad argument"),
    ("VESDEV_NO_LIBRARY", -301, "VESTRAL cannot be loaded from beside the device library"),
    ("VESDEV_BUS_SHORTED", -302, "the bus is shorted"),
)
DEVICE_STATUSES: Final[Tuple[StatusRow, ...]] = (
    ("VESDEV_OK", 0, "ok", "ok"),
    ("VESDEV_CRC_ERROR", 1, "crc_error", "crc error"),
    ("VESDEV_NOT_CONVERTED", 2, "not_converted", "not converted"),
    ("VESDEV_ABSENT", 3, "absent", "absent"),
    ("VESDEV_BUS_ERROR", 4, "bus_error", "bus error"),
    ("VESDEV_VERIFY_FAILED", 5, "verify_failed", "verify failed"),
    ("VESDEV_NOT_SUPPORTED", 6, "not_supported", "not supported"),
    ("VESDEV_SHORTED", 7, "shorted", "shorted"),
)

"""What a failure is: one exception class for each kind, carrying the export that reported it,
its result code and the result in the words that the vestral tool prints."""
from __future__ import annotations

from typing import Any, Optional, Tuple

from . import _results

# The words for a result, as the vestral tool gives them: first those of one export, then
# those that every bus export shares.
_WORDS_OF_FUNCTION = {
    **{("ZNSetup", value): words for _, value, words in _results.SETUP_RESULTS},
    **{("ZNTouchReset", value): words for _, value, words in _results.RESET_RESULTS},
    ("ZNExtendedStartSession", 0): "session not granted",
    ("OpenCOM", 0): "the port could not be opened",
    ("ZNMivelCom", 0): "the adapter's answers fell short",
    # The device library's statuses of one device, where a memory call fails with one.
    ("VesdevReadMemory", 3): "the device did not answer",
    ("VesdevReadMemory", 5): "the reads did not agree",
    ("VesdevReadMemory", 6): "not a memory",
    ("VesdevWriteMemory", 3): "the device did not answer",
    ("VesdevWriteMemory", 5): "it did not read back as written",
    ("VesdevWriteMemory", 6): "not a memory",
    ("VesdevWriteMemoryReport", 3): "the device did not answer",
    ("VesdevWriteMemoryReport", 5): "it did not read back as written",
    ("VesdevWriteMemoryReport", 6): "not a memory",
}
_WORDS = {value: words for _, value, words in _results.RESULTS}
# The device library's own results, beside those of the bus exports it passes on.
_WORDS_OF_DEVICE_LIBRARY = {value: words for _, value, words in _results.DEVICE_RESULTS}


def known_words(function: str, result: int) -> Optional[str]:
    """The words of a result that tell more than its number: a failure's, or what one export's
    result means ("presence"); None for a datum (a byte, a count) or a plain success."""
    # ZNMivelCom's 0 is a failed set, and the normal speed that a read gives.
    words = None if function == "ZNMivelCom" else _WORDS_OF_FUNCTION.get((function, result))
    if words is None and result < 0:
        words = result_words(function, result)
    return words


def result_words(function: str, result: int) -> str:
    """The result of an export in words, e.g. "communication failure with the adapter"."""
    words = _WORDS_OF_FUNCTION.get((function, result))
    if words is None and function.startswith("Vesdev"):
        words = _WORDS_OF_DEVICE_LIBRARY.get(result)
    return words if words is not None else _WORDS.get(result, "unknown result")


class Error(Exception):
    """A failure of the library, the adapter or the bus.

    ``text`` says what failed; when an export's result tells it, ``function`` names the export,
    ``result`` is its code and ``words`` the code's meaning. ``str()`` gives all of it, as the
    vestral tool's line does: "the bus reset on COM1 failed (ZNTouchReset: communication
    failure with the adapter, -12)".
    """

    text: str
    function: Optional[str]
    result: Optional[int]
    words: Optional[str]

    def __init__(self, text: str, function: Optional[str] = None,
                 result: Optional[int] = None) -> None:
        self.text = text
        self.function = function
        self.result = result
        self.words = (result_words(function, result)
                      if function is not None and result is not None else None)
        super().__init__(str(self))

    def __str__(self) -> str:
        if self.function is None or self.result is None:
            return self.text
        return f"{self.text} ({self.function}: {self.words}, {self.result})"

    def __reduce__(self) -> Tuple[Any, ...]:
        # Whole across processes (multiprocessing, concurrent.futures): the export and its
        # result come along, not only the line.
        return type(self), (self.text, self.function, self.result)


class NoDeviceError(Error):
    """No device answered where one must (a block's reset)."""


class ArgumentError(Error, ValueError):
    """An argument the call cannot take (also a ValueError)."""


class NoAdapterError(Error):
    """The port opened, but no adapter answered on it."""


class PortUnavailableError(Error):
    """The port cannot be opened: no such port, or a program that does not use the library
    has it; for a remote adapter, its server refused the connection or did not answer."""


class PortInUseError(Error):
    """Another program has the port: it was not granted in time, or it was taken over."""


class BusShortedError(Error):
    """The bus is shorted."""


class ExchangeError(Error):
    """The exchange with the adapter or the bus failed (the adapter has been resynchronised)."""


class NotSupportedError(Error):
    """The adapter cannot do what was asked (programming voltage, say)."""


class LibraryError(Error):
    """The library, its sibling VESFIL or the emulated adapter cannot be used."""


def operation_failed(operation: str, port: int, function: str, result: int) -> Error:
    """The failure for a bus export's negative result, e.g. "the bus reset on COM1 failed"."""
    if result == _results.INVALID_SESSION:
        return PortInUseError(f"COM{port} was taken over by another program during {operation}",
                              function, result)
    kind = {_results.NOT_SUPPORTED: NotSupportedError, _results.NO_DEVICE_AT_RESET: NoDeviceError,
            _results.BLOCK_TOO_LONG: ArgumentError}.get(result, ExchangeError)
    return kind(f"{operation} on COM{port} failed", function, result)

"""The checks of the package's arguments: a wrong type is a TypeError, a value of the right type
that the call cannot take an ArgumentError (a ValueError too), each saying what was expected."""
from __future__ import annotations

import math
import numbers
import operator
from typing import Tuple

from ._errors import ArgumentError


def kind_of(value: object) -> str:
    """The type of a value as a message names it: "str", "bool"."""
    return type(value).__name__


def whole_number(value: object, what: str) -> int:
    """`value` as an int: an int or anything with __index__, never a bool (True is no port)."""
    if not isinstance(value, bool):
        try:
            return operator.index(value)  # type: ignore[arg-type]
        except TypeError:
            pass
    raise TypeError(f"{what}, not {kind_of(value)} {value!r}")


def number_in(value: object, choices: Tuple[int, ...], what: str) -> int:
    """A whole number among `choices`: TypeError for another type, ArgumentError for another
    number."""
    number = whole_number(value, what)
    if number not in choices:
        raise ArgumentError(f"{what}, not {value!r}")
    return number


def port_number(value: object) -> int:
    """A port, 0 to 15."""
    return number_in(value, tuple(range(16)), "a port is 0 to 15")


def seconds(value: object, what: str) -> float:
    """A time in seconds: a real number, finite, not negative."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{what} is a number of seconds, not {kind_of(value)} {value!r}")
    time = float(value)
    if not math.isfinite(time) or time < 0:
        raise ArgumentError(f"{what} is a number of seconds, not {value!r}")
    return time

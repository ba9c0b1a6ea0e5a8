"""The package speaks of results as the vestral tool does: the same words for each export's
results, and the same kinds of failure (one exception class for each of the tool's exit codes).
Also what is not an identity, and where an installed package finds its prefix."""
from __future__ import annotations

import pathlib
import re

import pytest

import vestral
from vestral import _errors, _library

OUTCOME = pathlib.Path(__file__).resolve().parents[2] / "tools" / "outcome.cpp"

# The tool's exit codes and the class of the same failure.
CLASS_OF_EXIT = {"kNoDevice": vestral.NoDeviceError, "kBadArguments": vestral.ArgumentError,
                 "kPortInUse": vestral.PortInUseError, "kExchangeFailed": vestral.ExchangeError,
                 "kNotSupported": vestral.NotSupportedError}


def tool_source() -> str:
    if not OUTCOME.exists():
        pytest.skip(f"{OUTCOME} is not here")
    return OUTCOME.read_text()


def function_body(source: str, head: str) -> str:
    start = source.index(head)
    return source[start:source.index("\n}\n", start)]


def test_the_words_of_every_result_are_the_tools():
    body = function_body(tool_source(), "std::string ResultWords(")
    of_function = {}
    for function, block in re.findall(r'if \(Is\(function, "(\w+)"\)\) \{(.*?)\n  \}', body, re.S):
        for result, words in re.findall(r'case (-?\d+):\s*return "([^"]*)";', block):
            of_function[(function, int(result))] = words
    for function, result, words in re.findall(
            r'if \(Is\(function, "(\w+)"\) && result == (-?\d+)\) return "([^"]*)";', body):
        of_function[(function, int(result))] = words
    shared = body[body.rindex("switch (result)"):]
    common = {int(r): w for r, w in re.findall(r'case (-?\d+):\s*return "([^"]*)";', shared)}
    assert len(of_function) >= 10 and len(common) >= 9
    for (function, result), words in of_function.items():
        assert _errors.result_words(function, result) == words
    for result, words in common.items():
        assert _errors.result_words("ZNTouchByte", result) == words
    assert 'return "unknown result";' in body
    assert _errors.result_words("ZNTouchByte", -99) == "unknown result"


def test_each_negative_result_raises_the_class_of_the_tools_exit_code():
    body = function_body(tool_source(), "ExitCode ExitCodeOf(")
    exits = {int(r): code for r, code in re.findall(r"case (-?\d+):\s*return (k\w+);", body)}
    default = re.search(r"default:\s*return (k\w+);", body).group(1)
    for result in sorted(set(exits) | {-1, -12, -13}):
        failure = _errors.operation_failed("the block", 3, "ZNBlockIO", result)
        assert type(failure) is CLASS_OF_EXIT[exits.get(result, default)], result
        assert (failure.function, failure.result) == ("ZNBlockIO", result)
        assert isinstance(failure, vestral.Error)
    assert str(_errors.operation_failed("the block", 3, "ZNBlockIO", -200)) == (
        "COM3 was taken over by another program during the block (ZNBlockIO: invalid session, "
        "-200)")
    assert isinstance(_errors.operation_failed("the block", 3, "ZNBlockIO", -8), ValueError)


@pytest.mark.parametrize("text", ["28.0000A1B2C3D4", "28.0000A1B2C3D4.A1.00", "28D4C3B2A10000",
                                  "zz.0000A1B2C3D4.A1", b"\x28" * 7, b"\x28" * 9])
def test_what_is_not_an_identity(text):
    with pytest.raises(ValueError):
        vestral.DeviceId(text)


@pytest.mark.parametrize("package, prefix", [
    ("/home/me/.local/lib/python3.11/site-packages/vestral", "/home/me/.local"),
    ("/usr/lib/python3/dist-packages/vestral", "/usr"),
    ("/usr/local/lib/python3.11/dist-packages/vestral", "/usr/local"),
    ("/opt/env/lib64/python3.11/site-packages/vestral", "/opt/env"),
    ("C:/Program Files/Vestral/Lib/site-packages/vestral", "C:/Program Files/Vestral"),
    ("/work/source/python/vestral", None),
])
def test_the_prefix_of_an_installed_package(package, prefix):
    found = _library.install_prefix(pathlib.PurePosixPath(package))
    assert (str(found) if found is not None else None) == prefix

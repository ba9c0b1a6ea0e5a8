"""The package speaks of results as the vestral tool does: the same words for each export's
results, and the same kinds of failure (one exception class for each of the tool's exit codes);
the same words for what a reset, a level, a speed or a sensor's status is, and the tool's
defaults. Also what is not an identity, how the public names report themselves, and where an
installed package finds its prefix."""
from __future__ import annotations

import pathlib
import pickle
import re
import subprocess
import traceback

import pytest

import vestral
from vestral import _errors, _library, _results

SOURCE = pathlib.Path(__file__).resolve().parents[2]
OUTCOME = SOURCE / "tools" / "outcome.cpp"
HEADER = SOURCE / "include" / "vestral.h"
DEVICE_HEADER = SOURCE / "include" / "vesdev.h"

# The tool's exit codes and the class of the same failure.
CLASS_OF_EXIT = {"kNoDevice": vestral.NoDeviceError, "kBadArguments": vestral.ArgumentError,
                 "kPortInUse": vestral.PortInUseError, "kExchangeFailed": vestral.ExchangeError,
                 "kNotSupported": vestral.NotSupportedError}


def tool_source() -> str:
    if not OUTCOME.exists():
        pytest.skip(f"{OUTCOME} is not here")
    return OUTCOME.read_text()


def header_table(name: str, header: pathlib.Path = HEADER) -> tuple:
    """The rows of one of a header's tables: (name, value, words), or (name, value, key, words)
    for the device statuses."""
    if not header.exists():
        pytest.skip(f"{header} is not here")
    source = header.read_text()
    start = source.index(f"#define {name}(ROW)")
    table = source[start:source.index("\n\n", start)]
    return tuple((row, int(value), *(text for text in texts.split('", "')))
                 for row, value, texts in
                 re.findall(r'ROW\((VES(?:TRAL|DEV)_\w+), (-?\d+), "(.*)"\)', table))


def function_body(source: str, head: str) -> str:
    start = source.index(head)
    return source[start:source.index("\n}\n", start)]


@pytest.mark.parametrize("table, rows", [("VESTRAL_RESULTS", _results.RESULTS),
                                         ("VESTRAL_RESET_RESULTS", _results.RESET_RESULTS),
                                         ("VESTRAL_SETUP_RESULTS", _results.SETUP_RESULTS)])
def test_the_result_codes_are_the_headers(table, rows):
    assert header_table(table) == rows
    for name, value, _ in rows:
        assert getattr(_results, name[len("VESTRAL_"):]) == value


def test_the_device_librarys_results_and_statuses_are_its_headers():
    assert header_table("VESDEV_RESULTS", DEVICE_HEADER) == _results.DEVICE_RESULTS
    for _, value, words in _results.DEVICE_RESULTS:
        assert _errors.result_words("VesdevReadTemperatures", value) == words
    # A status's words are the tool's, and each row of the table is a member of Status.
    assert header_table("VESDEV_STATUSES", DEVICE_HEADER) == _results.DEVICE_STATUSES
    assert [(f"VESDEV_{member.name}", member.value, str(member)) for member in vestral.Status] == [
        (name, value, words) for name, value, _, words in _results.DEVICE_STATUSES]


def test_the_words_of_every_result_are_the_tools():
    body = function_body(tool_source(), "std::string ResultWords(")
    # The tool takes its words from the header's tables, as the package does ...
    for table, function in [("kSetupResults", "ZNSetup"), ("kResetResults", "ZNTouchReset")]:
        assert f'Is(function, "{function}")) words = WordsIn({table}, result);' in body
    assert "WordsIn(kResults, result)" in body
    for table, rows in [("SETUP", _results.SETUP_RESULTS), ("RESET", _results.RESET_RESULTS)]:
        function = "ZNSetup" if table == "SETUP" else "ZNTouchReset"
        for _, value, words in rows:
            assert _errors.result_words(function, value) == words
    for _, value, words in _results.RESULTS:
        assert _errors.result_words("ZNTouchByte", value) == words
    # ... and has words of its own for what 0 means to a few exports.
    of_function = {(function, int(result)): words for function, result, words in re.findall(
        r'if \(Is\(function, "(\w+)"\) && result == (-?\d+)\) return "([^"]*)";', body)}
    assert len(of_function) >= 3
    for (function, result), words in of_function.items():
        assert _errors.result_words(function, result) == words
    assert '"unknown result"' in body
    assert _errors.result_words("ZNTouchByte", -99) == "unknown result"


def test_each_negative_result_raises_the_class_of_the_tools_exit_code():
    body = function_body(tool_source(), "ExitCode ExitCodeOf(")
    value_of = {name: value for name, value, _ in _results.RESULTS}
    exits = {value_of[name]: code
             for name, code in re.findall(r"case (VESTRAL_\w+):\s*return (k\w+);", body)}
    default = re.search(r"default:\s*return (k\w+);", body).group(1)
    assert len(exits) >= 4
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
    with pytest.raises(vestral.ArgumentError):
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


def tool_words(file: str, function: str) -> dict:
    """What a function of the tool's sources returns for each case: {value: words}, the cases
    named by the headers' constants or by numbers."""
    path = SOURCE / "tools" / file
    if not path.exists() or not DEVICE_HEADER.exists():
        pytest.skip(f"{path} is not here")
    body = function_body(path.read_text(), function)
    constants = {row[0]: row[1] for row in
                 header_table("VESTRAL_RESET_RESULTS") + header_table("VESTRAL_RESULTS") +
                 header_table("VESDEV_STATUSES", DEVICE_HEADER)}
    constants.update((name, int(value)) for name, value in re.findall(
        r"#define (VESDEV_\w+) (-?\d+)", DEVICE_HEADER.read_text()))
    return {int(case) if case.lstrip("-").isdigit() else constants[case]: words
            for case, words in re.findall(r'case (\w+):\s*return "([^"]*)";', body)}


@pytest.mark.parametrize("enum, file, function", [
    (vestral.Presence, "commands/bus_commands.cpp", "const char* BusName("),
    (vestral.Level, "commands/power_commands.cpp", "const char* LevelName("),
    (vestral.Speed, "commands/adapter_commands.cpp", "const char* SpeedName("),
    (vestral.Power, "commands/temperature_commands.cpp", "const char* PowerWord("),
])
def test_the_words_of_a_reset_level_speed_and_power_are_the_tools(enum, file, function):
    words = tool_words(file, function)
    assert len(words) >= 2
    for member in enum:
        expected = words.get(member.value, "unknown")
        assert (str(member), f"{member}", f"{member:>20}") == (expected, expected,
                                                                f"{expected:>20}")
        if isinstance(member, int):  # a number still formats as one
            assert f"{member:d}" == str(member.value) and int(member) == member.value


def test_the_default_wait_is_the_tools(tool):
    done = subprocess.run([tool, "--help"], capture_output=True, text=True, timeout=60)
    default = re.search(r"--wait SECONDS .*?\(default ([0-9.]+)\)", done.stdout, re.DOTALL)
    assert default is not None, done.stdout
    assert vestral.Session().wait == float(default.group(1)) == 2.0


def test_a_family_shows_its_code_in_hexadecimal_as_an_identity_does():
    family = next(f for f in vestral.families() if f.code == 0x28)
    assert repr(family).startswith("Family(code=0x28, kind='temperature sensor', name=")
    assert eval(repr(family), {"Family": vestral.Family}) == family
    assert str(vestral.DeviceId("28.0000A1B2C3D4.A1")).startswith(f"{family.code:02X}.")


def test_public_names_are_the_packages_in_tracebacks_and_pickles():
    for name in vestral.__all__:
        assert getattr(vestral, name).__module__ == "vestral", name
    failure = _errors.operation_failed("the block", 3, "ZNBlockIO", -200)
    assert traceback.format_exception_only(type(failure), failure)[0].startswith(
        "vestral.PortInUseError: COM3 was taken over by another program during the block")
    again = pickle.loads(pickle.dumps(failure))
    assert (type(again), again.text, again.function, again.result, again.words, str(again)) == (
        vestral.PortInUseError, failure.text, "ZNBlockIO", -200, "invalid session", str(failure))
    for value in [vestral.DeviceId("28.0000A1B2C3D4.A1"), vestral.Status.CRC_ERROR,
                  vestral.Presence.ALARM, vestral.Error("words")]:
        for protocol in (0, pickle.HIGHEST_PROTOCOL):
            copy = pickle.loads(pickle.dumps(value, protocol))
            assert (type(copy), str(copy)) == (type(value), str(value))

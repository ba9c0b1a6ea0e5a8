#!/usr/bin/env python3
"""The manual pages and bash completions that the build makes, against what the programs
themselves say in --help: every command and option of vestral, vestral-sim and vestral-bench is
in its page and its completion, the tool's exit codes are in its page, and the completion offers
each command's own options with every command's, and no other command's.

VESTRAL_BUILD names the host build folder.
"""
from __future__ import annotations

import os
import pathlib
import re
import shutil
import subprocess
import sys
import unittest

BUILD = pathlib.Path(os.environ.get("VESTRAL_BUILD", pathlib.Path(__file__).parents[2] / "build/host"))
PROGRAMS = {"vestral": BUILD / "tools" / "vestral", "vestral-sim": BUILD / "sim" / "vestral-sim",
            "vestral-bench": BUILD / "bench" / "vestral-bench"}
PAGES = BUILD / "docs" / "man"
COMPLETIONS = BUILD / "docs" / "completions"


def help_of(program: str, *arguments: str) -> str:
    done = subprocess.run([str(PROGRAMS[program]), *arguments, "--help"], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


def entries(text: str, heading: str) -> list[str]:
    """The options that a section of a --help text lists, one entry each ("  --port N  ...")."""
    if heading and heading not in text:
        return []
    section = text.split(heading, 1)[1] if heading else text
    if heading:
        section = re.split(r"\n\S", section, maxsplit=1)[0]
    return re.findall(r"^  (--[a-z][a-z-]*)", section, re.MULTILINE)


def page_text(program: str) -> str:
    """The page as a reader sees it: formatted by groff where it is installed (its warnings
    fail the test), else the roff with its escapes taken out."""
    roff = (PAGES / f"{program}.1").read_text()
    if shutil.which("groff") is None:
        return roff.replace("\\-", "-").replace("\\&", "")
    done = subprocess.run(["groff", "-man", "-Tascii", "-P-cbou", "-ww", "-rLL=200n"], input=roff,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    return done.stdout


def complete(program: str, *words: str) -> set[str]:
    """What the completion offers for the last of `words` after the program's name."""
    line = [program, *words]
    script = (f"source {COMPLETIONS / program}\n"
              f"COMP_WORDS=({' '.join(repr(word) for word in line)})\n"
              f"COMP_CWORD={len(line) - 1}\n"
              f"_{program.replace('-', '_')}\n"
              "printf '%s\\n' \"${COMPREPLY[@]}\"\n")
    done = subprocess.run(["bash", "--norc", "--noprofile"], input=script, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return {word for word in done.stdout.splitlines() if word}


class Tool(unittest.TestCase):
    def setUp(self) -> None:
        self.help = help_of("vestral")
        self.commands = re.findall(r"^  ([a-z][a-z-]*)", self.help.split("Commands:\n", 1)[1]
                                   .split("\n\n", 1)[0], re.MULTILINE)
        self.every = entries(self.help, "Options (before or after the command):")
        self.own = {command: entries(help_of("vestral", command), "\nOptions:\n")
                    for command in self.commands}
        self.page = page_text("vestral")

    def test_every_command_option_and_exit_code_is_in_the_page(self):
        self.assertGreaterEqual(len(self.commands), 15)
        commands = self.page.split("\nCOMMANDS\n", 1)[1].split("\nOPTIONS\n", 1)[0]
        # Each command's part of the page, under its heading ("   search [--alarm]").
        parts = dict(re.findall(r"^   ([a-z][a-z-]*)\b(.*?)(?=^   \S|\Z)", commands,
                                re.MULTILINE | re.DOTALL))
        self.assertEqual(list(parts), self.commands)
        for command in self.commands:
            for option in self.own[command]:
                self.assertRegex(parts[command], rf"\n       {option}( |\n)", (command, option))
        options = self.page.split("\nOPTIONS\n", 1)[1].split("\nEXIT STATUS\n", 1)[0]
        for option in self.every:
            self.assertRegex(options, rf"\n       {option}( |\n)", option)
        codes = re.findall(r"^  (\d+) ", self.help.split("Exit status:\n", 1)[1], re.MULTILINE)
        self.assertIn("130", codes)
        status = self.page.split("\nEXIT STATUS\n", 1)[1].split("\nENVIRONMENT\n", 1)[0]
        self.assertEqual(re.findall(r"^       (\d+) ", status, re.MULTILINE), codes)

    def test_the_completion_offers_the_commands_and_each_ones_options(self):
        self.assertEqual(complete("vestral", ""), set(self.commands))
        self.assertEqual(complete("vestral", "--port", "3", ""), set(self.commands))
        self.assertEqual(complete("vestral", "te"), {"temp"})
        self.assertEqual(complete("vestral", "--"), set(self.every))
        for command in self.commands:
            self.assertEqual(complete("vestral", command, "--"),
                             set(self.every) | set(self.own[command]), command)
            self.assertEqual(complete("vestral", "--json", command, "--wait", "5", "--"),
                             set(self.every) | set(self.own[command]), command)
        # A command's first argument, where it is one of a few words; an option's value.
        self.assertEqual(complete("vestral", "help", ""), set(self.commands))
        self.assertEqual(complete("vestral", "mem", ""), {"read", "write"})
        self.assertEqual(complete("vestral", "level", "p"), {"pull-up", "program"})
        self.assertEqual(complete("vestral", "mem", "read", ""), set())
        self.assertEqual(complete("vestral", "--port", ""), set())
        here = pathlib.Path(__file__).name
        self.assertIn(str(pathlib.Path(__file__).parent / here),
                      complete("vestral", "--sim-bus", str(pathlib.Path(__file__).parent / "man")))


class OtherPrograms(unittest.TestCase):
    def test_every_option_of_the_emulator_and_the_benchmark_is_in_its_page_and_completion(self):
        for program in ("vestral-sim", "vestral-bench"):
            options = entries(help_of(program), "")
            self.assertGreaterEqual(len(options), 10, program)
            section = page_text(program).split("\nOPTIONS", 1)[1].split("\nSEE ALSO\n", 1)[0]
            for option in options:
                self.assertRegex(section, rf"\n       {option}( |\n)", (program, option))
            self.assertEqual(complete(program, "--"), set(options), program)
            self.assertEqual(complete(program, "--pacing", "--q"),
                             {option for option in options if option.startswith("--q")}, program)


if __name__ == "__main__":
    missing = [str(path) for path in [*PROGRAMS.values(), PAGES, COMPLETIONS] if not path.exists()]
    if missing:
        sys.exit(f"manual_test: build the host build first; missing: {', '.join(missing)}")
    unittest.main()

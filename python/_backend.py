"""The package's build backend: setuptools', leaving this folder as it found it. setuptools
writes build/ and vestral.egg-info/ beside the sources as it builds; each goes once the build
is done, unless it was there before."""
from __future__ import annotations

import contextlib
import os
import shutil
from typing import Any, Dict, Iterator, Optional

from setuptools import build_meta as _setuptools
from setuptools.build_meta import *  # noqa: F401,F403  (the hooks that need no wrapping)

_HERE = os.path.dirname(os.path.abspath(__file__))
_LEFT_BEHIND = ("build", "vestral.egg-info")
Settings = Optional[Dict[str, Any]]


@contextlib.contextmanager
def _leaving_no_trace() -> Iterator[None]:
    there = {name for name in _LEFT_BEHIND if os.path.lexists(os.path.join(_HERE, name))}
    try:
        yield
    finally:
        for name in _LEFT_BEHIND:
            if name not in there:
                shutil.rmtree(os.path.join(_HERE, name), ignore_errors=True)


def build_wheel(wheel_directory: str, config_settings: Settings = None,
                metadata_directory: Optional[str] = None) -> str:
    with _leaving_no_trace():
        return _setuptools.build_wheel(wheel_directory, config_settings, metadata_directory)


def build_sdist(sdist_directory: str, config_settings: Settings = None) -> str:
    with _leaving_no_trace():
        return _setuptools.build_sdist(sdist_directory, config_settings)


def prepare_metadata_for_build_wheel(metadata_directory: str,
                                     config_settings: Settings = None) -> str:
    with _leaving_no_trace():
        return _setuptools.prepare_metadata_for_build_wheel(metadata_directory, config_settings)


if hasattr(_setuptools, "build_editable"):
    def build_editable(wheel_directory: str, config_settings: Settings = None,
                       metadata_directory: Optional[str] = None) -> str:
        with _leaving_no_trace():
            return _setuptools.build_editable(wheel_directory, config_settings,
                                              metadata_directory)

    def prepare_metadata_for_build_editable(metadata_directory: str,
                                            config_settings: Settings = None) -> str:
        with _leaving_no_trace():
            return _setuptools.prepare_metadata_for_build_editable(metadata_directory,
                                                                   config_settings)

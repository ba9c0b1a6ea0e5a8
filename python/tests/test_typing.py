"""The type hints that py.typed promises: every public name of the package typed in full, as
pyright counts it (pyright from the npm registry; scripts/test.sh installs it)."""
from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

PACKAGE_SOURCE = pathlib.Path(__file__).resolve().parents[1]


def test_pyright_counts_every_public_name_as_typed(tmp_path):
    pyright = os.environ.get("VESTRAL_PYRIGHT") or shutil.which("pyright")
    if not pyright:
        pytest.skip("no pyright to count the package's types (npm install -g pyright)")
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_SOURCE))
    # From a folder of its own, so that no configuration of another project applies.
    done = subprocess.run([pyright, "--verifytypes", "vestral", "--pythonpath", sys.executable],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert f'Package directory: "{PACKAGE_SOURCE / "vestral"}"' in done.stdout, done.stdout
    assert "Type completeness score: 100%" in done.stdout.splitlines(), done.stdout
    assert done.returncode == 0, done.stdout + done.stderr

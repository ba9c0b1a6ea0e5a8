#!/usr/bin/env bash
# The Windows build's checks for CI: the DLL checker and the Wine scenarios.
# Usage: tests/windows/run_all.sh BUILD_WIN_DIR [--only WORD]
# Needs python3 and 32-bit Wine; every wait has a limit, and the Wine server of the run's
# private prefix is ended however the run ends.
set -uo pipefail
build_dir=${1:?usage: run_all.sh BUILD_WIN_DIR [--only WORD]}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vestral-wine.XXXXXX")
finish() {
  WINEPREFIX="$work/prefix" timeout 30 wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT TERM
timeout --kill-after=20 540 python3 "$here/run_all.py" "$build_dir" --work-dir "$work" "${@:2}"
status=$?
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  echo "run_all: the Windows checks did not end within 9 minutes" >&2
fi
exit "$status"

#!/usr/bin/env bash
# The main job on a fresh machine: installs what the host build needs, builds the vestral tool
# and runs it. Without arguments it runs "vestral search --sim": the devices on the bus of an
# emulated adapter inside the tool. With arguments it runs "vestral ARGUMENTS" instead, e.g.
#   bash scripts/run.sh info --sim
#   bash scripts/run.sh search --port 3
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh host
mkdir -p build
log=build/run-build.log
echo "run: building the vestral tool in build/host (output in $log)" >&2
if ! { cmake -S . -B build/host -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build build/host -j"$(nproc)" --target vestral_tool vestral-sim; } >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "run: the build failed; all of its output is in $log" >&2
  exit 1
fi
if [ $# -eq 0 ]; then
  set -- search --sim
fi
exec build/host/tools/vestral "$@"

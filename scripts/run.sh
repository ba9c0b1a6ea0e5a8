#!/usr/bin/env bash
# The main job on a fresh machine: installs what the host build needs, builds the vestral tool
# (with the emulator, and the benchmark that build/host/bench/vestral-bench runs) and runs it.
# Without arguments it runs "vestral search --sim": the devices on the bus of an emulated
# adapter inside the tool. With arguments it runs "vestral ARGUMENTS" instead, on that
# emulated adapter too unless they name a port or a bus of their own (--port N, --sim-bus FILE)
# or are the remote command, which sets up a port of the system root:
#   bash scripts/run.sh temp              # the emulated thermometers
#   bash scripts/run.sh mem read 2D.0000000C0DE5.EB 0 32
#   bash scripts/run.sh search --port 3   # the adapter on COM3
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh host
mkdir -p build
log=build/run-build.log
echo "run: building the vestral tool and the benchmark in build/host (output in $log)" >&2
if ! { cmake -S . -B build/host -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build build/host -j"$(nproc)" --target vestral_tool vestral-sim vestral-bench; } >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "run: the build failed; all of its output is in $log" >&2
  exit 1
fi
if [ $# -eq 0 ]; then
  set -- search
fi
emulated=yes
for argument in "$@"; do
  case "$argument" in
    --port | --port=* | --sim | --sim-bus | --sim-bus=* | remote) emulated=no ;;
  esac
done
if [ "$emulated" = yes ]; then
  set -- "$@" --sim
fi
exec build/host/tools/vestral "$@"

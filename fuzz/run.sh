#!/usr/bin/env bash
# Runs each fuzz target for a bounded time, starting from its seed corpus in fuzz/corpus/ (which
# it does not change), and fails on any finding: the finding's input is kept in
# BUILD/fuzz/findings/ and shown in the output. Prints how many inputs each target ran.
#   fuzz/run.sh BUILD [SECONDS]     (BUILD: a host build made with VESTRAL_FUZZ=ON)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
seconds=${2:-60}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings="$build/fuzz/findings"
status=0
for target in exports adapter; do
  mkdir -p "$work/$target"
  if ! "$build/fuzz/${target}_fuzzer" -max_total_time="$seconds" -timeout=20 -len_control=0 \
      -max_len=512 -print_final_stats=1 -artifact_prefix="$work/$target-" \
      "$work/$target" "fuzz/corpus/$target" >"$work/$target.log" 2>&1; then
    tail -n 40 "$work/$target.log"
    mkdir -p "$findings"
    cp "$work/$target"-* "$findings/" 2>/dev/null || true
    echo "fuzz: ${target}_fuzzer found a fault; its input is in $findings"
    status=1
    continue
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
  echo "fuzz: ${target}_fuzzer ran ${runs:-0} inputs in ${seconds} s, no finding"
done
exit $status

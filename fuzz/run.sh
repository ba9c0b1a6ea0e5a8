#!/usr/bin/env bash
# Runs each fuzz target for a bounded time, starting from its seed corpus in fuzz/corpus/ (which
# it does not change), and fails on any finding: the finding's input is kept in
# BUILD/fuzz/findings/ and shown in the output. Prints, for each target, the inputs it ran and
# how many a second, the coverage it reached (edges and features of what is compiled for
# coverage: the library and the fuzz world, not the host layer and the emulator; and the edges
# of the library's own sources, src/, alone), and what the target counted itself (export calls,
# answer streams).
# Inputs are up to 4096 bytes for the exports (room for a thousand calls) and 1024 for the
# adapter (room for its answer plan); MAX_LEN sets both.
#   fuzz/run.sh BUILD [SECONDS [MAX_LEN]]     (BUILD: a host build made with VESTRAL_FUZZ=ON)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
seconds=${2:-60}
max_len=${3:-}
# AddressSanitizer keeps 256 MB of freed memory aside by default (and its shadow), which took
# the targets past 450 MB; a smaller quarantine still catches a use after free of all but the
# oldest frees, and a shorter allocation stack costs less on every allocation. Options given by
# the caller come after these and so take precedence.
export ASAN_OPTIONS="quarantine_size_mb=16:malloc_context_size=4${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings="$build/fuzz/findings"
status=0
for target in exports adapter; do
  mkdir -p "$work/$target"
  length=${max_len:-$([ "$target" = exports ] && echo 4096 || echo 1024)}
  if ! "$build/fuzz/${target}_fuzzer" -max_total_time="$seconds" -timeout=20 -len_control=0 \
      -max_len="$length" -print_final_stats=1 -print_coverage=1 -artifact_prefix="$work/$target-" \
      "$work/$target" "fuzz/corpus/$target" >"$work/$target.log" 2>&1; then
    tail -n 40 "$work/$target.log"
    mkdir -p "$findings"
    cp "$work/$target"-* "$findings/" 2>/dev/null || true
    echo "fuzz: ${target}_fuzzer found a fault; its input is in $findings"
    status=1
    continue
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/$target.log" | tail -n 1 || true)
  edges=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  features=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  library=$(awk -v src="$PWD/src/" '/^(UN)?COVERED_FUNC:/ && index($NF, src) == 1 {
      split($5, edges, "/"); covered += edges[1]; all += edges[2] }
    END { if (all > 0) print covered " of " all }' "$work/$target.log")
  rate=$(( ${runs:-0} / (seconds > 0 ? seconds : 1) ))
  echo "fuzz: ${target}_fuzzer ran ${runs:-0} inputs in ${seconds} s (${rate} inputs/s)," \
    "coverage ${edges:-?} edges, ${features:-?} features (the library's own: ${library:-?}" \
    "edges), no finding"
  sed -n 's/^fuzzing: /fuzz:   /p' "$work/$target.log"
done
exit $status

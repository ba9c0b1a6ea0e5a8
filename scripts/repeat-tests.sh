#!/usr/bin/env bash
# Runs a built host suite again and again on a small busy machine: ctest pinned to two cores,
# with busy loops pinned beside it on the same cores, and says which tests failed in how many
# runs. A test that fails here fails in CI some day.
#
#   scripts/repeat-tests.sh [--runs N] [--build DIR] [--label L] [--cores LIST] [--jobs J]
#                           [--load K] [--regex R]
#
#   --runs N      runs of the suite (default 10)
#   --build DIR   the build directory (default build/host; also build/sanitized, build/thread)
#   --label L     only the tests with this ctest label (default: all, but "host" for a
#                 ThreadSanitizer build, which builds only those)
#   --cores LIST  the cores, as taskset takes them (default 0,1)
#   --jobs J      tests at once (default: as many as the cores, as CI on such a machine runs)
#   --load K      busy loops beside the tests (default: as many as the cores; 0 for none)
#   --regex R     only the tests whose names match (ctest -R)
#
# The logs of failed runs stay in DIR/repeat-logs/. The exit status is 0 when every run passed.
# Several of these may run at once, on other cores, each with logs of its own.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=10
build=build/host
label=
cores=0,1
jobs=
load=
regex=
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --label) label=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --load) load=$2; shift 2 ;;
    --regex) regex=$2; shift 2 ;;
    -h | --help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "repeat-tests: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done

if [ ! -f "$build/CTestTestfile.cmake" ]; then
  echo "repeat-tests: $build is not a built test tree (build it first, e.g. scripts/test.sh)" >&2
  exit 2
fi
build=$(cd "$build" && pwd)
core_count=$(taskset -c "$cores" nproc)
jobs=${jobs:-$core_count}
load=${load:-$core_count}

ctest_args=(-j"$jobs" --output-on-failure)
if grep -q '^VESTRAL_SANITIZE:[A-Z]*=thread$' "$build/CMakeCache.txt"; then
  export TSAN_OPTIONS="suppressions=$PWD/tests/host/tsan_suppressions.txt"
  label=${label:-host}
fi
[ -n "$label" ] && ctest_args+=(-L "$label")
[ -n "$regex" ] && ctest_args+=(-R "$regex")

# The load: busy loops on the same cores, ended by their ids whatever way this script ends.
loaders=()
stop_load() {
  for pid in "${loaders[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${loaders[@]}"; do wait "$pid" 2>/dev/null || true; done
  loaders=()
}
trap stop_load EXIT
trap 'exit 130' INT TERM
for _ in $(seq 1 "$load"); do
  taskset -c "$cores" bash -c 'while :; do :; done' &
  loaders+=($!)
done

logs=$build/repeat-logs/$(date +%Y%m%d-%H%M%S)-$$
mkdir -p "$logs"
declare -A failures=()
failed_runs=0
echo "repeat-tests: $runs runs of $build${label:+ (label $label)}${regex:+ (tests $regex)}" \
  "on cores $cores, $jobs at once, $load busy loops beside them"
for run in $(seq 1 "$runs"); do
  log=$logs/run-$run.log
  start=$SECONDS
  if (cd "$build" && taskset -c "$cores" ctest "${ctest_args[@]}") >"$log" 2>&1; then
    echo "run $run: passed in $((SECONDS - start)) s"
    rm -f "$log"
    continue
  fi
  failed_runs=$((failed_runs + 1))
  # ctest's closing list: "  12 - Suite.Name (Failed)" and the like.
  names=$(sed -n '/^The following tests FAILED:/,$p' "$log" |
          sed -n 's/^[[:space:]]*[0-9]\{1,\} - \(.*\) (.*)$/\1/p')
  while read -r name; do
    if [ -n "$name" ]; then failures[$name]=$(( ${failures[$name]:-0} + 1 )); fi
  done <<<"$names"
  echo "run $run: FAILED in $((SECONDS - start)) s: $(echo $names) (log: $log)"
done

echo "repeat-tests: $((runs - failed_runs)) of $runs runs passed"
if [ "$failed_runs" -gt 0 ]; then
  echo "failed tests (runs):"
  for name in "${!failures[@]}"; do printf '  %3d  %s\n' "${failures[$name]}" "$name"; done |
    sort -rn
  exit 1
fi

#!/usr/bin/env bash
# Holds the C and C++ files that a change touches to the repository's style: clang-format 14
# (.clang-format; a file it would change fails) and clang-tidy 14 (.clang-tidy; a warning
# fails), in the rooms already held to it. scripts/test.sh runs it.
#
# Usage: scripts/check-style.sh [--build DIR] [--all] [BASE]
#   BASE     the change is what the working tree holds beyond its merge base with BASE (default:
#            main, else origin/main); on BASE itself, its last commit
#   --all    every file of those rooms, touched or not
#   --build  the build whose compile_commands.json clang-tidy reads (default build/host);
#            clang-tidy sees the files that build compiles (not the Windows build's own)
set -euo pipefail
cd "$(dirname "$0")/.."

# The rooms held to the style; src/ and the rest join once they are formatted.
rooms=(tools siblings/vesdev tests/devices tests/tool include/vesdev.h)

build=build/host
all=false
base=
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --all) all=true; shift ;;
    -h|--help) sed -n '2,11s/^# \{0,1\}//p' "$0"; exit 0 ;;
    -*) echo "check-style: unknown option $1" >&2; exit 2 ;;
    *) base=$1; shift ;;
  esac
done

# The tools at the version the configurations name.
tool_of_version() {
  local name=$1
  if command -v "$name-14" >/dev/null; then
    echo "$name-14"
  elif command -v "$name" >/dev/null && "$name" --version | grep -q 'version 14\.'; then
    echo "$name"
  else
    echo "check-style: $name 14 is needed (Debian 12: apt-get install $name)" >&2
    exit 2
  fi
}
format=$(tool_of_version clang-format)
tidy=$(tool_of_version clang-tidy)

# The files to check: C and C++ sources and headers of the rooms that the change touches.
if $all || ! git rev-parse --git-dir >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- "${rooms[@]}" \
                         2>/dev/null || find "${rooms[@]}" -type f)
else
  if [ -z "$base" ]; then
    base=main
    git rev-parse --verify -q main >/dev/null || base=origin/main
  fi
  fork=$(git merge-base "$base" HEAD)
  if [ "$fork" = "$(git rev-parse HEAD)" ] && git rev-parse --verify -q HEAD~1 >/dev/null; then
    fork=HEAD~1  # on BASE itself: its last commit is the change
  fi
  mapfile -t files < <({ git diff --name-only --diff-filter=d "$fork" -- "${rooms[@]}"
                         git ls-files --others --exclude-standard -- "${rooms[@]}"; } | sort -u)
fi
mapfile -t files < <(printf '%s\n' "${files[@]}" | grep -E '\.(c|cpp|h)$' || true)
if [ ${#files[@]} -eq 0 ]; then
  echo "check-style: no C or C++ file of ${rooms[*]} is touched"
  exit 0
fi
failed=0

echo "check-style: $format on ${#files[@]} files"
if ! "$format" --dry-run -Werror "${files[@]}"; then
  echo "check-style: $format would change the files above: run it with -i on them" >&2
  failed=1
fi

# clang-tidy reads each source as its build compiles it. A header is checked inside the
# sources that include it: when one is touched, every source of the rooms is checked.
if [ ! -f "$build/compile_commands.json" ]; then
  echo "check-style: no $build/compile_commands.json: clang-tidy left out (configure $build)" >&2
  exit "$failed"
fi
if printf '%s\n' "${files[@]}" | grep -q '\.h$'; then
  mapfile -t sources < <(git ls-files --cached --others --exclude-standard -- "${rooms[@]}" |
                         grep -E '\.(c|cpp)$')
else
  mapfile -t sources < <(printf '%s\n' "${files[@]}" | grep -E '\.(c|cpp)$' || true)
fi
# Only what the build compiles: the other platform's files are not in its database.
compiled=$(grep -o '"file": *"[^"]*"' "$build/compile_commands.json" | sed 's/.*"\([^"]*\)"$/\1/')
checked=()
for source in "${sources[@]}"; do
  if grep -qxF "$PWD/$source" <<<"$compiled"; then checked+=("$source"); fi
done
if [ ${#checked[@]} -gt 0 ]; then
  echo "check-style: $tidy on ${#checked[@]} sources"
  jobs=$(nproc)
  if ! printf '%s\n' "${checked[@]}" |
      xargs -P "$(( jobs > 8 ? 8 : jobs ))" -n 4 "$tidy" -p "$build" --quiet 2>/dev/null; then
    echo "check-style: $tidy found the warnings above" >&2
    failed=1
  fi
fi
[ "$failed" -eq 0 ] && echo "check-style: clean"
exit "$failed"

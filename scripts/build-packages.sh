#!/usr/bin/env bash
# Builds the Debian packages of the host build (debian/): libvestral3, libvestral-dev, vestral
# and python3-vestral, into build/packages (or the folder given), from a copy of the tree's
# files (what git tracks and what it would track), so that the package build leaves the tree as
# it was. Then holds them to lintian: an error fails the build. Installs what is missing first.
#   bash scripts/build-packages.sh [FOLDER]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh packages
out=$(realpath -m "${1:-build/packages}")
version=$(dpkg-parsechangelog -S Version)
work=$(mktemp -d /tmp/vestral-packages-XXXXXX)
trap 'rm -rf "$work"' EXIT
source="$work/vestral-$version"
mkdir -p "$source" "$out"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
  tar --null -T - -cf - | tar -xf - -C "$source"
log="$out/build.log"
jobs=$(nproc)
jobs=$(( jobs > 8 ? 8 : jobs ))
echo "packages: building in $source (output in $log)"
# Debian's own tools and Python alone, as on a machine that builds packages: no python3 of a
# user's own from the PATH.
if ! (cd "$source" && env PATH=/usr/sbin:/usr/bin:/sbin:/bin dpkg-buildpackage -b -uc -us \
        -j"$jobs") >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "packages: the build failed; all of its output is in $log" >&2
  exit 1
fi
env PATH=/usr/sbin:/usr/bin:/sbin:/bin lintian --fail-on error "$work"/*.changes \
  >"$out/lintian.txt" 2>&1 || { cat "$out/lintian.txt" >&2; exit 1; }
rm -f "$out"/*.deb
mv "$work"/*.deb "$out"/
for deb in "$out"/*.deb; do
  printf '%-44s %8s bytes\n' "$(basename "$deb")" "$(stat -c %s "$deb")"
done

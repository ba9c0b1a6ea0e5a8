#!/usr/bin/env bash
# Puts the files of the npm package uplot@VERSION in third_party/uplot, after checking the
# tarball against INTEGRITY (the sha512-... of `npm view uplot@VERSION dist.integrity`, as read
# from a source you trust). The build embeds them; nothing is fetched at build or run time.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: scripts/vendor-uplot.sh VERSION INTEGRITY" >&2
  exit 2
fi
version=$1
integrity=$2
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "uplot@$version" >/dev/null)
tarball="$work/uplot-$version.tgz"
got="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
if [ "$got" != "$integrity" ]; then
  echo "vendor-uplot: the tarball's integrity is $got, not $integrity" >&2
  exit 1
fi
tar -xzf "$tarball" -C "$work"
cp "$work/package/LICENSE" "$work/package/dist/uPlot.iife.min.js" \
  "$work/package/dist/uPlot.min.css" third_party/uplot/
sed -i -e "s/^# uPlot .*/# uPlot $version/" -e "s/uplot@[0-9.]*/uplot@$version/" \
  -e "s|^\`sha512-.*\`|\`$integrity\`|" third_party/uplot/README.md
echo "vendor-uplot: third_party/uplot now holds uplot@$version"

#!/usr/bin/env bash
# Builds both builds on a fresh machine: the Windows product (VESTRAL.DLL, VESFIL.DLL,
# vestral.exe, the import libraries) and the Linux port (libvestral.so and its programs).
# Results are gathered in out/windows and out/host; cmake --install makes a proper install tree.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

cmake -S . -B build/host -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/host -j"$jobs"
cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/windows -j"$jobs"

mkdir -p out/host out/windows
cp build/windows/*.DLL build/windows/vestral.exe build/windows/libvestral.dll.a \
  build/windows/VESTRAL.lib out/windows/
# The library with its soname link: the tool loads libvestral.so.N from its own folder here.
cp -P build/host/libvestral.so* out/host/
for program in build/host/sim/vestral-sim build/host/tools/vestral build/host/libvesfil.so; do
  if [ -e "$program" ]; then cp "$program" out/host/; fi
done
printf "built:\n"; ls -1 out/windows/* out/host/*

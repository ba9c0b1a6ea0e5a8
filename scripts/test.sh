#!/usr/bin/env bash
# Builds and tests everything on a fresh machine: installs what is missing, runs the host tests
# plainly and under AddressSanitizer and UndefinedBehaviorSanitizer, then checks the Windows
# DLL and runs it under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
ctest_jobs=$(( jobs > 8 ? 8 : jobs ))

echo "== host build and tests"
cmake -S . -B build/host -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/host -j"$jobs"
(cd build/host && ctest -j"$ctest_jobs" --output-on-failure)

echo "== host tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/sanitized -DCMAKE_BUILD_TYPE=Debug -DVESTRAL_SANITIZE=ON >/dev/null
cmake --build build/sanitized -j"$jobs"
(cd build/sanitized && ctest -j"$ctest_jobs" --output-on-failure)

echo "== Windows build, its DLL, and the Wine runs"
cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/windows -j"$jobs"
if [ -f tests/windows/run_all.sh ]; then
  # The bus scenarios drive the host's emulated adapter on Wine's COM ports.
  bash tests/windows/run_all.sh build/windows --sim build/host/sim/vestral-sim
fi
echo "== all tests passed"

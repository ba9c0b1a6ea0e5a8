#!/usr/bin/env bash
# Builds and tests everything on a fresh machine: installs what is missing, runs the host tests
# (the Python package's among them) plainly, builds the Debian packages and installs, uses and
# purges them (scripts/test-packages.sh), then runs the host tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, builds the host Release build with GCC and runs the emulator's
# tests on it, runs the stress program and the stray answers on the real clock, runs the fuzz
# targets for a bounded time, then checks the Windows DLL and runs it under Wine. Warnings are
# errors in every build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
ctest_jobs=$(( jobs > 8 ? 8 : jobs ))
# A user's own build leaves warnings warnings; `VESTRAL_WERROR=OFF bash scripts/test.sh` does too.
werror=${VESTRAL_WERROR:-ON}

echo "== host build and tests"
cmake -S . -B build/host -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESTRAL_WERROR="$werror" >/dev/null
cmake --build build/host -j"$jobs"
(cd build/host && ctest -j"$ctest_jobs" --output-on-failure)

echo "== style: the C and C++ files this change touches, by clang-format and clang-tidy"
bash scripts/check-style.sh --build build/host

echo "== the Debian packages: built, held to lintian, installed, used with nothing set, purged"
bash scripts/test-packages.sh build/host

echo "== the benchmark, once in its quick mode (it keeps working; its figures mean nothing here)"
build/host/bench/vestral-bench --quick >/dev/null

echo "== host tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/sanitized -DCMAKE_BUILD_TYPE=Debug -DVESTRAL_SANITIZE=ON -DVESTRAL_WERROR="$werror" >/dev/null
cmake --build build/sanitized -j"$jobs"
(cd build/sanitized && ctest -j"$ctest_jobs" --output-on-failure)

# Release is what a user builds first, and GCC warns at its -O3 where -O2 does not: build all
# of it, and run the emulator's tests (the cheap part) on it.
echo "== host Release build with GCC, and the emulator's tests"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=gcc \
  -DCMAKE_CXX_COMPILER=g++ -DVESTRAL_WERROR="$werror" >/dev/null
cmake --build build/release -j"$jobs"
(cd build/release && ctest -j"$ctest_jobs" --output-on-failure -L sim)

echo "== the threaded host tests under ThreadSanitizer"
cmake -S . -B build/thread -DCMAKE_BUILD_TYPE=Debug -DVESTRAL_SANITIZE=thread -DVESTRAL_WERROR="$werror" >/dev/null
cmake --build build/thread -j"$jobs" --target vestral_host_tests
(cd build/thread && TSAN_OPTIONS="suppressions=$PWD/../../tests/host/tsan_suppressions.txt" \
  ctest -L host -j"$ctest_jobs" --output-on-failure)

echo "== stress: 8 caller processes on 4 emulated adapters, with faults, pauses and kills, for 20 s"
build/host/tests/stress/vestral_stress --seconds 20 --processes 8 --ports 4

echo "== a stray byte before the answers, on the real clock, beside busy loops on two cores"
build/host/tests/realtime/vestral_stray_answers --cores 0,1 --seconds 150

echo "== fuzzing, each target for a minute (clang, AddressSanitizer and UndefinedBehaviorSanitizer)"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVESTRAL_SANITIZE=ON -DVESTRAL_FUZZ=ON -DVESTRAL_WERROR="$werror" >/dev/null
cmake --build build/fuzz -j"$jobs" --target exports_fuzzer adapter_fuzzer
bash fuzz/run.sh build/fuzz 60

echo "== Windows build, its DLL, and the Wine runs"
cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release -DVESTRAL_WERROR="$werror" >/dev/null
cmake --build build/windows -j"$jobs"
if [ -f tests/windows/run_all.sh ]; then
  # The bus scenarios drive the host's emulated adapter on Wine's COM ports.
  bash tests/windows/run_all.sh build/windows --sim build/host/sim/vestral-sim
fi
echo "== all tests passed"

#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test VESTRAL: the host toolchain,
# GoogleTest and pkg-config; libmosquitto, libmicrohttpd and SQLite for the tool's publish and
# serve (and serve's history), with Debian's mosquitto broker, its clients and openssl for the
# tests that start a broker of their own; ser2net (the tests of remote adapters start their own); for the Windows build the
# mingw-w64 i686 cross compiler, the LLVM tools that make and prove the MSVC import library
# (llvm-dlltool, clang, lld-link) and 32-bit Wine; for the Python package, Debian's Python with
# venv, pip, setuptools and wheel (to install it offline), pytest (its tests) and mypy (its type
# hints). With the argument "host", only what the host build needs; with "python", that and
# what installing the Python package and running its tests need; clang's libFuzzer and
# sanitizer runtimes (the fuzz targets), ThreadSanitizer's runtime, Doxygen (the API
# reference) and groff (the man pages' test), clang-format and clang-tidy 14
# (scripts/check-style.sh), pyright from the npm registry (with Debian's Node.js and npm
# where they are missing: it counts the Python package's types), and Debian's chromium with
# puppeteer-core from the npm registry (the page's browser test) come with the full set; so do
# dpkg-dev, debhelper, dh-python with pybuild's pyproject plugin and lintian (the Debian
# packages), which the argument "packages" installs with the host and Python set alone.
# Does nothing when all is there.
set -euo pipefail

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev googletest)
[ -f /usr/include/mosquitto.h ] || need+=(libmosquitto-dev)
[ -f /usr/include/microhttpd.h ] || need+=(libmicrohttpd-dev)
[ -f /usr/include/sqlite3.h ] || need+=(libsqlite3-dev)
# publish's TLS context, the tool's JSON, and systemd-analyze for the test of the services' units.
[ -f /usr/include/openssl/ssl.h ] || need+=(libssl-dev)
[ -f /usr/include/nlohmann/json.hpp ] || need+=(nlohmann-json3-dev)
command -v systemd-analyze >/dev/null || need+=(systemd)
[ -x /usr/sbin/mosquitto ] || need+=(mosquitto)
command -v mosquitto_sub >/dev/null || need+=(mosquitto-clients)
command -v openssl >/dev/null || need+=(openssl)
if [ "${1:-}" != host ]; then
  [ -x /usr/bin/python3 ] || need+=(python3)
  for package in python3-venv python3-pip python3-setuptools python3-wheel python3-pytest \
      python3-mypy; do
    dpkg -s "$package" >/dev/null 2>&1 || need+=("$package")
  done
fi
full=false
if [ "${1:-}" != host ] && [ "${1:-}" != python ] && [ "${1:-}" != packages ]; then
  full=true
  command -v node >/dev/null || need+=(nodejs)
  command -v npm >/dev/null || need+=(npm)
  command -v pkg-config >/dev/null || need+=(pkg-config)
  command -v doxygen >/dev/null || need+=(doxygen)
  # serve --http's page is tested in Debian's chromium, driven by puppeteer-core from npm.
  [ -x /usr/bin/chromium ] || need+=(chromium)
  command -v groff >/dev/null || need+=(groff-base)
  command -v clang-format-14 >/dev/null || need+=(clang-format)
  command -v clang-tidy-14 >/dev/null || need+=(clang-tidy)
  [ -x /usr/sbin/ser2net ] || command -v ser2net >/dev/null || need+=(ser2net)
  command -v i686-w64-mingw32-g++-win32 >/dev/null || need+=(g++-mingw-w64-i686)
  command -v llvm-dlltool >/dev/null || need+=(llvm)
  command -v lld-link >/dev/null || need+=(lld)
  command -v clang >/dev/null || need+=(clang)
  command -v wine >/dev/null || need+=(wine)
  dpkg -s wine32:i386 >/dev/null 2>&1 || need+=(wine32:i386)
  # The fuzz targets: clang's libFuzzer and sanitizer runtimes; ThreadSanitizer's for g++.
  if ! command -v clang++ >/dev/null ||
      [ ! -f "$(clang++ -print-resource-dir)/lib/linux/libclang_rt.fuzzer-x86_64.a" ]; then
    need+=(libclang-rt-dev)
  fi
  dpkg -s libtsan2 >/dev/null 2>&1 || need+=(libtsan2)
fi
# The Debian packages (scripts/build-packages.sh): debhelper, pybuild for the Python package,
# lintian; the argument "packages" (scripts/build-packages.sh) asks for them with the host and
# Python set.
if $full || [ "${1:-}" = packages ]; then
  for package in dpkg-dev debhelper dh-python pybuild-plugin-pyproject python3-all \
      python3-setuptools python3-wheel lintian; do
    dpkg -s "$package" >/dev/null 2>&1 || need+=("$package")
  done
fi

if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
else
  sudo=
fi
# pyright, at the version whose count the package's test holds it to, after Node.js and npm.
pyright_version=1.1.414
install_pyright() {
  if $full && ! command -v pyright >/dev/null; then
    echo "setup: installing pyright@$pyright_version (npm)"
    $sudo npm install --global --no-audit --no-fund --loglevel=error "pyright@$pyright_version" \
      >/dev/null
  fi
}
# puppeteer-core for the page's browser test, at the versions and integrities of its lock file,
# into build/node of the source tree (no install scripts run); again when the lock changes.
install_browser_modules() {
  local lock=tests/tool/browser/package-lock.json folder=build/node
  if $full && { [ ! -d "$folder/node_modules/puppeteer-core" ] ||
      ! cmp -s "$lock" "$folder/package-lock.json"; }; then
    echo "setup: installing the browser test's npm packages in $folder"
    mkdir -p "$folder"
    cp tests/tool/browser/package.json "$lock" "$folder/"
    (cd "$folder" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
  fi
}
cd "$(dirname "$0")/.."
if [ ${#need[@]} -eq 0 ]; then
  install_pyright
  install_browser_modules
  exit 0
fi
echo "setup: installing ${need[*]}"
if printf '%s\n' "${need[@]}" | grep -q ':i386$'; then
  $sudo dpkg --add-architecture i386
fi
# Another install on the machine (an unattended upgrade, a second checkout's set-up) holds the
# package lock for a while: wait for it rather than fail.
lock=(-o DPkg::Lock::Timeout=900)
$sudo apt-get "${lock[@]}" update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get "${lock[@]}" install -y -qq "${need[@]}" >/dev/null
# The packages' own services would serve the machine's serial ports and a broker on port 1883;
# the tests start their own and need neither.
for service in ser2net mosquitto; do
  if printf '%s\n' "${need[@]}" | grep -qx "$service" && command -v systemctl >/dev/null; then
    $sudo systemctl disable --now "$service" >/dev/null 2>&1 || true
  fi
done
install_pyright
install_browser_modules

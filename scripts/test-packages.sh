#!/usr/bin/env bash
# The Debian packages as a user meets them: builds them (scripts/build-packages.sh, lintian
# included), installs them on this machine with apt-get, and with no variables set runs
# `vestral search --sim`, builds the C example of docs/callers.md with pkg-config and with
# CMake and runs it against the installed emulator, and imports the Python package with
# Debian's Python and finds the emulated devices through it. Then purges them and checks that
# nothing of them is left. Last, `cmake --install` of the host build into /usr/local, where the
# C example built with pkg-config runs with no variables too, and its files removed again.
# Whatever fails, the packages and the files in /usr/local are removed on the way out.
#
# Packages already on the machine, or VESTRAL in /usr/local, are a user's: the test leaves them
# alone and fails. One run
# at a time on a machine (a lock): another run's purge would pull the packages from under this
# one. While they are installed the machine's other builds keep to their own libraries: the
# suite loads each library by its path, and a program of the build that links one finds it by
# its run path (checked below).
#   bash scripts/test-packages.sh [BUILD]    BUILD: the host build (default build/host), whose
#                                            programs are checked and which is installed
set -euo pipefail
cd "$(dirname "$0")/.."
source_tree=$PWD
build=$(realpath -m "${1:-build/host}")
packages=$source_tree/build/packages
names=(libvestral3 libvestral-dev vestral python3-vestral)
# Debian's own programs and Python, and nothing else of the caller's environment.
clean=(env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin)
apt=(apt-get -o DPkg::Lock::Timeout=900 -y -qq)

fail() {
  echo "packages: $*" >&2
  exit 1
}

# A program of the build that links the libraries finds the build's own, whatever the system
# holds: its run path names the build folder.
if [ -d "$build" ]; then
  while IFS= read -r -d '' file; do
    needed=$(readelf -d "$file" 2>/dev/null | grep -E 'NEEDED.*\[lib(vestral|vesdev|vesfil)\.so' ||
               true)
    [ -n "$needed" ] || continue
    readelf -d "$file" | grep -E "RUNPATH.*\[([^]]*:)?$build[/:\]]" >/dev/null ||
      fail "$file links the libraries without a run path to $build"
  done < <(find "$build" -type f \( -perm -u+x -o -name '*.so*' \) -print0)
fi

version=$(dpkg-parsechangelog -S Version)
project=$(sed -n 's/^project(vestral VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ "$version" = "$project" ] || fail "debian/changelog gives $version, CMakeLists.txt $project"

bash scripts/build-packages.sh "$packages"

exec 9>/run/lock/vestral-packages-test.lock
flock -w 1800 9 || fail "another run of this test holds the machine's packages"
present=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${names[@]}" 2>/dev/null |
            awk '$2 != "not-installed" { print $1 }' || true)
if [ -n "$present" ]; then
  fail "$(echo $present) already on this machine; this test installs and purges them, so it" \
    "leaves them alone (apt-get purge ${names[*]} removes them)"
fi

work=$(mktemp -d /tmp/vestral-packages-test-XXXXXX)
simulator=
installed=no
local_installed=no
purge() {
  "${apt[@]}" purge "${names[@]}" >>"$work/apt.log" 2>&1
}
# What cmake --install put in /usr/local, by its manifest, and the folders it made there (those
# that were not there before it).
local_folders=(/usr/local/lib/cmake/Vestral /usr/local/lib/cmake /usr/local/lib/pkgconfig
               /usr/local/lib/systemd/system /usr/local/lib/systemd /usr/local/share/man/man1
               /usr/local/share/bash-completion/completions /usr/local/share/bash-completion)
made_folders=()
uninstall_local() {
  if [ -f "$build/install_manifest.txt" ]; then
    xargs -d '\n' rm -f <"$build/install_manifest.txt"
  fi
  for folder in "${made_folders[@]}"; do
    rmdir "$folder" 2>/dev/null || true
  done
  /sbin/ldconfig
}
stop_emulator() {
  if [ -n "$simulator" ]; then
    kill "$simulator" 2>/dev/null || true
    wait "$simulator" 2>/dev/null || true
    simulator=
  fi
}
finish() {
  local status=$?
  stop_emulator
  if [ "$installed" = yes ] && ! purge; then
    cat "$work/apt.log" >&2
    echo "packages: the packages could not be purged: apt-get purge ${names[*]}" >&2
    status=1
  fi
  if [ "$local_installed" = yes ]; then uninstall_local; fi
  rm -rf "$work"
  exit "$status"
}
# COM15 of the default system root (nothing set): the emulator removes its entry as it ends.
start_emulator() {
  "${clean[@]}" vestral-sim --socket "$work/adapter.sock" --com 15 --quiet >"$work/sim.out" 2>&1 &
  simulator=$!
  for _ in $(seq 300); do
    grep -q '^vestral-sim: COM15 of ' "$work/sim.out" && return 0
    kill -0 "$simulator" 2>/dev/null || { cat "$work/sim.out" >&2; fail "vestral-sim ended"; }
    sleep 0.1
  done
  cat "$work/sim.out" >&2
  fail "vestral-sim did not start"
}
# The example run with no variables finds the emulated bus's devices and its temperatures, with
# the libraries of `libdir` (the system's search finds them there).
run_example() {
  local program=$1 libdir=$2
  "${clean[@]}" "$program" 15 >"$work/devices.out" 2>&1 ||
    { cat "$work/devices.out" >&2; fail "$program failed"; }
  [ "$(grep -cE '^[0-9A-F]{2}\.[0-9A-F]{12}\.[0-9A-F]{2}$' "$work/devices.out")" = 5 ] &&
    grep -q '^28\.0000A1B2C3D4\.A1  21\.5000 C$' "$work/devices.out" ||
    { cat "$work/devices.out" >&2; fail "$program did not find the devices and temperatures"; }
  "${clean[@]}" ldd "$program" | grep -qE "libvestral\.so\.3 => $libdir/libvestral\.so\.3" ||
    fail "$program does not load libvestral.so.3 from $libdir"
}
trap finish EXIT
trap 'exit 130' INT TERM HUP

echo "packages: installing ${names[*]} with apt-get"
debs=()
for name in "${names[@]}"; do
  debs+=("$(ls "$packages/${name}_${version}_"*.deb)")
done
installed=yes
DEBIAN_FRONTEND=noninteractive "${apt[@]}" install --no-install-recommends "${debs[@]}" \
  >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install failed"; }
for name in "${names[@]}"; do
  dpkg-query -L "$name" >>"$work/files"
done

# The library is in the loader's cache (the ldconfig trigger), the services' user exists.
for soname in libvestral.so.3 libvesdev.so.3; do
  /sbin/ldconfig -p | awk -v soname="$soname" '$1 == soname && $NF ~ "^(/usr)?/lib/" { found = 1 }
    END { exit !found }' || fail "$soname is not in the loader's cache"
done
id -nG vestral | grep -qw dialout || fail "no system user vestral in the group dialout"

cd "$work"
echo "packages: vestral search --sim"
[ "$("${clean[@]}" sh -c 'command -v vestral')" = /usr/bin/vestral ] || fail "vestral is not /usr/bin/vestral"
"${clean[@]}" vestral search --sim >search.out 2>search.err || {
  cat search.out search.err >&2
  fail "vestral search --sim failed"
}
cat search.out search.err
[ "$(grep -cE '^[0-9A-F]{2}\.[0-9A-F]{12}\.[0-9A-F]{2} ' search.out)" = 5 ] ||
  fail "vestral search --sim did not list the 5 devices of the emulated bus"
"${clean[@]}" vestral-sim --help >/dev/null || fail "vestral-sim --help failed"
# The benchmark measures the installed library on the installed emulator.
"${clean[@]}" vestral-bench --quick --only ZNTouchReset >bench.out 2>&1 ||
  { cat bench.out >&2; fail "vestral-bench --quick failed"; }
"${clean[@]}" man -w vestral >/dev/null 2>&1 || [ ! -x /usr/bin/man ] || fail "no manual page vestral(1)"

echo "packages: the C example of docs/callers.md, built with pkg-config and with CMake"
sed -n '/^```c$/,/^```$/p' "$source_tree/docs/callers.md" | sed '1d;$d' >devices.c
[ -s devices.c ] || fail "docs/callers.md has no C example"
"${clean[@]}" sh -c 'cc -Wall -Werror devices.c $(pkg-config --cflags --libs vesdev) -o devices' ||
  fail "the C example does not build with pkg-config"
if readelf -d devices | grep -qE 'R(UN)?PATH'; then fail "the C example has a run path"; fi
cat >CMakeLists.txt <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(devices C)
find_package(Vestral 3 REQUIRED)
add_executable(devices devices.c)
target_link_libraries(devices PRIVATE Vestral::vestral Vestral::vesdev)
EOF
"${clean[@]}" sh -c 'cmake -S . -B cmake-build && cmake --build cmake-build' >cmake.log 2>&1 ||
  { cat cmake.log >&2; fail "the C example does not build with find_package(Vestral)"; }

start_emulator
for program in ./devices ./cmake-build/devices; do
  run_example "$program" "(/usr)?/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
done
cat devices.out

echo "packages: the Python package, with Debian's Python"
"${clean[@]}" /usr/bin/python3 -c '
import vestral
assert vestral.__file__.startswith("/usr/lib/python3/dist-packages/vestral/"), vestral.__file__
with vestral.EmulatedAdapter() as adapter, vestral.Session(port=adapter.port) as session:
    found = [str(device) for device in session.search()]
assert len(found) == 5, found
print("python3: vestral", vestral.__version__, "finds", len(found), "devices")
' || fail "the Python package does not work"
stop_emulator

echo "packages: purging them"
cd "$source_tree"
purge || { cat "$work/apt.log" >&2; fail "apt-get purge failed"; }
installed=no
left=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${names[@]}" 2>/dev/null |
         awk '$2 != "not-installed" { print $1 }' || true)
[ -z "$left" ] || fail "dpkg still knows $left"
while IFS= read -r path; do
  case "$path" in
    /. | /usr | /usr/bin | /usr/include | /usr/lib | /usr/lib/*-linux-gnu | /usr/lib/python3 | \
      /usr/lib/python3/dist-packages | /usr/share | /usr/share/doc | /usr/share/man | \
      /usr/share/man/man1 | /usr/lib/*/pkgconfig | /usr/lib/*/cmake | /usr/lib/systemd | \
      /usr/lib/systemd/system | /usr/share/bash-completion | \
      /usr/share/bash-completion/completions) ;;
    *) [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path is left after the purge" ;;
  esac
done <"$work/files"
if /sbin/ldconfig -p | grep -qE 'lib(vestral|vesdev)\.so'; then
  fail "the loader's cache still holds the libraries"
fi
[ ! -e /var/lib/vestral ] || fail "/var/lib/vestral is left after the purge"
[ ! -e "/tmp/vestral-$(id -u)/devices/com15" ] || fail "COM15 of the default root is left"

echo "packages: cmake --install to /usr/local, and the C example with no variables"
if ls /usr/local/lib/libvestral.so* /usr/local/lib/libvesdev.so* /usr/local/bin/vestral \
    /usr/local/include/vestral.h >/dev/null 2>&1; then
  fail "VESTRAL is in /usr/local already; this test installs there and removes it, so it leaves" \
    "that alone"
fi
for folder in "${local_folders[@]}"; do
  [ -e "$folder" ] || made_folders+=("$folder")
done
local_installed=yes
cmake --install "$build" --prefix /usr/local >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install to /usr/local failed"; }
grep -q 'ldconfig: the dynamic loader' "$work/install.log" ||
  { cat "$work/install.log" >&2; fail "cmake --install did not bring the loader's cache up to date"; }
cd "$work"
"${clean[@]}" sh -c 'cc -Wall -Werror devices.c $(pkg-config --cflags --libs vesdev) -o local-devices' ||
  fail "the C example does not build with pkg-config against /usr/local"
start_emulator
run_example ./local-devices /usr/local/lib
stop_emulator
cd "$source_tree"
uninstall_local
local_installed=no
while IFS= read -r path; do
  [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path is left in /usr/local"
done <"$build/install_manifest.txt"
for folder in "${made_folders[@]}"; do
  [ ! -e "$folder" ] || fail "$folder is left in /usr/local"
done
if /sbin/ldconfig -p | grep -qE 'lib(vestral|vesdev)\.so'; then
  fail "the loader's cache still holds the libraries of /usr/local"
fi

echo "packages: installed, used and removed cleanly, the packages and /usr/local alike:"
for deb in "${debs[@]}"; do
  printf '  %-36s %8s bytes, %6s kB installed\n' "$(basename "$deb")" "$(stat -c %s "$deb")" \
    "$(dpkg-deb -f "$deb" Installed-Size)"
done

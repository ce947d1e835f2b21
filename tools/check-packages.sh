#!/usr/bin/env bash
# Installs the built program into a scratch prefix and makes the packages, then checks what they
# hold: the program alone, where an application bundles it, and still working once installed.
#
#   tools/check-packages.sh [build/default]        the Linux build: install tree, .tar.gz, .deb
#   tools/check-packages.sh --windows build/windows  the Windows build: its .zip, run under Wine
set -euo pipefail
cd "$(dirname "$0")/.."

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
fail() { echo "check-packages: $*" >&2; exit 1; }

if [[ "${1:-}" == "--windows" ]]; then
    build="${2:-build/windows}"
    (cd "$build" && cpack -B "$scratch/packages" >"$scratch/cpack.log" 2>&1) || {
        cat "$scratch/cpack.log" >&2
        fail "cpack failed"
    }
    zip=("$scratch"/packages/*.zip)
    [[ -f "${zip[0]}" ]] || fail "cpack made: $(ls "$scratch/packages")"
    # Unpacked into an empty directory: the program and the licence notices, and no DLL.
    mkdir "$scratch/app"
    (cd "$scratch/app" && cmake -E tar xf "${zip[0]}")
    top=("$scratch"/app/*)
    [[ ${#top[@]} -eq 1 && -d "${top[0]}" ]] || fail "the .zip holds more than one top directory"
    app="${top[0]}"
    files="$(cd "$app" && find . -type f | sort)"
    programs="$(grep -v '^\./licenses/quaverlintock/' <<<"$files" || true)"
    [[ "$programs" == "./Quaverlintock.exe" ]] || fail ".zip holds: $files"
    for notice in qtbase/LICENSE.LGPL3 glog/COPYING; do
        grep -qx "./licenses/quaverlintock/$notice" <<<"$files" || fail ".zip lacks $notice"
    done
    # Run from there, beside a demonstration module, with no display: on and off again.
    printf 'module' >"$app/opengl32software.dll"
    for expected in opengl32.dll opengl32software.dll; do
        rc=0
        env -u DISPLAY -u WAYLAND_DISPLAY wine "$app/Quaverlintock.exe" --switch >/dev/null 2>&1 || rc=$?
        [[ $rc -eq 0 && -f "$app/$expected" ]] ||
            fail "the unpacked program did not switch (exit $rc): $(ls "$app")"
    done
    echo "check-packages: the .zip holds Quaverlintock.exe and its licence notices, and it switches"
    exit 0
fi

build="${1:-build/default}"

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
installed="$(cd "$scratch/prefix" && find . -type f | sort)"
expected="./bin/Quaverlintock
./lib/cmake/Quaverlintock/QuaverlintockConfig.cmake
./lib/cmake/Quaverlintock/QuaverlintockConfigVersion.cmake
./lib/cmake/Quaverlintock/QuaverlintockInstallBeside.cmake
./lib/cmake/Quaverlintock/QuaverlintockTargets-relwithdebinfo.cmake
./lib/cmake/Quaverlintock/QuaverlintockTargets.cmake"
[[ "$installed" == "$expected" ]] || fail "install put: $installed"
# Relocatable: no path of the build machine in the package files.
if grep -rl -e "$PWD" -e "$scratch" "$scratch/prefix/lib/cmake"; then
    fail "the CMake package names a path of this machine"
fi

# The installed program, beside a demonstration module, switches it on.
app="$scratch/prefix/bin"
printf 'module' >"$app/opengl32software.dll"
rc=0
env -u LOCALAPPDATA "$app/Quaverlintock" --switch 2>/dev/null || rc=$?
[[ $rc -eq 0 && -f "$app/opengl32.dll" && ! -e "$app/opengl32software.dll" ]] ||
    fail "installed program did not switch (exit $rc)"

(cd "$build" && cpack -B "$scratch/packages" >"$scratch/cpack.log" 2>&1) || {
    cat "$scratch/cpack.log" >&2
    fail "cpack failed"
}
tarball=("$scratch"/packages/*.tar.gz)
deb=("$scratch"/packages/*.deb)
[[ -f "${tarball[0]}" && -f "${deb[0]}" ]] || fail "cpack made: $(ls "$scratch/packages")"

files="$(tar tzf "${tarball[0]}" | grep -v '/$')"
[[ "${files#*/}" == "bin/Quaverlintock" ]] || fail "tarball holds: $files"

files="$(dpkg-deb -c "${deb[0]}" | awk '$1 !~ /^d/ {print $NF}')"
[[ "$files" == "./opt/quaverlintock/bin/Quaverlintock" ]] || fail ".deb holds: $files"
depends="$(dpkg-deb -f "${deb[0]}" Depends)"
for library in libqt5widgets5 libgoogle-glog; do
    [[ "$depends" == *"$library"* ]] || fail ".deb does not depend on $library: $depends"
done
echo "check-packages: install tree, .tar.gz and .deb hold the program alone"

#!/usr/bin/env bash
# Builds the whole Quaverlintock.exe for 64-bit Windows with mingw-w64 against Qt and glog built
# for Windows (tools/windows-deps.sh, cached), runs every test of the Windows backend under Wine,
# then checks the .zip package. Wine runs in a prefix of its own, made fresh in a temporary
# directory and removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/windows-deps.sh

prefix="$(mktemp -d)"
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$prefix"' EXIT
export WINEPREFIX="$prefix"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Without a display, as the program is mostly started: it must need none.
unset DISPLAY WAYLAND_DISPLAY
# Make the prefix once up front, so that no test pays for it.
wineboot --init >/dev/null 2>&1 || true
jobs="${QUAVERLINTOCK_JOBS:-$(nproc)}"
cmake --preset windows
cmake --build --preset windows -j "$jobs"
ctest --preset windows -j "$jobs"
tools/check-packages.sh --windows build/windows

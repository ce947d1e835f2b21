#!/usr/bin/env bash
# Cross-compiles the Windows backend and its tests with mingw-w64 and runs them under Wine, in a
# Wine prefix of its own that is made fresh in a temporary directory and removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh --windows

prefix="$(mktemp -d)"
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$prefix"' EXIT
export WINEPREFIX="$prefix"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Make the prefix once up front, so that no test pays for it.
wineboot --init >/dev/null 2>&1 || true
cmake --workflow --preset mingw-wine

#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test suite: the Linux build, its install
# rules and packages, the same suite under AddressSanitizer and UndefinedBehaviorSanitizer, and
# the whole Quaverlintock.exe cross-compiled with mingw-w64 (its Qt and glog built once into a
# per-user cache) with its tests and its .zip run under Wine. Every step uses all the processors
# (QUAVERLINTOCK_JOBS to say otherwise); the presets alone use two.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh --windows
jobs="${QUAVERLINTOCK_JOBS:-$(nproc)}"

for preset in default sanitize; do
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
    if [[ "$preset" == default ]]; then
        tools/check-packages.sh build/default
    fi
done
tools/windows.sh

#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test suite: the Linux build, its install
# rules and packages, the same suite under AddressSanitizer and UndefinedBehaviorSanitizer, and
# the whole Quaverlintock.exe cross-compiled with mingw-w64 (its Qt and glog built once into a
# per-user cache) with its tests and its .zip run under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh --windows

cmake --workflow --preset default
tools/check-packages.sh build/default
cmake --workflow --preset sanitize
tools/windows.sh

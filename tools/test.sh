#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test suite: the Linux build, the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer, and the Windows backend cross-compiled
# with mingw-w64 and run under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh --windows

cmake --workflow --preset default
cmake --workflow --preset sanitize
if [[ -f CMakePresets.json ]] && grep -q '"mingw-wine"' CMakePresets.json; then
    tools/mingw-wine.sh
fi

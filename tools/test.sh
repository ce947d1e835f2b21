#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test suite: the Linux build, its install
# rules and packages, the same suite under AddressSanitizer and UndefinedBehaviorSanitizer, and
# the whole Quaverlintock.exe cross-compiled with mingw-w64 (its Qt and glog built once into a
# per-user cache) with its tests and its .zip run under Wine. Every build uses all the processors
# (QUAVERLINTOCK_JOBS to say otherwise), the Linux tests twice as many; the presets alone use two.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh --windows
jobs="${QUAVERLINTOCK_JOBS:-$(nproc)}"
# The Linux tests wait on the disk much of the time (every step they check is flushed): twice as
# many at once as there are processors keep the processors busy; Wine's tests gain nothing so.
linux_test_jobs=$((2 * jobs))

# Qt and glog for Windows, the longest step the first time, build meanwhile on what the Linux
# suites leave idle; their output goes to a log of its own, shown should they fail.
mkdir -p build
deps_log=build/windows-deps.log
# In a session of its own, so that a failure here ends its compilers too.
setsid tools/windows-deps.sh >"$deps_log" 2>&1 &
deps=$!
trap 'kill -- -"$deps" 2>/dev/null || true' EXIT

for preset in default sanitize; do
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$linux_test_jobs"
    if [[ "$preset" == default ]]; then
        tools/check-packages.sh build/default
    fi
done

if ! wait "$deps"; then
    tail -n 60 "$deps_log" >&2
    echo "tools/windows-deps.sh failed; its whole output is $deps_log" >&2
    exit 1
fi
trap - EXIT
tail -n 1 "$deps_log"
tools/windows.sh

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

# The Windows suite (Qt and glog for Windows built first, the longest step the first time, then
# tools/windows.sh: the build, its tests under Wine and the .zip) runs beside the Linux suites from
# the start: its longest tests take minutes each under Wine, and started only after the Linux
# suites they kept the run going long after the rest was done. Its output goes to a log of its
# own, shown once the Linux suites are done.
mkdir -p build
windows_log=build/windows.log
# In a session of its own, so that a failure here ends its compilers and tests too.
setsid tools/windows.sh >"$windows_log" 2>&1 &
windows=$!
trap 'kill -- -"$windows" 2>/dev/null || true' EXIT

for preset in default sanitize; do
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$linux_test_jobs"
    if [[ "$preset" == default ]]; then
        tools/check-packages.sh build/default
    fi
done

status=0
wait "$windows" || status=$?
trap - EXIT
cat "$windows_log"
if ((status != 0)); then
    echo "tools/windows.sh failed; its whole output is $windows_log, above" >&2
    exit 1
fi

#!/usr/bin/env bash
# Builds the whole Quaverlintock.exe for 64-bit Windows with mingw-w64 against Qt and glog built
# for Windows (tools/windows-deps.sh, cached), runs every test of the Windows backend under Wine,
# then checks the .zip package. Wine runs in prefixes of its own, made fresh in a temporary
# directory and removed afterwards: one for each test that runs at once.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/windows-deps.sh

jobs="${QUAVERLINTOCK_JOBS:-$(nproc)}"
# Twice as many tests at once as there are processors: a test under Wine waits on its programs'
# starts and on its wineserver much of the time, and with one test per processor the tests took a
# quarter longer.
test_jobs=$((2 * jobs))
# Each step's end and the time it took, as tools/windows-deps.sh says its own.
start=$SECONDS
said() {
    echo "windows: $* in $((SECONDS - start)) s" >&2
    start=$SECONDS
}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Without a display, as the program is mostly started: it must need none.
unset DISPLAY WAYLAND_DISPLAY

# One wineserver serves every process of its prefix, one request at a time: with every test in one
# prefix it was busy all the time while the processors idled. So each test that runs at once has a
# prefix, and so a wineserver, of its own: CTest hands out one slot of the resource "wineprefix"
# per prefix (the file of resources written below), and cmake/wine-run.sh runs a test in the
# prefix of its slot. One more prefix, which no test is given, is where the build lists the tests
# and the .zip is checked, beside the tests.
prefixes="$(mktemp -d)"
export QUAVERLINTOCK_WINE_PREFIXES="$prefixes"
export WINEPREFIX="$prefixes/build"
# Each wineserver leaves its socket's directory in TMPDIR when it ends: there it goes with the rest.
mkdir "$prefixes/tmp"
export TMPDIR="$prefixes/tmp"
end_wine() {
    # A prefix still being made first, then each wineserver ended and waited for, so that none is
    # writing into its prefix as it goes.
    wait
    local prefix
    for prefix in "$prefixes"/build "$prefixes"/p*; do
        (WINEPREFIX="$prefix" wineserver -k && WINEPREFIX="$prefix" wineserver -w) >/dev/null 2>&1 &
    done
    wait
    rm -rf "$prefixes"
}
trap end_wine EXIT

# Each prefix made once, all at the same time, while CMake configures: its wineserver started first
# and told to stay (-p), so that it and Wine's services are up for the whole run and no test pays
# for starting them; wineboot then makes the prefix.
make_prefix() {
    mkdir "$1"
    # Away from our streams, which it would otherwise hold for as long as it runs.
    WINEPREFIX="$1" wineserver -p >/dev/null 2>&1
    WINEPREFIX="$1" wineboot --init >/dev/null 2>&1 || true
}
slots=""
make_prefix "$WINEPREFIX" &
making=($!)
for ((i = 0; i < test_jobs; i++)); do
    make_prefix "$prefixes/p$i" &
    making+=($!)
    slots+="${slots:+, }{\"id\": \"p$i\", \"slots\": 1}"
done
cat >"$prefixes/resources.json" <<EOF
{"version": {"major": 1, "minor": 0}, "local": [{"wineprefix": [$slots]}]}
EOF

cmake --preset windows
for pid in "${making[@]}"; do
    wait "$pid"
done
said "configured, and $((test_jobs + 1)) Wine prefixes made,"
cmake --build --preset windows -j "$jobs"
said "built"
# The .zip is made and checked beside the tests, which outlast it; its output follows theirs.
tools/check-packages.sh --windows build/windows >"$prefixes/packages.log" 2>&1 &
packages=$!
ctest --preset windows -j "$test_jobs" --resource-spec-file "$prefixes/resources.json"
packaged=0
wait "$packages" || packaged=$?
cat "$prefixes/packages.log"
((packaged == 0)) || exit "$packaged"
said "tested, and the .zip packaged and checked,"

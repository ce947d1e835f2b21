#!/usr/bin/env bash
# Runs a Windows program under Wine for CMake and CTest: wine-run.sh <wine> <program> [<arg>...].
#
# Wine hands the standard streams of a process that starts its services (services.exe,
# winedevice.exe, plugplay.exe, ...) on to them, and they outlive the process: a test run reading a
# pipe to its end would wait for them, and a test that has passed would run out of time. So the
# program writes into two files, and two readers copy them on to our own streams as they grow, each
# ending when the program has ended, whatever else still holds the files.
#
# The script becomes wine itself (exec): CTest's kill on a timeout reaches the program, and its
# exit status, a signal included, is the program's own. The files are removed as soon as they are
# open, so that nothing is left behind however the run ends.
#
# A test that CTest gave a Wine prefix of its own (tools/windows.sh hands it one slot of the
# resource "wineprefix" for each prefix it made, named after the prefix's directory under
# QUAVERLINTOCK_WINE_PREFIXES) runs in that prefix, and with it every Windows process it starts.
# Anything else, and every test when CTest allocates no resources, runs in the prefix WINEPREFIX
# names, or in Wine's default one.
set -eu
wine="$1"
shift
if [ -n "${CTEST_RESOURCE_GROUP_0_WINEPREFIX:-}" ]; then
    # "id:<slot>,slots:1"
    slot="${CTEST_RESOURCE_GROUP_0_WINEPREFIX#id:}"
    slot="${slot%%,*}"
    prefixes="${QUAVERLINTOCK_WINE_PREFIXES:-}"
    if [ -z "$prefixes" ] || [ ! -d "$prefixes/$slot" ]; then
        echo "wine-run.sh: CTest gave the Wine prefix \"$slot\", which is no directory under" \
            "QUAVERLINTOCK_WINE_PREFIXES (\"$prefixes\")" >&2
        exit 125
    fi
    export WINEPREFIX="$prefixes/$slot"
fi
output="$(mktemp)"
errors="$(mktemp)"
exec 3>"$output" 4>"$errors" 5<"$output" 6<"$errors"
rm -f "$output" "$errors"
# tail follows the open file (not its name) and ends once the process $$ has gone, after a last
# read; -s is how often it looks whether that has happened.
tail -s 0.05 -c +1 -f --pid=$$ <&5 5<&- 6<&- 3>&- 4>&- &
tail -s 0.05 -c +1 -f --pid=$$ <&6 5<&- 6<&- 3>&- 4>&- >&2 &
exec "$wine" "$@" >&3 2>&4 3>&- 4>&- 5<&- 6<&-

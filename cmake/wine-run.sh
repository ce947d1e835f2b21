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
# exit status, a signal included, is the program's own (but see GoogleTest's programs below). The
# files are removed as soon as they are open, so that nothing is left behind however the run ends.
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
# A GoogleTest program writes its first line before it does anything. Run beside other builds and
# tests, Wine has ended a start of one with a failure, before the program ran and without a word
# (WINEDEBUG=-all keeps Wine quiet), three times in a few thousand starts: a GoogleTest program
# that ends so is started once more, and that is said. Until then the script stays the program's
# parent, and takes it along when it is killed itself (--pdeathsig), as a timeout kills a test
# (a signal that ends such a program reaches CTest as an exit code above 128).
case " $* " in
*" --gtest_"*)
    status=0
    setpriv --pdeathsig KILL "$wine" "$@" >&3 2>&4 3>&- 4>&- 5<&- 6<&- || status=$?
    if [ "$status" -eq 0 ] || [ -s /dev/fd/3 ] || [ -s /dev/fd/4 ]; then
        exit "$status"
    fi
    echo "wine-run.sh: $1 ended with $status before it wrote anything; started once more" >&4
    ;;
esac
exec "$wine" "$@" >&3 2>&4 3>&- 4>&- 5<&- 6<&-

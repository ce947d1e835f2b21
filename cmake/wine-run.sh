#!/usr/bin/env bash
# Runs a Windows program under Wine for CMake and CTest: wine-run.sh <wine> <program> [<arg>...].
# What the program writes reaches standard output and error once it has ended, and the exit code
# is its own. Wine hands the standard streams of a process that starts its services
# (services.exe, winedevice.exe, plugplay.exe, ...) on to them, and they outlive the process: a
# test run reading a pipe to its end would wait for them, and a test that has passed would time
# out. So the program writes into files, which nobody waits on.
set -u
wine="$1"
shift
output="$(mktemp)"
errors="$(mktemp)"
trap 'rm -f "$output" "$errors"' EXIT
"$wine" "$@" >"$output" 2>"$errors"
code=$?
cat "$output"
cat "$errors" >&2
exit "$code"

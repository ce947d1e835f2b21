#!/usr/bin/env bash
# The script that runs the Windows programs under Wine for CTest: what the program writes reaches
# the reader, in full and with the program's exit code, as soon as the program has ended, even
# while a process it started (as Wine starts its services) still holds its standard streams. A
# stand-in for wine starts such a process and ends.
#
#   CheckWineRun.sh <wine-run.sh>
set -euo pipefail
run="$1"
work="$(mktemp -d)"
holder=""
cleanup() {
    if [[ -n "$holder" ]]; then kill "$holder" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/wine" <<'WINE'
#!/usr/bin/env bash
# A service that outlives the program, holding the standard streams it was handed.
sleep 600 &
echo "$!" >"$(dirname "$0")/holder"
echo "out: $*"
echo "err: $*" >&2
exit 3
WINE
chmod +x "$work/wine"

# Read as CTest reads it: both streams through pipes, to their ends. Without the script's files
# between, this waits for the holder: the bound fails the test instead.
code=0
timeout 60 bash -c '"$1" "$2" program.exe --flag 2>"$3" | cat >"$4"; exit "${PIPESTATUS[0]}"' \
    _ "$run" "$work/wine" "$work/stderr.pipe" "$work/stdout.pipe" || code=$?
holder="$(cat "$work/holder")"

fail() {
    echo "CheckWineRun: $*" >&2
    exit 1
}
((code != 124)) || fail "the output was still held when the program had long ended"
((code == 3)) || fail "exit code $code, not the program's 3"
[[ "$(cat "$work/stdout.pipe")" == "out: program.exe --flag" ]] ||
    fail "standard output: $(cat "$work/stdout.pipe")"
[[ "$(cat "$work/stderr.pipe")" == "err: program.exe --flag" ]] ||
    fail "standard error: $(cat "$work/stderr.pipe")"
kill -0 "$holder" 2>/dev/null || fail "the holder had ended, so the check showed nothing"
echo "CheckWineRun: the output and exit code came while the holder still held the streams"

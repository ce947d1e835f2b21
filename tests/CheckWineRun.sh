#!/usr/bin/env bash
# The script that runs the Windows programs under Wine for CTest (cmake/wine-run.sh), with a
# stand-in for wine:
# - what the program writes reaches the reader in full, with the program's exit code, as soon as
#   the program has ended, even while a process it started (as Wine starts its services) still
#   holds its standard streams;
# - a program that dies of a signal dies of it for the reader too;
# - killing the process CTest started, as a timeout does, kills the program;
# - a GoogleTest program whose start ended with a failure before it wrote a word is started once
#   more, and that is said; any other program is started once;
# - a test that CTest gave a slot of the resource "wineprefix" runs in that slot's prefix under
#   QUAVERLINTOCK_WINE_PREFIXES, one without in the prefix WINEPREFIX names, and a slot with no
#   prefix of its own runs nothing;
# - no file is left behind.
#
#   CheckWineRun.sh <wine-run.sh>
set -euo pipefail
run="$1"
work="$(mktemp -d)"
export TMPDIR="$work/tmp"
mkdir "$TMPDIR"
cleanup() {
    if [[ -f "$work/holder" ]]; then kill "$(cat "$work/holder")" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "CheckWineRun: $*" >&2
    exit 1
}

# The stand-in: "hold" leaves a process holding its streams, as a service would, "signal" ends by
# SIGSEGV, "wait" waits for its input to end (holding a lock on "alive" meanwhile), "silent" ends
# with 1 at its first start without a word. It writes to both streams, more than a pipe holds.
cat >"$work/wine" <<'WINE'
#!/usr/bin/env bash
here="$(dirname "$0")"
case "$1" in
silent) if [[ ! -e "$here/started-once" ]]; then : >"$here/started-once"; exit 1; fi ;;
hold) sleep 600 & echo "$!" >"$here/holder" ;;
signal) kill -SEGV $$ ;;
wait)
    exec 9>"$here/alive"
    flock 9
    echo "$$" >"$here/started"
    cat >/dev/null 9>&-
    ;;
prefix) echo "prefix: ${WINEPREFIX-none}"; exit 0 ;;
esac
echo "out: $*"
echo "err: $*" >&2
head -c 200000 /dev/zero | tr '\0' 'x'
echo
exit 3
WINE
chmod +x "$work/wine"

# Read as CTest reads it: both streams into one pipe, to its end. Without the files between, this
# waits for the holder: the bound fails the test instead.
code=0
timeout 60 bash -c '"$1" "$2" hold --flag 2>&1 | cat >"$3"; exit "${PIPESTATUS[0]}"' \
    _ "$run" "$work/wine" "$work/read" || code=$?
((code != 124)) || fail "the output was still held when the program had long ended"
((code == 3)) || fail "exit code $code, not the program's 3"
# The two streams come through one pipe, each whole, but one may fall into a line of the other.
grep -q "out: hold --flag" "$work/read" || fail "no standard output in: $(head -c 200 "$work/read")"
grep -q "err: hold --flag" "$work/read" || fail "no standard error in: $(head -c 200 "$work/read")"
(($(tr -cd x <"$work/read" | wc -c) == 200000)) ||
    fail "the long output did not arrive whole: $(tr -cd x <"$work/read" | wc -c) of 200000 bytes"
kill -0 "$(cat "$work/holder")" 2>/dev/null || fail "the holder had ended, so this showed nothing"

# How the run ended, as CTest sees it: by a signal, not by an exit code that looks like one.
signal="$(perl -e 'system(@ARGV); print $? & 127' "$run" "$work/wine" signal 2>/dev/null)"
((signal == 11)) || fail "a program ended by SIGSEGV ended the run by signal ${signal:-none}"

# Killed as CTest kills a test whose time is up: SIGKILL to the process it started. The stand-in
# says its pid through a FIFO once it runs, and then waits for its input, which ends only after the
# check.
mkfifo "$work/input" "$work/started"
"$run" "$work/wine" wait <"$work/input" >/dev/null 2>&1 &
started=$!
exec 7>"$work/input"
read -r program <"$work/started"
kill -KILL "$started"
wait "$started" 2>/dev/null || true
! kill -0 "$program" 2>/dev/null || fail "the program ran on after the run was killed"
exec 7>&-

# A GoogleTest program killed in the same way, which the script waits for as it may start it again.
"$run" "$work/wine" wait --gtest_filter=x <"$work/input" >/dev/null 2>&1 &
started=$!
exec 7>"$work/input"
read -r program <"$work/started"
kill -KILL "$started"
wait "$started" 2>/dev/null || true
# The program holds a lock as long as it runs: taken here, it has ended.
timeout 10 flock "$work/alive" true || fail "the GoogleTest program ran on after the run was killed"
exec 7>&-

# A start that ends with a failure before the program wrote a word: a GoogleTest program is started
# once more, and that is said; any other program's answer is its own.
code=0
seen="$("$run" "$work/wine" silent --gtest_list_tests 2>&1 | tr -d x)" || code=$?
((code == 3)) && [[ "$seen" == *"started once more"* && "$seen" == *"out: silent"* ]] ||
    fail "a GoogleTest program's silent failed start was not made again (exit code $code): $seen"
rm "$work/started-once"
code=0
seen="$("$run" "$work/wine" silent 2>&1)" || code=$?
((code == 1)) && [[ -z "$seen" ]] || fail "another program was started again (exit code $code): $seen"
rm "$work/started-once"

# The prefix the program runs in: that of the slot CTest allocated (the variable as CTest sets it),
# else the one WINEPREFIX names.
mkdir -p "$work/prefixes/p0" "$work/prefixes/p3"
in_prefix() {
    env -u CTEST_RESOURCE_GROUP_0_WINEPREFIX -u QUAVERLINTOCK_WINE_PREFIXES \
        WINEPREFIX="$work/outer" "$@" "$run" "$work/wine" prefix 2>&1
}
seen="$(in_prefix CTEST_RESOURCE_GROUP_COUNT=1 CTEST_RESOURCE_GROUP_0=wineprefix \
    CTEST_RESOURCE_GROUP_0_WINEPREFIX=id:p3,slots:1 QUAVERLINTOCK_WINE_PREFIXES="$work/prefixes")"
[[ "$seen" == "prefix: $work/prefixes/p3" ]] || fail "with the slot p3 the program saw \"$seen\""
seen="$(in_prefix)"
[[ "$seen" == "prefix: $work/outer" ]] || fail "without a slot the program saw \"$seen\""
code=0
seen="$(in_prefix CTEST_RESOURCE_GROUP_0_WINEPREFIX=id:p7,slots:1 \
    QUAVERLINTOCK_WINE_PREFIXES="$work/prefixes")" || code=$?
((code != 0)) && [[ "$seen" != *"prefix:"* ]] ||
    fail "a slot with no prefix ran the program (exit code $code): $seen"
code=0
seen="$(in_prefix CTEST_RESOURCE_GROUP_0_WINEPREFIX=id:p3,slots:1)" || code=$?
((code != 0)) && [[ "$seen" != *"prefix:"* ]] ||
    fail "a slot without QUAVERLINTOCK_WINE_PREFIXES ran the program (exit code $code): $seen"

leftover="$(ls -A "$TMPDIR")"
[[ -z "$leftover" ]] || fail "files left behind: $leftover"
echo "CheckWineRun: output, exit code and signal came as the program's, while a holder still held"
echo "the streams; a killed run took the program with it; each ran in the prefix of its slot, or"
echo "without one in WINEPREFIX's; nothing was left behind"

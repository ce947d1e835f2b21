#!/usr/bin/env bash
# Measures whole-process runs of Quaverlintock against what the same work costs without it, side
# by side in one run, and prints the ratio of the medians and the peak memory of each.
#
# The floor is bench/Floor.cpp: a windowless QApplication made from the same arguments and
# destroyed. Each baseline is the floor followed by the shell tools doing the same durable file
# work as the program (sync on a file or a directory flushes it to stable storage):
#   uninstall: mv active parked, then sync of the directory;
#   install:   cp parked to a temporary, sync of it, mv over parked, sync of the directory,
#              mv parked active, sync of the directory;
#   start:     bfs ... -delete of the log files born before the cutoff, in the log directory
#              itself: bfs is a find that has the birth-time test (-newerBt), which GNU find
#              lacks on Linux; the program does not flush its deletions either.
# This is a measurement, not a test: nothing here passes or fails on a time.
#
#   bench/run.sh            # 30 timed runs of each command
#   BENCH_RUNS=100 bench/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh --bench
cmake --preset default >/dev/null
cmake --build --preset default --target Quaverlintock QuaverlintockFloor >/dev/null

runs="${BENCH_RUNS:-30}"
mkdir -p build
# On the build's disk rather than a tmpfs, so that flushing to stable storage costs what it costs.
work="$(mktemp -d "$PWD/build/bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

app="$work/app"
mkdir -p "$app"
cp build/default/Quaverlintock build/default/bench/QuaverlintockFloor "$app/"
export LOCALAPPDATA="$work/LocalAppData"
logs="$LOCALAPPDATA/Zorvik/Logs/Quaverlintock"
mkdir -p "$logs"
module="$work/module"
head -c 64M /dev/urandom >"$module"
module_kib=$(($(stat -c %s "$module") / 1024))

program="$app/Quaverlintock"
floor="$app/QuaverlintockFloor"
active="$app/opengl32.dll"
parked="$app/opengl32software.dll"
# Each run starts from a log directory that holds no files; the module is put in place by a hard
# link to one master copy, so preparing a run writes no 64 MiB.
clear_logs="find '$logs' -mindepth 1 -delete"
as_active="$clear_logs && rm -f '$parked' && ln -f '$module' '$active'"
as_parked="$clear_logs && rm -f '$active' && ln -f '$module' '$parked'"
# 10,000 log files of this program; under a clock moved eleven days ahead they are all old.
old_logs="$clear_logs && rm -f '$active' '$parked' && cd '$logs' &&
  seq -f 'Quaverlintock.bench.INFO.20261201-000000.%.0f' 1 10000 | xargs touch"
# The moved clock must not also rewrite the times that stat reports; the sweep reads them.
later="env NO_FAKE_STAT=1 faketime -f +11d"
# The sweep's cutoff under that clock, ten days back from it: one day ahead of the real clock.
# Fixed here, before any log file is made, it judges every file of the runs as the program does,
# and the baseline reads no clock at each run.
cutoff="$(date -u -d "+1 day" +%Y-%m-%dT%H:%M:%SZ)"

names=()
ratios=()
targets=()
ours_ms=()
base_ms=()
ours_kib=()
base_kib=()

median_ms() {  # column 4 of hyperfine's CSV is the median in seconds
    awk -F, -v row="$2" 'NR == row + 1 { printf "%.2f", $4 * 1000 }' "$1"
}

peak_kib() {  # median of five peak resident sizes, after the same preparation
    local prepare="$1" command="$2" i
    for i in 1 2 3 4 5; do
        sh -c "$prepare"
        /usr/bin/time -f %M -o "$work/peak" sh -c "$command" >/dev/null 2>&1
        cat "$work/peak"
    done | sort -n | sed -n 3p
}

measure() {
    local name="$1" target="$2" prepare="$3" ours="$4" baseline="$5"
    echo "== $name"
    hyperfine --style basic --warmup 3 --runs "$runs" --prepare "$prepare" \
        --export-csv "$work/times.csv" -n "Quaverlintock" "$ours" -n "floor + tools" "$baseline"
    local a b
    a="$(median_ms "$work/times.csv" 1)"
    b="$(median_ms "$work/times.csv" 2)"
    names+=("$name")
    targets+=("$target")
    ours_ms+=("$a")
    base_ms+=("$b")
    ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a / b }')")
    ours_kib+=("$(peak_kib "$prepare" "$ours")")
    base_kib+=("$(peak_kib "$prepare" "$baseline")")
}

temporary="$app/opengl32.dll.bench0.part"
measure "uninstall" 1.1 "$as_active" \
    "'$program' --switch" \
    "'$floor' --switch && mv '$active' '$parked' && sync '$app'"
measure "install 64 MiB" 1.3 "$as_parked" \
    "'$program' --switch" \
    "'$floor' --switch && cp '$parked' '$temporary' && sync '$temporary' &&
     mv '$temporary' '$parked' && sync '$app' && mv '$parked' '$active' && sync '$app'"
measure "start, 10000 old logs" 1.0 "$old_logs" \
    "$later '$program' --bad_dll '$work/none'" \
    "$later '$floor' --bad_dll '$work/none' &&
     bfs '$logs' -maxdepth 1 -name 'Quaverlintock.*' ! -newerBt '$cutoff' -delete"

floor_kib="$(peak_kib "true" "'$floor' --switch")"

echo
echo "Medians of $runs runs each (ms), ratio = Quaverlintock / (floor + tools):"
printf '%-24s %10s %14s %8s %8s %s\n' case ours baseline ratio target met
for i in "${!names[@]}"; do
    met="$(awk -v r="${ratios[$i]}" -v t="${targets[$i]}" 'BEGIN { print (r <= t) ? "yes" : "NO" }')"
    printf '%-24s %10s %14s %8s %8s %s\n' "${names[$i]}" "${ours_ms[$i]}" "${base_ms[$i]}" \
        "${ratios[$i]}" "${targets[$i]}" "$met"
done
echo
echo "Peak resident memory (KiB, median of five runs); the floor alone: $floor_kib"
printf '%-24s %10s %14s\n' case ours baseline
for i in "${!names[@]}"; do
    printf '%-24s %10s %14s\n' "${names[$i]}" "${ours_kib[$i]}" "${base_kib[$i]}"
done
limit=$((floor_kib + module_kib + 8 * 1024))
echo "install limit (floor + module + 8 MiB): $limit KiB; install peak: ${ours_kib[1]} KiB" \
    "($( ((${ours_kib[1]} <= limit)) && echo met || echo NOT met))"

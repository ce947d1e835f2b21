#!/usr/bin/env bash
# Installs what is missing, builds the program and runs it on a demonstration application
# directory: the module is switched on, then off again.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target Quaverlintock

app="$PWD/demo/app"
export LOCALAPPDATA="$PWD/demo/LocalAppData"
rm -rf "$app" && mkdir -p "$app"
# The program finds its directory through its own executable: it needs a real copy beside the
# module, not a symbolic link.
cp build/default/Quaverlintock "$app/"
head -c 4096 /dev/urandom >"$app/opengl32software.dll"

run() {
    echo "\$ Quaverlintock $*"
    local status=0
    "$app/Quaverlintock" "$@" 2>/dev/null || status=$?
    echo "exit code: $status"
}
show() { echo "application directory $1:"; ls -l "$app" | sed 1d | sed 's/^/    /'; }

show "before"
run --switch
show "after the first switch (software OpenGL on)"
run --switch
show "after the second switch (software OpenGL parked again)"
run
echo "log directory ($LOCALAPPDATA/Zorvik/Logs/Quaverlintock):"
ls "$LOCALAPPDATA/Zorvik/Logs/Quaverlintock" 2>/dev/null | sed 's/^/    /' || true

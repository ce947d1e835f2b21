#!/usr/bin/env bash
# Installs the built program into a scratch prefix and makes the packages, then checks what they
# hold: the program alone, where an application bundles it, and still working once installed.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
fail() { echo "check-packages: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
installed="$(cd "$scratch/prefix" && find . -type f | sort)"
[[ "$installed" == "./bin/Quaverlintock" ]] || fail "install put: $installed"

# The installed program, beside a demonstration module, switches it on.
app="$scratch/prefix/bin"
printf 'module' >"$app/opengl32software.dll"
rc=0
env -u LOCALAPPDATA "$app/Quaverlintock" --switch 2>/dev/null || rc=$?
[[ $rc -eq 0 && -f "$app/opengl32.dll" && ! -e "$app/opengl32software.dll" ]] ||
    fail "installed program did not switch (exit $rc)"

(cd "$build" && cpack -B "$scratch/packages" >"$scratch/cpack.log" 2>&1) || {
    cat "$scratch/cpack.log" >&2
    fail "cpack failed"
}
tarball=("$scratch"/packages/*.tar.gz)
deb=("$scratch"/packages/*.deb)
[[ -f "${tarball[0]}" && -f "${deb[0]}" ]] || fail "cpack made: $(ls "$scratch/packages")"

files="$(tar tzf "${tarball[0]}" | grep -v '/$')"
[[ "${files#*/}" == "bin/Quaverlintock" ]] || fail "tarball holds: $files"

files="$(dpkg-deb -c "${deb[0]}" | awk '$1 !~ /^d/ {print $NF}')"
[[ "$files" == "./opt/quaverlintock/bin/Quaverlintock" ]] || fail ".deb holds: $files"
depends="$(dpkg-deb -f "${deb[0]}" Depends)"
for library in libqt5widgets5 libgoogle-glog; do
    [[ "$depends" == *"$library"* ]] || fail ".deb does not depend on $library: $depends"
done
echo "check-packages: install tree, .tar.gz and .deb hold the program alone"

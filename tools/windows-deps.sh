#!/usr/bin/env bash
# Builds the Windows dependencies of Quaverlintock.exe, Qt 5 (qtbase) and glog, from Debian's own
# source packages with mingw-w64, as static libraries, into a per-user cache outside the checkout.
#
#   QUAVERLINTOCK_CACHE  the cache (default: ${XDG_CACHE_HOME:-$HOME/.cache}/quaverlintock)
#   QUAVERLINTOCK_JOBS   parallel build jobs (default: the number of processors)
#
# The built tree is keyed by the upstream versions, the compiler and this script itself, so that a
# changed recipe builds afresh. With the tree for the current key in place the script does nothing.
# It is built beside its final place and moved there only when complete; the link
# "windows-deps" in the cache names the tree of the current key, and is what the build uses.
set -euo pipefail
cd "$(dirname "$0")/.."

qt_package=qtbase-opensource-src
qt_upstream=5.15.8
glog_package=google-glog
glog_upstream=0.6.0
host=x86_64-w64-mingw32

cache="${QUAVERLINTOCK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quaverlintock}"
jobs="${QUAVERLINTOCK_JOBS:-$(nproc)}"

say() { echo "windows-deps: $*" >&2; }
fail() {
    say "error: $*"
    exit 1
}

tools/install-deps.sh --windows

compiler="$("$host-g++-posix" -dumpfullversion)"
key="$( (cat "$0" cmake/mingw-w64-x86_64.cmake; echo "$qt_upstream $glog_upstream $compiler") |
    sha256sum | cut -c1-16)"
final="$cache/windows-deps-$key"
link="$cache/windows-deps"

point_link() {
    ln -sfn "$(basename "$final")" "$link.new"
    mv -T "$link.new" "$link"
}

if [[ -f "$final/.complete" ]]; then
    point_link
    say "up to date: $final"
    exit 0
fi

mkdir -p "$cache"
logs="$cache/logs-$key"
rm -rf "$logs"
mkdir -p "$logs"
work="$(mktemp -d "$cache/work-$key.XXXXXX")"
staging="$work/install"
trap 'rm -rf "$work"' EXIT

# Runs one step with its output in a log file of its own; on failure prints the end of that log.
step() {
    local name="$1"
    shift
    local log="$logs/$name.log"
    local start=$SECONDS
    say "$name ..."
    # In a subshell of its own, outside any condition, so that the first failing command ends it.
    local status=0
    set +e
    (
        set -e
        "$@"
    ) >"$log" 2>&1
    status=$?
    set -e
    if ((status != 0)); then
        tail -n 40 "$log" >&2
        fail "$name failed after $((SECONDS - start)) s; the whole log is $log"
    fi
    say "$name done in $((SECONDS - start)) s"
}

# A private apt configuration with Debian's source indexes: the machine's own is left alone. apt
# checks what it downloads against the signed indexes, dpkg-source against the .dsc.
apt_dir="$work/apt"
mkdir -p "$apt_dir/parts" "$apt_dir/preferences.d" "$apt_dir/lists/partial" "$apt_dir/cache"
. /etc/os-release
cat >"$apt_dir/sources.list" <<EOF
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $VERSION_CODENAME main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $VERSION_CODENAME-updates main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security $VERSION_CODENAME-security main
EOF
apt_options=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list"
    -o "Dir::Etc::SourceParts=$apt_dir/parts"
    -o "Dir::Etc::Preferences=$apt_dir/preferences"
    -o "Dir::Etc::PreferencesParts=$apt_dir/preferences.d"
    -o "Dir::State=$apt_dir"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
    -o "Debug::NoLocking=true"
)
if ((EUID == 0)); then
    # The download sandbox user could not write into this private directory.
    apt_options+=(-o "APT::Sandbox::User=root")
fi

sources="$work/sources"
mkdir -p "$sources"
fetch_sources() {
    apt-get "${apt_options[@]}" update
    (cd "$sources" && apt-get "${apt_options[@]}" source --download-only "$qt_package" "$glog_package")
}
step fetch fetch_sources

# The newest Debian revision of the pinned upstream version; another upstream version would need
# a new recipe.
unpack() {
    local package="$1" upstream="$2" into="$3"
    local dsc
    dsc="$(ls "$sources/${package}_"*.dsc)"
    local version
    version="$(sed -n 's/^Version: //p' "$dsc")"
    case "$version" in
        "$upstream"-* | "$upstream"+*) ;;
        *) fail "$package is at $version in the archive, not $upstream: the recipe needs updating" ;;
    esac
    echo "$package $version" >>"$work/versions"
    dpkg-source -x "$dsc" "$into"
}
step unpack-qt unpack "$qt_package" "$qt_upstream" "$sources/qtbase"
step unpack-glog unpack "$glog_package" "$glog_upstream" "$sources/glog"

# Qt's win32-g++ platform configuration names the default mingw-w64 compilers; a copy of it names
# the -posix ones, which have std::thread.
platforms="$sources/qtbase/mkspecs"
posix_platform="$platforms/win32-g++-posix"
cp -r "$platforms/win32-g++" "$posix_platform"
sed -i -e 's/^\(QMAKE_CC *= .*gcc\)$/\1-posix/' -e 's/^\(QMAKE_CXX *= .*g++\)$/\1-posix/' \
    -e 's/^\(QMAKE_LINK *= .*g++\)$/\1-posix/' -e 's/^\(QMAKE_LINK_C *= .*gcc\)$/\1-posix/' \
    "$posix_platform/qmake.conf"
[[ "$(grep -c -- '-posix$' "$posix_platform/qmake.conf")" == 4 ]] ||
    fail "Qt's win32-g++ qmake configuration has changed"

# Static and release, with what the program does not use switched off (printing and the image
# formats among it, which would otherwise be linked into the program; accessibility, the Vista
# style, widgets it never shows and the Direct2D platform plugin (a second build of the whole
# Windows platform plugin), which only cost build time). Debian's tarball lacks the bundled
# wintab and SQLite, so tablet events and SQL must be off in any case. Compiled with -O1, which
# builds faster than -O2: the program makes one windowless application object and asks it for a
# directory, and needs nothing of Qt to be fast. The prefix is the final place; the files go to the staging directory first.
qt_build="$work/qt-build"
mkdir -p "$qt_build"
configure_qt() {
    cd "$qt_build"
    MAKEFLAGS="-j$jobs" "$sources/qtbase/configure" -prefix "$final" \
        -xplatform win32-g++-posix -device-option CROSS_COMPILE="$host-" -platform linux-g++ \
        -opensource -confirm-license -static -release -nomake examples -nomake tests \
        -no-opengl -no-dbus -no-icu -no-openssl -no-freetype -no-harfbuzz -no-fontconfig \
        -no-feature-network -no-feature-sql -no-feature-xml -no-feature-testlib \
        -no-feature-concurrent -no-feature-tabletevent -no-feature-printer -no-libjpeg -no-gif \
        -no-ico -qt-zlib -qt-pcre -qt-libpng \
        -no-feature-accessibility -no-feature-style-windowsvista -no-feature-graphicsview \
        -no-direct2d -no-feature-statemachine -no-feature-mdiarea -no-feature-dockwidget \
        -no-feature-undocommand -no-feature-syntaxhighlighter -no-feature-wizard \
        QMAKE_CXXFLAGS_RELEASE=-O1
}
glog_build="$work/glog-build"
configure_glog() {
    cmake -S "$sources/glog" -B "$glog_build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$final" -DBUILD_SHARED_LIBS=OFF \
        -DWITH_GFLAGS=OFF -DWITH_UNWIND=OFF -DWITH_GTEST=OFF -DBUILD_TESTING=OFF
}
# glog needs nothing of Qt: it is built beside Qt's configure, which runs its checks one at a time,
# and installed once Qt is, into the same staging directory.
(
    step configure-glog configure_glog
    step build-glog cmake --build "$glog_build" -j"$jobs"
) &
glog=$!
trap 'wait; rm -rf "$work"' EXIT
step configure-qt configure_qt
step build-qt make -C "$qt_build" -j"$jobs"
step install-qt make -C "$qt_build" install INSTALL_ROOT="$staging"
wait "$glog" || fail "glog was not built; its logs are in $logs"
install_glog() { DESTDIR="$staging" cmake --install "$glog_build"; }
step install-glog install_glog

# The licence notices that the static link brings into the program.
licences="$staging$final/share/licenses"
mkdir -p "$licences/qtbase" "$licences/glog" "$licences/mingw-w64"
cp "$sources/qtbase/LICENSE.LGPL3" "$sources/qtbase/LICENSE.GPL3" "$sources/qtbase/debian/copyright" \
    "$licences/qtbase/"
cp "$sources/glog/COPYING" "$sources/glog/debian/copyright" "$licences/glog/"
for doc in mingw-w64-common mingw-w64-x86-64-dev gcc-mingw-w64-base; do
    if [[ -f "/usr/share/doc/$doc/copyright" ]]; then
        cp "/usr/share/doc/$doc/copyright" "$licences/mingw-w64/$doc.copyright"
    fi
done
cp "$work/versions" "$staging$final/versions"
touch "$staging$final/.complete"

# Into place: a tree without .complete is never taken for a good one.
rm -rf "$final"
mv -T "$staging$final" "$final"
point_link
# Trees and logs of earlier recipes are no longer named by anything.
for old in "$cache"/windows-deps-* "$cache"/logs-*; do
    [[ "$old" == "$final" || "$old" == "$logs" ]] || rm -rf "$old"
done
say "built $(tr '\n' ';' <"$final/versions") into $final"

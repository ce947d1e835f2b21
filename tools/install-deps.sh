#!/usr/bin/env bash
# Installs the Debian packages the build and the test suites need; does nothing
# when they are all present already.
set -euo pipefail

packages=(cmake g++ make qtbase5-dev libgoogle-glog-dev googletest libgtest-dev faketime strace dpkg-dev)
# The file systems the tests mount for application directories (tools/filesystems.sh).
packages+=(e2fsprogs xfsprogs btrfs-progs ntfs-3g exfat-fuse exfatprogs fusefat dosfstools bindfs fuse3)
if [[ "${1:-}" == "--windows" ]]; then
    # Also what building Qt and glog for Windows from Debian's sources takes.
    packages+=(g++-mingw-w64-x86-64-posix wine wine64 perl xz-utils debian-archive-keyring)
fi
if [[ "${1:-}" == "--bench" ]]; then
    # bfs: a find with the birth-time test, for the sweep's baseline.
    packages+=(hyperfine time bfs)
fi

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
if ((${#missing[@]})); then
    sudo=()
    if ((EUID != 0)); then sudo=(sudo); fi
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update -q
    "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

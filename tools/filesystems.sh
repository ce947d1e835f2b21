#!/usr/bin/env bash
# Mounts small file systems of the tests' own, for application directories and downloads to lie
# on as users' do: USB sticks and SD cards (FAT, exFAT), NTFS volumes, network and sync folders
# (FUSE), and Linux's own.
#
#   tools/filesystems.sh up <dir> [<name>...]   make, format and mount them under <dir>
#   tools/filesystems.sh down <dir>             unmount everything under <dir>, free its loop
#                                               devices and remove what up made
#
# <name> is one of ext4 ext2 xfs btrfs tmpfs overlay ntfs-3g exfat fat bindfs; without one, all of
# them. For each, up writes <dir>/<name>.status, one line: "mounted at <path>", or "skip: <reason>"
# when it cannot be mounted here (not root, a tool, the kernel's support or /dev/fuse missing, a
# command that failed). up fails only when the script itself cannot go on; what it skips, the tests
# report. Both are idempotent: up begins with a down, and down undoes a partial up as well.
#
# Images are sparse files in <dir>/images, 64 MiB (XFS insists on 300 MiB, btrfs on 128 MiB;
# sparse, they take up only what is written). The kernel's block file systems and ntfs-3g and
# exfat-fuse get a loop device each; fusefat works on its image directly.
set -euo pipefail

all=(ext4 ext2 xfs btrfs tmpfs overlay ntfs-3g exfat fat bindfs)

usage() {
    echo "usage: $0 up <dir> [${all[*]}]" >&2
    echo "       $0 down <dir>" >&2
    exit 2
}

(($# >= 2)) || usage
action="$1"
mkdir -p "$2"
dir="$(cd "$2" && pwd -P)"
shift 2

# The mount points under $dir, deepest first.
mounts_under() {
    findmnt -rn -o TARGET | while read -r target; do
        target="$(printf '%b' "$target")" # findmnt writes a space as \x20
        if [[ "$target" == "$dir"/* ]]; then echo "$target"; fi
    done | sort -r
}

down() {
    local target device image
    while read -r target; do
        [[ -n "$target" ]] || continue
        umount "$target" 2>/dev/null || umount -l "$target"
    done < <(mounts_under)
    if [[ -n "$(mounts_under)" ]]; then
        echo "filesystems: still mounted under $dir: $(mounts_under | xargs)" >&2
        exit 1
    fi
    for image in "$dir"/images/*.img; do
        [[ -e "$image" ]] || continue
        while read -r device; do
            [[ -z "$device" ]] || losetup -d "$device"
        done < <(losetup -n -O NAME -j "$image")
    done
    rm -rf "$dir/images" "$dir/mnt" "$dir/backing"
    rm -f "$dir"/*.status
}

# Each of these prints what stops a file system from being mounted here, or nothing.
kernel_lacks() { # <type>
    grep -qw "$1" /proc/filesystems || modprobe -q "$1" 2>/dev/null || true
    grep -qw "$1" /proc/filesystems || echo "the kernel has no $1 file system"
}
fuse_lacks() {
    if [[ -c /dev/fuse ]]; then kernel_lacks fuse; else echo "no /dev/fuse"; fi
}
tool_lacks() { # <program> <Debian package>
    command -v "$1" >/dev/null || echo "$1 not found (Debian package $2)"
}
# Succeeds when the checks found nothing lacking; otherwise prints what they found, and fails.
nothing_lacking() { # <what a check printed>...
    local found=() reason
    for reason in "$@"; do [[ -z "$reason" ]] || found+=("$reason"); done
    ((${#found[@]})) || return 0
    local IFS='|'
    sed 's/|/; /g' <<<"${found[*]}"
    return 1
}

# Runs a command; when it fails, prints why and fails.
step() {
    local output
    output="$("$@" 2>&1)" || {
        echo "$1 failed: $(tr '\n' ' ' <<<"$output" | cut -c1-300)"
        return 1
    }
}

# A sparse image of <MiB> made by the mkfs command given (the image its last argument), on a loop
# device or as it is; prints what to mount: the device or the image, or why not, and fails.
image() { # <name> <MiB> loop|file <mkfs command>...
    local file="$dir/images/$1.img" size="$2" how="$3" output
    shift 3
    truncate -s "${size}M" "$file"
    step "$@" "$file" || return 1
    if [[ "$how" == file ]]; then
        echo "$file"
    elif ! output="$(losetup -f --show "$file" 2>&1)"; then
        echo "losetup failed: $output"
        return 1
    else
        echo "$output"
    fi
}

# Mounts one file system at <mount point>; prints the reason and fails when it cannot.
mount_one() { # <name> <mount point>
    local name="$1" at="$2" source
    case "$name" in
    ext4 | ext2 | xfs | btrfs)
        local size=64 package=e2fsprogs force=-F
        case "$name" in
        xfs) size=300 package=xfsprogs force=-f ;;
        btrfs) size=128 package=btrfs-progs force=-f ;;
        esac
        nothing_lacking "$(kernel_lacks "$name")" "$(tool_lacks "mkfs.$name" "$package")" || return 1
        source="$(image "$name" "$size" loop "mkfs.$name" -q "$force")" || { echo "$source"; return 1; }
        step mount -t "$name" "$source" "$at"
        ;;
    tmpfs)
        # Open to everyone, as /dev/shm and /tmp are: tests also run the program as nobody.
        nothing_lacking "$(kernel_lacks tmpfs)" || return 1
        step mount -t tmpfs -o size=256m,mode=1777 quaverlintock-test "$at"
        ;;
    overlay)
        # Lower and upper layer on a tmpfs of its own, as a container's root is on a disk.
        nothing_lacking "$(kernel_lacks overlay)" "$(kernel_lacks tmpfs)" || return 1
        local base="$dir/backing/overlay"
        mkdir -p "$base"
        step mount -t tmpfs -o size=128m,mode=0755 quaverlintock-test "$base" || return 1
        mkdir "$base/lower" "$base/upper" "$base/work"
        step mount -t overlay -o "lowerdir=$base/lower,upperdir=$base/upper,workdir=$base/work" \
            quaverlintock-test "$at"
        ;;
    ntfs-3g)
        nothing_lacking "$(fuse_lacks)" "$(tool_lacks mkntfs ntfs-3g)" "$(tool_lacks ntfs-3g ntfs-3g)" ||
            return 1
        source="$(image ntfs-3g 64 loop mkntfs -q -F -f)" || { echo "$source"; return 1; }
        step ntfs-3g "$source" "$at"
        ;;
    exfat)
        # exfat-fuse opens a block device, not an image file.
        nothing_lacking "$(fuse_lacks)" "$(tool_lacks mkfs.exfat exfatprogs)" \
            "$(tool_lacks mount.exfat-fuse exfat-fuse)" || return 1
        source="$(image exfat 64 loop mkfs.exfat)" || { echo "$source"; return 1; }
        step mount.exfat-fuse "$source" "$at"
        ;;
    fat)
        # FAT32, as USB sticks and SD cards come; fusefat mounts read-only unless told rw+.
        nothing_lacking "$(fuse_lacks)" "$(tool_lacks mkfs.fat dosfstools)" \
            "$(tool_lacks fusefat fusefat)" || return 1
        source="$(image fat 64 file mkfs.fat -F 32)" || { echo "$source"; return 1; }
        step fusefat -o rw+ "$source" "$at"
        ;;
    bindfs)
        # A directory of the build disk mirrored through FUSE.
        nothing_lacking "$(fuse_lacks)" "$(tool_lacks bindfs bindfs)" || return 1
        mkdir -p "$dir/backing/bindfs"
        step bindfs "$dir/backing/bindfs" "$at"
        ;;
    *)
        echo "no such file system here"
        return 1
        ;;
    esac
}

# The type the kernel reports for each, to be sure that the mount is what its name says.
fstype_of() {
    case "$1" in
    ntfs-3g | exfat) echo fuseblk ;;
    fat) echo fuse.fusefat ;;
    bindfs) echo fuse ;;
    *) echo "$1" ;;
    esac
}

up() {
    local names=("$@") name at reason type
    ((${#names[@]})) || names=("${all[@]}")
    down
    mkdir -p "$dir/images" "$dir/mnt" "$dir/backing"
    for name in "${names[@]}"; do
        at="$dir/mnt/$name"
        reason=""
        if ((EUID != 0)); then
            reason="not root"
        else
            mkdir -p "$at"
            if ! reason="$(mount_one "$name" "$at")"; then
                reason="${reason:-mounting it failed}"
            else
                reason=""
                type="$(findmnt -n -o FSTYPE --mountpoint "$at" || true)"
                [[ "$type" == "$(fstype_of "$name")" ]] ||
                    reason="mounted as ${type:-nothing}, not as $(fstype_of "$name")"
            fi
        fi
        if [[ -z "$reason" ]]; then
            echo "mounted at $at" >"$dir/$name.status"
        else
            echo "skip: $reason" >"$dir/$name.status"
        fi
        echo "$name: $(cat "$dir/$name.status")"
    done
}

case "$action" in
up) up "$@" ;;
down) down ;;
*) usage ;;
esac

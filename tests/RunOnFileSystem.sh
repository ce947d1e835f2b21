#!/usr/bin/env bash
# Runs a test program with its temporary directories on one of the file systems that
# tools/filesystems.sh mounted for the tests:
#   RunOnFileSystem.sh <status directory> <file system> <program> [<argument>...]
# Where that file system is not mounted it says why and exits with 77 (a skip), or, in CI, which
# runs as root where every one of them can be mounted, fails.
set -u
directory=$1
fileSystem=$2
shift 2
status=$(cat "$directory/$fileSystem.status" 2>/dev/null || echo "skip: not set up")
case $status in
    "mounted at "*)
        export TMPDIR=${status#mounted at }
        exec "$@"
        ;;
esac
echo "$fileSystem: $status"
if [[ "${CI:-}" == "true" ]]; then
    exit 1
fi
exit 77

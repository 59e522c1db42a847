#!/usr/bin/env bash
# XFS list and recovery against the kernel, in the same run: a version 5 XFS volume of
# 200 000 files in 200 folders made by mkfs.xfs -p (a protofile, no mount), prendle-cli
# list against `find -printf` of the loop-mounted volume and prendle-cli recover against
# `cp -a` from it to the same output folder, the page cache dropped before every run of
# either (the image's and the mount's).
# Prints best-of-RUNS wall times, the ratio prendle / peer and peak memory (KiB).
# Usage: bench/xfs.sh [RUNS]   (needs root for the loop mount and drop_caches, xfsprogs;
#        FOLDERS and FILES, 200 and 1000 by default, make a smaller tree for a quick check)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
cli=${PRENDLE_CLI:-build/release/bin/prendle-cli}
[ -n "${PRENDLE_CLI:-}" ] ||
    { cmake --preset release >/dev/null && cmake --build --preset release --target prendle-cli >/dev/null; }
work=${BENCH_DATA:-build/bench}/xfs
mkdir -p "$work" "$work/mnt"
trap 'mountpoint -q "$work/mnt" && umount "$work/mnt" || true' EXIT

folders=${FOLDERS:-200} files=${FILES:-1000}
image=$work/many-$folders-$files.img
if [ ! -f "$image" ]; then
    echo "making $image: $folders folders of $files files..."
    rm -rf "$work/tree"
    python3 - "$work/tree" "$work/proto.txt" "$folders" "$files" <<'PY'
import os, sys
root, proto, folders, files = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
rows = ["/dev/null", "0 0", "d--755 0 0"]
for d in range(folders):
    folder = os.path.join(root, "folder%03d" % d)
    os.makedirs(folder)
    rows.append("folder%03d d--755 0 0" % d)
    for f in range(files):
        path = os.path.join(folder, "file%06d.txt" % f)
        with open(path, "w") as out:
            out.write(("folder %d file %d\n" % (d, f)) * (10 + f % 90))
        rows.append("file%06d.txt ---644 0 0 %s" % (f, os.path.abspath(path)))
    rows.append("$")
rows.append("$")
open(proto, "w").write("\n".join(rows) + "\n")
PY
    truncate -s 2G "$image.tmp"
    mkfs.xfs -q -f -p "$work/proto.txt" "$image.tmp"
    rm -rf "$work/tree" "$work/proto.txt"
    mv "$image.tmp" "$image"
fi

. bench/lib.sh
cold="sync; echo 3 > /proc/sys/vm/drop_caches"
row_header
row "$((folders * files)) files: list vs find -printf (mounted)" "$cold; $cli list $image" \
    "$cold; mount -o loop,ro $image $work/mnt && find $work/mnt -printf '%p %s %T@\n'; umount $work/mnt"
row "$((folders * files)) files: recover vs cp -a (mounted)" "$cold; $cli recover $image --out $work/out" \
    "$cold; mount -o loop,ro $image $work/mnt && cp -a $work/mnt/. $work/out; umount $work/mnt"
rm -rf "$work/out"

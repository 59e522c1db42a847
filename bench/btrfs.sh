#!/usr/bin/env bash
# Btrfs list and recovery against the kernel and btrfs restore, in the same run: a Btrfs
# volume of 200 000 files in 200 folders made by mkfs.btrfs and filled through a loop
# mount, every other folder zstd-compressed (its compression property set before its files
# are written); prendle-cli list against `find -printf` of the loop-mounted volume,
# prendle-cli recover against `cp -a` from it and against `btrfs restore` of the image,
# all to the same output folder, the page cache dropped before every run of each.
# Prints best-of-RUNS wall times, the ratio prendle / peer and peak memory (KiB).
# Usage: bench/btrfs.sh [RUNS]   (needs root for the loop mount and drop_caches,
#        btrfs-progs; FOLDERS and FILES, 200 and 1000 by default, make a smaller tree)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
cli=${PRENDLE_CLI:-build/release/bin/prendle-cli}
[ -n "${PRENDLE_CLI:-}" ] ||
    { cmake --preset release >/dev/null && cmake --build --preset release --target prendle-cli >/dev/null; }
work=${BENCH_DATA:-build/bench}/btrfs
mkdir -p "$work" "$work/mnt"
trap 'mountpoint -q "$work/mnt" && umount "$work/mnt" || true' EXIT

folders=${FOLDERS:-200} files=${FILES:-1000}
image=$work/many-$folders-$files.img
if [ ! -f "$image" ]; then
    echo "making $image: $folders folders of $files files, half zstd..."
    truncate -s 2G "$image.tmp"
    mkfs.btrfs -q -f "$image.tmp"
    mount -o loop "$image.tmp" "$work/mnt"
    python3 - "$work/mnt" "$folders" "$files" <<'PY'
import os, subprocess, sys
root, folders, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for d in range(folders):
    folder = os.path.join(root, "folder%03d" % d)
    os.makedirs(folder)
    if d % 2 == 0:
        subprocess.run(["btrfs", "property", "set", folder, "compression", "zstd"], check=True)
    for f in range(files):
        with open(os.path.join(folder, "file%06d.txt" % f), "w") as out:
            out.write(("folder %d file %d\n" % (d, f)) * (10 + f % 400))
PY
    umount "$work/mnt"
    mv "$image.tmp" "$image"
fi

. bench/lib.sh
cold="sync; echo 3 > /proc/sys/vm/drop_caches"
row_header
row "$((folders * files)) files: list vs find -printf (mounted)" "$cold; $cli list $image" \
    "$cold; mount -o loop,ro $image $work/mnt && find $work/mnt -printf '%p %s %T@\n'; umount $work/mnt"
row "$((folders * files)) files: recover vs cp -a (mounted)" "$cold; $cli recover $image --out $work/out" \
    "$cold; mount -o loop,ro $image $work/mnt && cp -a $work/mnt/. $work/out; umount $work/mnt"
row "$((folders * files)) files: recover vs btrfs restore" "$cold; $cli recover $image --out $work/out" \
    "$cold; btrfs restore -i $image $work/out"
rm -rf "$work/out"

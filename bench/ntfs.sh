#!/usr/bin/env bash
# NTFS parse and recovery against The Sleuth Kit, in the same run:
#   a volume of 200 000 files in 200 folders: prendle-cli list vs fls -r -p, and
#   prendle-cli recover vs tsk_recover -a, to the build's disk and to /dev/shm;
#   the kernel's floor for the same tree (prendle_bench_floor: create, write, times and
#   close per file, nothing read) vs tsk_recover -a, the least ratio each place allows;
#   a volume with one folder of 100 000 files: prendle-cli list vs fls -r -p.
# Prints best-of-RUNS wall and CPU times, the ratios prendle / peer and peak memory (KiB).
# Usage: [BENCH_DATA=DIR] [SYSCALLS=1] [PRENDLE_CLI=... PRENDLE_BENCH_SAVE=...] bench/ntfs.sh [RUNS]
#   (needs ntfs-3g with a FUSE mount, sleuthkit, strace for SYSCALLS=1; run as root)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
cli=${PRENDLE_CLI:-build/release/bin/prendle-cli}
save=${PRENDLE_BENCH_SAVE:-build/release/bin/prendle_bench_save}
floor=build/release/bin/prendle_bench_floor
cmake --preset release >/dev/null
cmake --build --preset release --target prendle-cli prendle_bench_save prendle_bench_floor >/dev/null
. bench/lib.sh
work=$(bench_data ntfs)
mkdir -p "$work"

# make_volume IMAGE SIZE FOLDERS FILES_PER_FOLDER
make_volume() {
    local image=$1 size=$2 folders=$3 per=$4
    [ -f "$image" ] && return
    echo "making $image: $folders folder(s) of $per files..."
    truncate -s "$size" "$image.tmp"
    mkntfs -q -F -Q "$image.tmp" >/dev/null 2>&1
    mkdir -p "$work/m"
    ntfs-3g "$image.tmp" "$work/m"
    python3 - "$work/m" "$folders" "$per" <<'PY'
import os, sys
root, folders, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for d in range(folders):
    folder = os.path.join(root, "folder%03d" % d)
    os.mkdir(folder)
    for f in range(per):
        with open(os.path.join(folder, "file%06d.txt" % f), "w") as out:
            out.write(("folder %d file %d\n" % (d, f)) * 60)
PY
    umount "$work/m"
    mv "$image.tmp" "$image"
}
make_volume "$work/many.img" 3G 200 1000
make_volume "$work/wide.img" 2G 1 100000
cat "$work"/*.img > /dev/null

row_header
row "200k files: list vs fls -r -p" "$cli list $work/many.img" "fls -r -p $work/many.img"
row "200k files: recover vs tsk_recover -a" "$cli recover $work/many.img --out $work/out" \
    "tsk_recover -a $work/many.img $work/out"
row "200k files: browser Save vs tsk_recover -a" \
    "$save $work/many.img $work/out" "tsk_recover -a $work/many.img $work/out"
row "200k files: kernel floor vs tsk_recover -a" \
    "$floor $work/out 200 1000 1100" "tsk_recover -a $work/many.img $work/out"
# The same recoveries into a memory file system: the disk's share of the time left out.
shm=/dev/shm/prendle-bench-out
out=$shm row "200k files to memory: recover vs tsk_recover -a" \
    "$cli recover $work/many.img --out $shm" "tsk_recover -a $work/many.img $shm"
out=$shm row "200k files to memory: browser Save vs tsk_recover -a" \
    "$save $work/many.img $shm" "tsk_recover -a $work/many.img $shm"
out=$shm row "200k files to memory: kernel floor vs tsk_recover -a" \
    "$floor $shm 200 1000 1100" "tsk_recover -a $work/many.img $shm"
rm -rf "$shm"
row "100k in one folder: list vs fls -r -p" "$cli list $work/wide.img" "fls -r -p $work/wide.img"

# SYSCALLS=1: the system calls of one recovery to memory, prendle's and tsk_recover's.
if [ "${SYSCALLS:-0}" = 1 ]; then
    for tool in "$cli recover $work/many.img --out $shm" "tsk_recover -a $work/many.img $shm"; do
        rm -rf "$shm"; mkdir -p "$shm"
        echo "system calls of: $tool"
        strace -f -c -o "$work/strace.txt" $tool > /dev/null
        head -n 12 "$work/strace.txt"; tail -n 1 "$work/strace.txt"
    done
    rm -rf "$shm"
fi
rm -rf "$work/out"

#!/usr/bin/env bash
# Parse time and memory against the volume's size: ext4 volumes made by mkfs.ext4 -d of
# COUNT files (tiny, inline in their inodes; 1 000 to a folder) for each COUNT given, listed
# by prendle-cli list and by fls -r -p. Prints per volume: entries, wall seconds and
# microseconds per entry, peak KiB and bytes per entry beyond a 16 MiB base, for both.
# Usage: bench/scale.sh [COUNT...]   (default 100000 1000000 3000000; needs e2fsprogs,
#        sleuthkit; the trees are made in /dev/shm and removed once the volume is built)
set -euo pipefail
cd "$(dirname "$0")/.."
cli=${PRENDLE_CLI:-build/release/bin/prendle-cli}
if [ -z "${PRENDLE_CLI:-}" ]; then
    cmake --preset release >/dev/null && cmake --build --preset release --target prendle-cli >/dev/null
fi
. bench/lib.sh
counts=("$@")
[ ${#counts[@]} -eq 0 ] && counts=(100000 1000000 3000000)
data=$(bench_data scale)
mkdir -p "$data"
work=build/bench/scale
mkdir -p "$work"

measure() {  # COMMAND -> "seconds kib", best wall of two runs, the larger peak
    local best= kib=0
    for _ in 1 2; do
        /usr/bin/time -o "$work/time.txt" -f "%e %M" bash -c "$1" > /dev/null 2>&1
        read -r s k < "$work/time.txt"
        best=$(python3 -c "print(min($s, ${best:-1e9}))")
        kib=$(( k > kib ? k : kib ))
    done
    echo "$best $kib"
}

printf '%-10s %9s %9s %9s %11s %9s | %9s %9s %11s\n' entries "list s" "us/entry" "KiB" \
    "B/entry" "ratio" "fls s" "us/entry" "fls KiB"
for count in "${counts[@]}"; do
    image=$data/ext4-$count.img
    if [ ! -f "$image" ]; then
        tree=/dev/shm/prendle-scale-$count
        rm -rf "$tree"
        python3 - "$tree" "$count" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for f in range(count):
    if f % 1000 == 0:
        folder = os.path.join(root, "d%03d" % (f // 1000000), "f%06d" % (f // 1000))
        os.makedirs(folder)
    with open(os.path.join(folder, "file%07d.txt" % f), "w") as out:
        out.write("file %d\n" % f)
PY
        inodes=$(( count + count / 1000 + 10000 ))
        size_mb=$(( inodes / 4 / 1024 * 2 + 256 ))  # 256-byte inodes, twice over
        truncate -s "${size_mb}M" "$image.tmp"
        mkfs.ext4 -q -F -b 4096 -I 256 -O inline_data -N "$inodes" -d "$tree" "$image.tmp"
        rm -rf "$tree"
        mv "$image.tmp" "$image"
    fi
    cat "$image" > /dev/null
    entries=$("$cli" list "$image" | wc -l)
    read -r mine mine_kib < <(measure "$cli list $image")
    read -r peer peer_kib < <(measure "fls -r -p $image")
    python3 - "$entries" "$mine" "$mine_kib" "$peer" "$peer_kib" <<'PY'
import sys
n, mine, mkib, peer, pkib = int(sys.argv[1]), *map(float, sys.argv[2:])
print(f"{n:<10} {mine:9.2f} {mine / n * 1e6:9.2f} {int(mkib):9} {(mkib - 16384) * 1024 / n:11.0f} "
      f"{mine / peer:9.3f} | {peer:9.2f} {peer / n * 1e6:9.2f} {int(pkib):11}")
PY
done

#!/usr/bin/env bash
# Seeds for the XFS fuzzers: a small version 5 volume of 1 KiB blocks filled through a
# loop mount (folders of each form, links, a sparse file, removed names) and a version 4
# one from a protofile, each cut to its first 256 KiB (the first group's headers, inode
# chunk and data), and single structures out of them for xfs_structures. mkfs.xfs makes
# volumes under 300 MiB only for its own test suite, whose variables are set here.
# Needs root (loop mount), xfsprogs. Usage: fuzz/make_xfs_seeds.sh (rewrites those corpora)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
cleanup() {
    mountpoint -q "$work/m" && umount "$work/m"
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/m" "$work/tree/short"
small() { TEST_DIR=$work TEST_DEV=$1 QA_CHECK_FS=xfs mkfs.xfs -q -f -b size=1024 -d agcount=2 "$@"; }

truncate -s 40M "$work/v5.img"
small "$work/v5.img" -L seed
mount -o loop "$work/v5.img" "$work/m"
(
    cd "$work/m"
    mkdir short block leaf
    for i in 1 2 3; do echo "short $i" > short/s$i.txt; done
    for i in $(seq 1 30); do echo "block $i" > block/entry-$i.txt; done
    for i in $(seq 1 120); do echo "leaf $i" > leaf/leaf-entry-number-$i.txt; done
    ln -s short/s1.txt link
    ln -s "$(printf 'dir%03d/' $(seq 1 40))" long-link
    head -c 20000 /dev/zero | tr '\0' 'x' > data.bin
    truncate -s 64K sparse.bin && echo end >> sparse.bin
    rm block/entry-5.txt leaf/leaf-entry-number-7.txt
)
umount "$work/m"

for i in 1 2 3; do echo "file $i" > "$work/tree/short/f$i.txt"; done
{
    echo /dev/null; echo "0 0"; echo "d--755 0 0"
    echo "short d--755 0 0"
    for i in 1 2 3; do echo "f$i.txt ---644 0 0 $work/tree/short/f$i.txt"; done
    echo '$'
    echo "link l--777 0 0 short/f1.txt"
    echo '$'
} > "$work/proto.txt"
truncate -s 40M "$work/v4.img"
small "$work/v4.img" -m crc=0 -n ftype=0 -p "$work/proto.txt" 2>&1 | grep -v deprecated || true

rm -rf "$here/corpus/volume_xfs" "$here/corpus/xfs_structures"
mkdir -p "$here/corpus/volume_xfs" "$here/corpus/xfs_structures"
for v in v5 v4; do
    head -c 262144 "$work/$v.img" > "$here/corpus/volume_xfs/$v-cut.img"
    out=$here/corpus/xfs_structures
    head -c 512 "$work/$v.img" > "$out/$v-superblock"
    dd if="$work/$v.img" of="$out/$v-agf" bs=512 skip=1 count=1 status=none
    dd if="$work/$v.img" of="$out/$v-agi" bs=512 skip=2 count=1 status=none
    root=$(xfs_db -r -c "sb 0" -c "p rootino" "$work/$v.img" | awk '{ print $3 }')
    inobt=$(xfs_db -r -c "agi 0" -c "p root" "$work/$v.img" | awk '{ print $3 }')
    dd if="$work/$v.img" of="$out/$v-inode-btree" bs=1024 skip="$inobt" count=1 status=none
    # In the first group an inode's number times the inode size is its byte.
    size=$(xfs_db -r -c "sb 0" -c "p inodesize" "$work/$v.img" | awk '{ print $3 }')
    dd if="$work/$v.img" of="$out/$v-root-inode" bs="$size" skip="$root" count=1 status=none
done
# A folder block and the inode of a folder in leaf form.
leaf_block=$(xfs_db -r -c "path /leaf" -c "bmap" "$work/v5.img" | awk 'NR == 1 { print $5 }')
dd if="$work/v5.img" of="$here/corpus/xfs_structures/v5-folder-block" bs=1024 skip="$leaf_block" \
    count=4 status=none
ls -l "$here/corpus/volume_xfs" "$here/corpus/xfs_structures"

#!/usr/bin/env bash
# Seeds for the Btrfs fuzzers: two small volumes (4 KiB nodes, single profiles, crc32c) made
# by mkfs.btrfs and filled through a loop mount with zstd or LZO on (a subvolume, an inline
# file, a compressed one, a folder, a link), written for btrfs_volume as records of a 4-byte
# block number and the 4 KiB block (every block that is not zero), and their superblock,
# nodes and compressed data as single structures for btrfs_structures.
# Needs root (loop mount) and btrfs-progs. Usage: fuzz/make_btrfs_seeds.sh (rewrites both)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
cleanup() {
    mountpoint -q "$work/m" && umount "$work/m"
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/m"
rm -rf "$here/corpus/btrfs_volume" "$here/corpus/btrfs_structures"
mkdir -p "$here/corpus/btrfs_volume" "$here/corpus/btrfs_structures"
for method in zstd lzo; do
    image=$work/$method.img
    truncate -s 128M "$image"
    mkfs.btrfs -q -f -n 4096 -m single -d single -U 5a1e0000-0000-4000-8000-0000000000f2 "$image" 2>/dev/null
    mount -o loop,compress-force=$method "$image" "$work/m"
    (
        cd "$work/m"
        btrfs subvolume create sub >/dev/null
        python3 -c "
open('inline.txt', 'w').write('hello inline\n' * 40)
open('sub/big.txt', 'w').write(''.join('line %06d\n' % i for i in range(3000)))"
        ln -s inline.txt link
        mkdir folder && echo plain > folder/plain.txt
    )
    umount "$work/m"
    python3 - "$image" "$here/corpus" "$method" <<'PY'
import sys
image, corpus, method = sys.argv[1:]
data = open(image, "rb").read()
fsid = data[0x10020:0x10030]
records = bytearray()
for at in range(0, len(data), 4096):
    block = data[at:at + 4096]
    if not any(block) or at == 0x4000000:  # the superblock's copy is left out
        continue
    records += (at // 4096).to_bytes(4, "little") + block
    if at == 0x10000:
        open(f"{corpus}/btrfs_structures/{method}-superblock", "wb").write(block)
    elif block[0x20:0x30] == fsid:
        open(f"{corpus}/btrfs_structures/{method}-node-{at:x}", "wb").write(block)
    else:
        open(f"{corpus}/btrfs_structures/{method}-data-{at:x}", "wb").write(block)
open(f"{corpus}/btrfs_volume/{method}.blocks", "wb").write(records)
PY
done
ls -l "$here/corpus/btrfs_volume"; ls "$here/corpus/btrfs_structures" | wc -l

#!/usr/bin/env bash
# Seeds for the HFS+ structure fuzzers: B-tree nodes (header, index and leaf nodes of the
# catalog, extents-overflow and attributes trees of a built volume and of the macOS sample)
# and decmpfs inputs (a 2-byte little-endian attribute length, the com.apple.decmpfs
# attribute, then the resource fork) of each kind the builder writes. Needs python3 and xz.
# Usage: fuzz/make_hfsplus_seeds.sh (rewrites fuzz/corpus/hfsplus_node and hfsplus_decmpfs)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$here/../tests/fixtures/hfsplus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for kind in hfsplus_node hfsplus_decmpfs; do rm -rf "$here/corpus/$kind"; mkdir -p "$here/corpus/$kind"; done
python3 "$fixtures/make_hfsplus.py" "$work/built.raw" "$work/built.json" --decmpfs-stored
xz -dc "$fixtures/macos-hfsplus.raw.xz" > "$work/macos.raw"
PYTHONDONTWRITEBYTECODE=1 python3 - "$work" "$here/corpus" "$fixtures" <<'PY'
import struct, sys
work, corpus, fixtures = sys.argv[1:4]
sys.path.insert(0, fixtures)
import make_hfsplus as b

# Nodes: the first three of each tree (header, and the index or leaf nodes after it).
for volume in ("built", "macos"):
    data = open(f"{work}/{volume}.raw", "rb").read()
    header = data[1024:1536]
    block = struct.unpack_from(">I", header, 40)[0]
    for name, at in (("extents", 192), ("catalog", 272), ("attributes", 352)):
        start = struct.unpack_from(">I", header, at + 16)[0] * block
        if start == 0:
            continue
        node_size = struct.unpack_from(">H", data, start + 32)[0]
        for number in range(3):
            node = data[start + number * node_size:start + (number + 1) * node_size]
            if any(node):
                open(f"{corpus}/hfsplus_node/{volume}-{name}-{number}", "wb").write(node)

# decmpfs: attribute length, attribute, resource fork.
def seed(name, attribute, fork=b""):
    open(f"{corpus}/hfsplus_decmpfs/{name}", "wb").write(
        struct.pack("<H", len(attribute)) + attribute + fork)

text = b.content("seed", 70000)
small = text[:3000]
seed("zlib-inline", b.decmpfs_zlib_inline(small))
seed("stored-inline", struct.pack("<IIQ", 0x636D7066, 1, len(small)) + small)
seed("raw-inline-9", struct.pack("<IIQ", 0x636D7066, 9, len(small)) + small)
seed("zlib-fork", struct.pack("<IIQ", 0x636D7066, 4, len(text)), b.decmpfs_rsrc_fork(text))
seed("stored-fork-map", struct.pack("<IIQ", 0x636D7066, 10, len(text)),
     b.decmpfs_rsrc_fork(text, False))
seed("stored-fork-array", struct.pack("<IIQ", 0x636D7066, 10, len(text)),
     b.decmpfs_array_fork(text))
PY
ls -l "$here/corpus/hfsplus_node" "$here/corpus/hfsplus_decmpfs"

#!/usr/bin/env bash
# Seeds for the EWF, UDIF and Parallels fuzzers and the ADC, LZFSE and LZVN decoders: small
# images from the evidence fixtures and their builder, and the fixtures' decoder vectors
# (each decoder seed starts with two bytes giving the output size in units of 8 bytes).
# Needs ewf-tools, qemu-utils, python3 and xz.
# Usage: fuzz/make_evidence_seeds.sh (rewrites fuzz/corpus/{ewf,udif,parallels,adc,lzfse,lzvn})
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$here/../tests/fixtures/containers/evidence
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for kind in ewf udif parallels adc lzfse lzvn; do rm -rf "$here/corpus/$kind"; mkdir -p "$here/corpus/$kind"; done
for name in ewf-sample.E01 ewf-encase1.E01 ewf-smart.s01 ewf-encase6.E01 ewf-damaged.E01; do
    xz -dc "$fixtures/$name.xz" > "$here/corpus/ewf/$name"
done
python3 - "$work/small.raw" <<'PY'
import sys
with open(sys.argv[1], "wb") as f:
    for s in range(256):
        f.write(bytes(512) if s % 7 == 3 else (b"fuzz seed sector %06d\n" % s * 23)[:512])
PY
build=$here/../tests/fixtures/make_evidence_containers.py
# 1 MiB chunks would leave the small disk one chunk: 64 KiB pieces give several.
python3 - "$build" "$work" <<'PY'
import runpy, sys, types
b = types.SimpleNamespace(**runpy.run_path(sys.argv[1]))
work = sys.argv[2]
import struct
orig = b.udif
def small_udif(out, raw, kinds, rsrc=False):
    data = open(raw, "rb").read()
    chunk = 64 << 10
    stream = bytearray(); entries = []
    for i, start in enumerate(range(0, len(data), chunk)):
        piece = data[start:start + chunk]
        kind = kinds[i % len(kinds)]
        payload = b.compress(kind, piece, None)
        entries.append((b.CHUNK[kind], start // 512, len(piece) // 512, len(stream), len(payload)))
        stream += payload
    entries.append((0xFFFFFFFF, len(data) // 512, 0, len(stream), 0))
    mish = bytearray(b"mish" + struct.pack(">I", 1) + struct.pack(">QQQII", 0, len(data) // 512, 0, 0, len(entries)))
    mish += bytes(24) + struct.pack(">II", 2, 32) + bytes(128) + struct.pack(">I", len(entries))
    for e in entries: mish += struct.pack(">IIQQQQ", e[0], 0, e[1], e[2], e[3], e[4])
    body = bytearray(stream)
    meta = b.resource_fork([mish]) if rsrc else b.plist([mish])
    koly = bytearray(512)
    struct.pack_into(">4sIII", koly, 0, b"koly", 4, 512, 1)
    struct.pack_into(">QQQQQ", koly, 16, 0, 0, len(stream), len(body) if rsrc else 0, len(meta) if rsrc else 0)
    struct.pack_into(">II", koly, 56, 1, 1)
    struct.pack_into(">QQ", koly, 216, 0 if rsrc else len(body), 0 if rsrc else len(meta))
    struct.pack_into(">IQ", koly, 488, 1, len(data) // 512)
    open(out, "wb").write(bytes(body) + meta + bytes(koly))
small_udif(work + "/zlib.dmg", work + "/small.raw", ["zlib", "zero", "zlib", "ignore"])
small_udif(work + "/adc.dmg", work + "/small.raw", ["adc", "bzip2", "lzma"])
small_udif(work + "/rsrc.dmg", work + "/small.raw", ["zlib", "ignore"], rsrc=True)
PY
cp "$work"/*.dmg "$here/corpus/udif/"
# qemu-img reserves a megabyte before the data: these are laid out by hand, small enough
# for the fuzzer's input limit (4 KiB clusters, the table right after the header).
python3 - "$work/small.raw" "$here/corpus/parallels" <<'PY'
import struct, sys
disk = open(sys.argv[1], "rb").read()[:64 << 10]
for name, magic, unit in (("small.hdd", b"WithouFreSpacExt", 8), ("old-header.hdd", b"WithoutFreeSpace", 1)):
    clusters = len(disk) // 4096
    data_sector = 8
    bat, body = [], bytearray()
    for c in range(clusters):
        piece = disk[c * 4096:(c + 1) * 4096]
        if piece.count(0) == len(piece):
            bat.append(0)
            continue
        bat.append((data_sector + len(body) // 512) // unit)
        body += piece
    header = magic + struct.pack("<IIIIIQIIIQ", 2, 16, 32, 8, clusters, len(disk) // 512, 0,
                                 data_sector, 0, 0)
    image = bytearray(header + struct.pack("<%dI" % clusters, *bat)).ljust(data_sector * 512, b"\0")
    open(sys.argv[2] + "/" + name, "wb").write(bytes(image + body))
PY
xz -dc "$fixtures/parallels-snap.hdd.tar.xz" | tar -x -O parallels-snap.hdd/DiskDescriptor.xml > "$here/corpus/parallels/DiskDescriptor.xml"
# Decoder seeds: the size prefix, then the stream.
seed() {  # seed OUT SIZE FILE [SKIP]
    python3 - "$@" <<'PY'
import struct, sys
out, size, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
skip = int(sys.argv[4]) if len(sys.argv) > 4 else 0
data = open(path, "rb").read()[skip:]
open(out, "wb").write(struct.pack(">H", min(65535, (size + 7) // 8)) + data)
PY
}
v=$fixtures/vectors
xz -dc "$v/small.bin.xz" > "$work/small.bin"
xz -dc "$v/text.bin.xz" > "$work/text.bin"
head -c 60000 "$work/text.bin" > "$work/text60k.bin"
seed "$here/corpus/lzfse/small.lzfse" 3000 "$v/small.lzfse"
[ -f "$v/text.lzfse" ] && seed "$here/corpus/lzfse/text.lzfse" 176538 "$v/text.lzfse"
seed "$here/corpus/lzvn/small.lzvn" 3000 "$v/small.lzfse" 12
python3 - "$work/text60k.bin" "$work/text.adc" "$build" <<'PY'
import runpy, sys, types
b = types.SimpleNamespace(**runpy.run_path(sys.argv[3]))
open(sys.argv[2], "wb").write(b.adc_encode(open(sys.argv[1], "rb").read()))
PY
seed "$here/corpus/adc/text.adc" 60000 "$work/text.adc"
du -sh "$here"/corpus/{ewf,udif,parallels,adc,lzfse,lzvn}

#!/usr/bin/env bash
# Seeds for the volume-system fuzzer: small disks partitioned by sfdisk and sgdisk (an MBR
# with an extended chain, a GPT, an MBR inside a partition) and the first 64 KiB of the
# stacked fixtures (tests/fixtures/make_stacked.sh). Needs fdisk, gdisk and xz.
# Usage: fuzz/make_partition_seeds.sh   (rewrites fuzz/corpus/partitions/)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$here/corpus/partitions
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf "$out"; mkdir -p "$out"

truncate -s 64K "$work/mbr-extended.raw"
sfdisk -q "$work/mbr-extended.raw" <<'SF'
label: dos
start=2, size=10, type=7
start=16, size=80, type=5
start=100, size=20, type=c
start=18, size=10, type=83
start=30, size=10, type=6
start=42, size=50, type=8e
SF
cp "$work/mbr-extended.raw" "$out/"

truncate -s 64K "$work/gpt.raw"
sgdisk -o "$work/gpt.raw" >/dev/null
sgdisk -n 1:34:+8K -t 1:ef00 -c 1:"EFI system partition" "$work/gpt.raw" >/dev/null
sgdisk -n 2:0:+4K -t 2:0c01 -c 2:"Microsoft reserved partition" "$work/gpt.raw" >/dev/null
sgdisk -n 3:0:+8K -t 3:8e00 -c 3:"Linux LVM" "$work/gpt.raw" >/dev/null
cp "$work/gpt.raw" "$out/"

# An MBR whose unknown partition holds a table of its own.
truncate -s 32K "$work/inner.raw"
printf 'label: dos\nstart=4, size=20, type=83\nstart=30, size=30, type=7\n' |
    sfdisk -q "$work/inner.raw"
truncate -s 64K "$work/nested.raw"
printf 'label: dos\nstart=32, size=64, type=da\n' | sfdisk -q "$work/nested.raw"
dd if="$work/inner.raw" of="$work/nested.raw" bs=512 seek=32 conv=notrunc status=none
cp "$work/nested.raw" "$out/"

for name in two-ext2 nested-mbr gpt-4kn; do
    xz -dc "$here/../tests/fixtures/volumes/$name.raw.xz" | head -c 65536 > "$out/$name.raw" || true
done
ls -l "$out"

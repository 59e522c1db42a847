#!/usr/bin/env bash
# Reader throughput against peers on a virtual disk (2 GiB unless SIZE_MIB says otherwise)
# with every other 2 MiB stored (half random, half text, with zero runs inside), in every
# container kind qemu-img writes:
#   export: prendle-cli export  vs  qemu-img convert -O raw (default cache, and -t unsafe)
#   cat:    prendle-cli cat > /dev/null  vs  cat of the flat image from the page cache,
#           and prendle-cli cat into a file (zero runs left as holes)  vs  cp --sparse=always
# and the evidence kinds against their own tools:
#   e01best, e01fast: the disk acquired by ewfacquire (encase6, deflate best or fast):
#           export and cat > /dev/null vs ewfexport -f raw (to a file, and to stdout)
#   split:  the raw disk cut into 256 MiB pieces by split(1): export and cat vs cat of them
# Prints the best of RUNS runs of each, wall and CPU time, and the ratios prendle / peer
# (below 1 is faster), all measured in the same run on the same machine.
# Usage: [BENCH_DATA=DIR] bench/containers.sh [RUNS] [KIND...]   (needs qemu-utils and
# ewf-tools; builds prendle-cli release)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}; shift || true
kinds=("$@"); [ ${#kinds[@]} -gt 0 ] || kinds=(vdi vhd vmdk qcow2 qcow2c vhdx stream)
size_mib=${SIZE_MIB:-2048}
cli=${PRENDLE_CLI:-build/release/bin/prendle-cli}
cmake --preset release >/dev/null && cmake --build --preset release --target prendle-cli >/dev/null
source bench/lib.sh  # the scripts run from the project root
work=$(bench_data containers-$size_mib)
mkdir -p "$work"

if [ ! -f "$work/disk.raw" ]; then
    echo "making a $size_mib MiB disk with every other 2 MiB stored..."
    python3 - "$work/disk.raw" "$size_mib" <<'PY'
import os, sys
size, step = int(sys.argv[2]) << 20, 2 << 20
text = b"".join(b"line %08d of a text file kept in the benchmark disk\n" % i for i in range(20000))
with open(sys.argv[1], "wb") as f:
    f.truncate(size)
    for offset in range(0, size, 2 * step):
        f.seek(offset)
        half = step // 2
        block = os.urandom(half) + text[:half]
        # A zero run inside a stored block, as a guest's free space leaves.
        block = block[:half - 65536] + bytes(65536) + block[half:]
        f.write(block)
PY
    qemu-img convert -f raw -O vdi "$work/disk.raw" "$work/disk.vdi"
    qemu-img convert -f raw -O vpc -o force_size=on "$work/disk.raw" "$work/disk.vhd"
    qemu-img convert -f raw -O vmdk "$work/disk.raw" "$work/disk.vmdk"
    qemu-img convert -f raw -O qcow2 "$work/disk.raw" "$work/disk.qcow2"
    qemu-img convert -f raw -O qcow2 -c "$work/disk.raw" "$work/disk.qcow2c"
    qemu-img convert -f raw -O vhdx "$work/disk.raw" "$work/disk.vhdx"
    qemu-img convert -f raw -O vmdk -o subformat=streamOptimized "$work/disk.raw" "$work/disk.stream"
fi
# Evidence kinds, made when first asked for.
for kind in "${kinds[@]}"; do
    case $kind in
        e01best|e01fast)
            if [ ! -f "$work/$kind.E01" ]; then
                echo "acquiring $kind with ewfacquire..."
                ewfacquire -q -u -f encase6 -c "${kind#e01}" -t "$work/$kind" "$work/disk.raw" > /dev/null
            fi ;;
        split)
            [ -f "$work/split.001" ] || (cd "$work" && split -b 256M -d -a 3 --numeric-suffixes=1 disk.raw split.) ;;
    esac
done
# Everything read comes from the page cache, for prendle and its peers alike.
cat "$work"/disk.* "$work"/e01* "$work"/split.* > /dev/null 2>&1 || true

row_header
for kind in "${kinds[@]}"; do
    case $kind in
        e01best|e01fast)
            row "$kind: export vs ewfexport" "$cli export $work/$kind.E01 --out $work/out" \
                "ewfexport -q -u -f raw -t $work/out/disk $work/$kind.E01"
            row "$kind: cat > /dev/null vs ewfexport -t -" "$cli cat $work/$kind.E01 > /dev/null" \
                "ewfexport -q -u -f raw -t - $work/$kind.E01 > /dev/null"
            continue ;;
        split)
            row "split: export vs cat of the pieces" "$cli export $work/split.001 --out $work/out" \
                "cat $work/split.* > $work/out/disk.raw"
            row "split: cat > /dev/null vs cat of the pieces" "$cli cat $work/split.001 > /dev/null" \
                "cat $work/split.* > /dev/null"
            continue ;;
    esac
    case $kind in vhd) fmt=vpc ;; qcow2c) fmt=qcow2 ;; stream) fmt=vmdk ;; *) fmt=$kind ;; esac
    row "$kind: export vs qemu-img convert" "$cli export $work/disk.$kind --out $work/out" \
        "qemu-img convert -f $fmt -O raw $work/disk.$kind $work/out/disk.raw"
    row "$kind: export vs qemu-img convert -t unsafe" "$cli export $work/disk.$kind --out $work/out" \
        "qemu-img convert -t unsafe -f $fmt -O raw $work/disk.$kind $work/out/disk.raw"
    row "$kind: cat > /dev/null vs cat of the flat file" "$cli cat $work/disk.$kind > /dev/null" \
        "cat $work/disk.raw > /dev/null"
    row "$kind: cat > file vs cp --sparse=always" "$cli cat $work/disk.$kind > $work/out/disk.raw" \
        "cp --sparse=always $work/disk.raw $work/out/disk.raw"
done
rm -rf "$work/out"

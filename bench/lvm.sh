#!/usr/bin/env bash
# LVM2 logical volumes read by prendle-cli against the same bytes read from the flat disk:
#   linear:  a 2 GiB LV on one PV: cat --volume N > /dev/null  vs  dd of its extents
#   striped: a 2 GiB LV striped over two PVs (64 KiB stripes): cat --volume N > /dev/null
#            vs  dd of the two PVs' areas one after the other (the same bytes, unstriped)
#   metadata: a VG of 200 LVs: prendle-cli volumes (labels, metadata text, every LV's row and
#            the probe of its first bytes)  vs  lvs on a read-only loop device of the disk
# The disks are made once by lvm2 with activation off (as tests/fixtures/make_lvm.sh does),
# filled with pseudo-random bytes first so that no read is of zeros. Prints the best of RUNS
# runs of each, wall and CPU time, and the ratios prendle / peer (below 1 is faster).
# Usage: [BENCH_DATA=DIR] bench/lvm.sh [RUNS]   (needs root for losetup, lvm2 and gdisk;
# builds prendle-cli release)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
cli=${PRENDLE_CLI:-build/release/bin/prendle-cli}
cmake --preset release >/dev/null && cmake --build --preset release --target prendle-cli >/dev/null
source bench/lib.sh  # the scripts run from the project root
work=$(bench_data lvm)
mkdir -p "$work/conf" "$work/lock"
export LVM_SYSTEM_DIR=$work/conf LVM_SUPPRESS_FD_WARNINGS=1
cat > "$work/conf/lvm.conf" <<CONF
devices {
    scan = [ "/dev" ]
    obtain_device_list_from_udev = 0
    external_device_info_source = "none"
    use_devicesfile = 0
}
global {
    locking_dir = "$work/lock"
    event_activation = 0
}
activation {
    udev_sync = 0
    udev_rules = 0
    monitoring = 0
}
backup {
    backup = 0
    archive = 0
}
CONF
lvm_() { "$@" --driverloaded n 2>&1 | grep -v -e "Activation disabled" -e "NOT backed up" -e "not zeroed" || true; }
loops=()
cleanup() { for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done; }
trap cleanup EXIT

# partition_loop DISK NUMBER: a loop device over one GPT partition.
partition_loop() {
    local first last
    first=$(sgdisk -i "$2" "$1" | awk '/First sector/{print $3}')
    last=$(sgdisk -i "$2" "$1" | awk '/Last sector/{print $3}')
    losetup -f --show -o $((first * 512)) --sizelimit $(((last - first + 1) * 512)) "$1"
}

# The disk: PV 1 (3 GiB + 8 MiB) holds "flat" (extents 0-511) and half of "wide"
# (512-767); PV 2 (1 GiB + 8 MiB) the other half. 4 MiB extents.
disk=$work/lvm.raw
if [ ! -f "$work/layout.txt" ]; then
    echo "making a 4.1 GiB disk with two PVs..."
    python3 - "$disk" <<'PY'
import random, sys
chunk = random.Random(42).randbytes(64 << 20)
with open(sys.argv[1], "wb") as f:
    for _ in range(66):
        f.write(chunk)
PY
    sgdisk -o -n 1:2048:+3080M -t 1:8e00 -n 2:0:+1032M -t 2:8e00 "$disk" >/dev/null
    a=$(partition_loop "$disk" 1); loops+=("$a")
    b=$(partition_loop "$disk" 2); loops+=("$b")
    lvm_ pvcreate -y "$a" "$b"
    lvm_ vgcreate -s 4M benchvg "$a" "$b"
    lvm_ lvcreate -an -Zn -y -n flat -l 512 benchvg "$a:0-511"
    lvm_ lvcreate -an -Zn -y -n wide -i 2 -I 64k -l 512 benchvg "$a:512-767" "$b:0-255"
    # Where each PV's extents start on the disk, in bytes.
    for part in 1 2; do
        first=$(sgdisk -i $part "$disk" | awk '/First sector/{print $3}')
        dev=$([ $part = 1 ] && echo "$a" || echo "$b")
        pe=$(lvm_ pvs --noheadings --units b --nosuffix -o pe_start "$dev" | tr -d ' ')
        echo "pv$part $((first * 512 + pe))"
    done > "$work/layout.txt"
    cleanup; loops=()
fi
read -r _ pv1 < <(grep '^pv1' "$work/layout.txt")
read -r _ pv2 < <(grep '^pv2' "$work/layout.txt")
extent=$((4 << 20))

# A VG of 200 LVs of one extent each on a sparse 1 GiB disk.
many=$work/many.raw
if [ ! -f "$work/many.done" ]; then
    echo "making a VG of 200 LVs..."
    rm -f "$many"; truncate -s 1G "$many"
    m=$(losetup -f --show "$many"); loops+=("$m")
    lvm_ pvcreate -y "$m" >/dev/null
    lvm_ vgcreate -s 4M manyvg "$m" >/dev/null
    for i in $(seq 1 200); do lvm_ lvcreate -an -Zn -y -n "lv$i" -l 1 manyvg >/dev/null; done
    cleanup; loops=()
    touch "$work/many.done"
fi

rows=$("$cli" volumes "$disk" --json)
index_of() { python3 -c "import json,sys; print(next(r['index'] for r in json.loads(sys.argv[1]) if r['name'] == sys.argv[2]))" "$rows" "$1"; }
flat=$(index_of benchvg/flat)
wide=$(index_of benchvg/wide)
# The bytes must be the same before they are timed.
[ "$("$cli" cat "$disk" --volume "$flat" | head -c 16M | sha256sum)" = \
  "$(dd if="$disk" bs=4M iflag=skip_bytes,count_bytes skip="$pv1" count=16M 2>/dev/null | sha256sum)" ] ||
    { echo "lvm.sh: the linear LV's bytes differ from its extents" >&2; exit 1; }

row_header
row "linear 2 GiB LV: cat --volume vs dd" \
    "$cli cat $disk --volume $flat > /dev/null" \
    "dd if=$disk bs=4M iflag=skip_bytes,count_bytes skip=$pv1 count=$((512 * extent)) of=/dev/null"
row "striped 2 GiB LV (2 x 64 KiB): cat --volume vs dd" \
    "$cli cat $disk --volume $wide > /dev/null" \
    "dd if=$disk bs=4M iflag=skip_bytes,count_bytes skip=$((pv1 + 512 * extent)) count=$((256 * extent)) of=/dev/null; dd if=$disk bs=4M iflag=skip_bytes,count_bytes skip=$pv2 count=$((256 * extent)) of=/dev/null"
m=$(losetup -r -f --show "$many"); loops+=("$m")
row "VG of 200 LVs: volumes vs lvs" \
    "$cli volumes $many --json" \
    "lvs --driverloaded n --readonly -a manyvg"

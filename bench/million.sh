#!/usr/bin/env bash
# A million entries in the shape of a Windows system volume (bench/million_tree.py: deep
# folders, a few with thousands of files, many small files, a few hundred large ones, hard
# links, named streams on NTFS, Unicode names), the same tree as NTFS (mkntfs + ntfs-3g),
# ext4 (mkfs.ext4 -d) and XFS (a loop mount and cp -a: a protofile cannot say hard links).
# Per volume, in the same run as the peer (fls -r -p and tsk_recover -a; for XFS, which
# The Sleuth Kit does not read, find -printf and cp -a of the loop mount, caches dropped):
#   prendle-cli list, prendle-cli recover to the build's disk and to /dev/shm, the kernel's
#   floor for the same tree (prendle_bench_floor --manifest) in both places, recover / floor,
#   the bytes per entry beyond a 16 MiB base; then the window (bench/gui.sh on the image).
# Usage: [BENCH_DATA=DIR] [PRENDLE_CLI=...] [PERF=1] [NO_GUI=1] bench/million.sh [RUNS] [KIND...]
#   KIND: ntfs ext4 xfs (all by default); ENTRIES (1000000) makes a smaller tree for a
#   quick check; PERF=1 adds perf record -g of list and recover to /dev/shm, the top
#   symbols; BUILD_ONLY=1 only makes the volumes. Needs root, ntfs-3g, sleuthkit, xfsprogs.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-2}
[ $# -gt 0 ] && shift
kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(ntfs ext4 xfs)
cli=${PRENDLE_CLI:-build/release/bin/prendle-cli}
floor=build/release/bin/prendle_bench_floor
cmake --preset release >/dev/null
nice cmake --build --preset release --target prendle-cli prendle_bench_floor >/dev/null
. bench/lib.sh
entries=${ENTRIES:-1000000}
work=$(bench_data million)
[ "$entries" = 1000000 ] || work=$work-$entries
mkdir -p "$work" "$work/mnt"
work=$(realpath "$work")
manifest=$work/manifest.txt
tree=/dev/shm/prendle-million-tree-$entries
shm=/dev/shm/prendle-million-out-$entries
watcher=
cleanup() {
    [ -z "$watcher" ] || kill "$watcher" 2>/dev/null || true
    if mountpoint -q "$work/mnt"; then umount "$work/mnt" || true; fi
    rm -rf "$tree" "$tree.complete" "$shm"
}
trap cleanup EXIT

# The tree in /dev/shm and its manifest: made again whenever a volume is to be made.
make_tree() {
    [ -f "$tree.complete" ] && return
    rm -rf "$tree" "$tree.complete"
    echo "making the tree of $entries entries in $tree..."
    python3 bench/million_tree.py "$tree" "$manifest.tmp" "$entries"
    mv "$manifest.tmp" "$manifest"
    touch "$tree.complete"
}

# progress LABEL: prints the mount's used space every minute until killed.
progress() {
    local start=$SECONDS
    while sleep 60 >/dev/null 2>&1; do
        echo "  $1: $(df --output=used -h "$work/mnt" | tail -n 1 | tr -d ' ') written," \
            "$((SECONDS - start)) s"
    done
}

make_ext4() {
    local image=$work/ext4.img
    [ -f "$image" ] && return
    make_tree
    echo "making $image (mkfs.ext4 -d)..."
    rm -f "$image.tmp"
    truncate -s 8G "$image.tmp"
    nice mkfs.ext4 -q -F -b 4096 -N $((entries * 11 / 10 + 10000)) -d "$tree" "$image.tmp"
    mv "$image.tmp" "$image"
}

make_xfs() {
    local image=$work/xfs.img
    [ -f "$image" ] && return
    make_tree
    echo "making $image (a loop mount and cp -a)..."
    rm -f "$image.tmp"
    truncate -s 8G "$image.tmp"
    mkfs.xfs -q -f "$image.tmp"
    mount -o loop "$image.tmp" "$work/mnt"
    progress xfs & watcher=$!
    nice cp -a "$tree/." "$work/mnt/"
    kill "$watcher"; watcher=
    umount "$work/mnt"
    mv "$image.tmp" "$image"
}

make_ntfs() {
    local image=$work/ntfs.img pid start=$SECONDS
    [ -f "$image" ] && return
    make_tree
    echo "making $image (mkntfs -Q, cp -a into an ntfs-3g mount, named streams by xattr)..."
    rm -f "$image.tmp"
    truncate -s 8G "$image.tmp"
    mkntfs -q -F -Q "$image.tmp" >/dev/null 2>&1
    nice ntfs-3g -o big_writes,no_detach "$image.tmp" "$work/mnt" >/dev/null 2>&1 & pid=$!
    until mountpoint -q "$work/mnt"; do sleep 0.2; done
    progress ntfs & watcher=$!
    nice cp -a "$tree/." "$work/mnt/"
    # With ntfs-3g's streams_interface=xattr, a user.NAME attribute is the named stream NAME.
    python3 - "$work/mnt" "$manifest" <<'PY'
import os, sys
root, manifest = sys.argv[1], sys.argv[2]
made = 0
for line in open(manifest, encoding="utf-8"):
    if line.startswith("A "):
        _, size, name, path = line.rstrip("\n").split(" ", 3)
        text = b"[ZoneTransfer]\r\nZoneId=3\r\n" * (int(size) // 26 + 1)
        os.setxattr(os.path.join(root, path), "user." + name, text[:int(size)])
        made += 1
print(f"  {made} named streams", file=sys.stderr)
PY
    kill "$watcher"; watcher=
    umount "$work/mnt"
    wait "$pid"
    echo "  made in $((SECONDS - start)) s"
    mv "$image.tmp" "$image"
}

for kind in "${kinds[@]}"; do
    case $kind in
        ntfs) make_ntfs ;; ext4) make_ext4 ;; xfs) make_xfs ;;
        *) echo "unknown kind $kind (ntfs ext4 xfs)"; exit 2 ;;
    esac
done
rm -rf "$tree" "$tree.complete"
[ "${BUILD_ONLY:-0}" = 1 ] && exit 0

# The recovered tree must fit in /dev/shm with room to spare (a tsk_recover run writes it
# all); without room only the disk is measured.
need_kib=$(( $(du -sk "$work/ntfs.img" "$work/ext4.img" "$work/xfs.img" 2>/dev/null |
    awk '{ if ($1 > m) m = $1 } END { print m + 0 }') * 3 / 2 ))
shm_kib=$(df --output=avail -k /dev/shm | tail -n 1)
free_kib=$(awk '/MemAvailable/ { print $2 }' /proc/meminfo)
shm_ok=1
if (( shm_kib < need_kib || free_kib < need_kib )); then
    echo "/dev/shm ($shm_kib KiB free, $free_kib KiB of memory) cannot hold a recovered" \
        "tree (about $need_kib KiB): only the disk is measured"
    shm_ok=0
fi

cold="sync; echo 3 > /proc/sys/vm/drop_caches"
# per_entry KIB COUNT: bytes per entry beyond a 16 MiB base.
per_entry() { python3 -c "print(f'{($1 - 16384) * 1024 / $2:.0f}')"; }
# field LABEL N: the Nth number (1: prendle wall, 4: prendle CPU, 7: prendle KiB) of the
# row labelled LABEL in $rows.
field() {
    python3 - "$rows" "$1" "$2" <<'PY'
import sys
rows, label, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
for line in open(rows):
    if line.startswith(label + " ") or line.startswith(label + "\t"):
        print(line.split()[-9 + n])
PY
}

for kind in "${kinds[@]}"; do
    image=$work/$kind.img
    echo "== $kind: $image ($(du -h "$image" | cut -f1) used), load: $(uptime | sed 's/.*load/load/')"
    [ "$kind" = xfs ] || cat "$image" > /dev/null
    count=$("$cli" list "$image" | wc -l)
    echo "entries listed by prendle-cli: $count"
    rows=$work/rows-$kind.txt
    : > "$rows"
    if [ "$kind" = xfs ]; then
        list_peer="$cold; mount -o loop,ro $image $work/mnt && find $work/mnt -printf '%p %s %T@\n'; umount $work/mnt"
        recover_peer() {
            echo "$cold; mount -o loop,ro $image $work/mnt && cp -a $work/mnt/. $1; umount $work/mnt"
        }
        mine_cold=$cold
        peer_name="cp -a (mounted)"
        list_name="find -printf (mounted)"
    else
        list_peer="fls -r -p $image"
        recover_peer() { echo "tsk_recover -a $image $1"; }
        mine_cold=true
        peer_name="tsk_recover -a"
        list_name="fls -r -p"
    fi
    {
        row_header
        row "$kind list vs $list_name" "$mine_cold; $cli list $image" "$list_peer"
        row "$kind disk: recover vs $peer_name" "$mine_cold; $cli recover $image --out $work/out" \
            "$(recover_peer "$work/out")"
        row "$kind disk: kernel floor vs $peer_name" "$floor $work/out --manifest $manifest" \
            "$(recover_peer "$work/out")"
        if [ "$shm_ok" = 1 ]; then
            out=$shm row "$kind memory: recover vs $peer_name" \
                "$mine_cold; $cli recover $image --out $shm" "$(recover_peer "$shm")"
            out=$shm row "$kind memory: kernel floor vs $peer_name" \
                "$floor $shm --manifest $manifest" "$(recover_peer "$shm")"
        fi
    } | tee "$rows"
    rm -rf "$work/out" "$shm"
    for place in disk memory; do
        recover=$(field "$kind $place: recover vs $peer_name" 1)
        [ -n "$recover" ] || continue
        floor_s=$(field "$kind $place: kernel floor vs $peer_name" 1)
        echo "$kind $place: recover / kernel floor $(ratio "$recover" "$floor_s") wall," \
            "$(ratio "$(field "$kind $place: recover vs $peer_name" 4)" \
                "$(field "$kind $place: kernel floor vs $peer_name" 4)") CPU"
    done
    echo "$kind bytes per entry beyond 16 MiB: list" \
        "$(per_entry "$(field "$kind list vs $list_name" 7)" "$count"), recover" \
        "$(per_entry "$(field "$kind disk: recover vs $peer_name" 7)" "$count")"

    if [ "${PERF:-0}" = 1 ]; then
        for what in list recover; do
            args=("$what" "$image")
            [ "$what" = list ] || { rm -rf "$shm"; mkdir -p "$shm"; args+=(--out "$shm"); }
            perf record -q -g -o "$work/perf-$kind-$what.data" "$cli" "${args[@]}" >/dev/null 2>&1
            echo "perf: the top symbols of $kind $what (self time)"
            perf report -q -i "$work/perf-$kind-$what.data" --no-children --sort symbol \
                -g none --stdio > "$work/perf-$kind-$what.txt" 2>/dev/null
            grep -m 10 -v '^$' "$work/perf-$kind-$what.txt" |
                sed -E 's/[[:space:]]+-[[:space:]]+-[[:space:]]*$//'
            rm -rf "$shm"
        done
    fi

    if [ "${NO_GUI:-0}" != 1 ]; then
        bench/gui.sh "$runs" "$image"
    fi
done

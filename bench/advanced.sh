#!/usr/bin/env bash
# The advanced mode's searches over 4 GiB volumes of random data, each quick-formatted so
# only its own structures are real: the NTFS search for MFT copies, the FAT32 search for
# FAT copies and the exFAT search for FAT, heap and cluster size (`prendle-cli
# candidates`), and the FAT32 and exFAT parses that carve directory slots and entry sets
# from the whole volume (`prendle-cli list --mode advanced`: the search carves in its own
# pass and the parse starts from that carve, so the volume is read once). Each is set
# against a plain
# sequential read of the same image in the same run (cat, and dd with 8 MiB blocks). The
# searches look for 3 copies and find fewer, so they read to the volume's end.
# Goal: each search at >= 80% of the read rate. Wall and CPU (user + system) seconds.
# Usage: bench/advanced.sh [RUNS]   (needs a release build, ntfs-3g, dosfstools, exfatprogs)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
cli=build/release/bin/prendle-cli
cmake --preset release >/dev/null && cmake --build --preset release -j2 --target prendle-cli >/dev/null
work=build/bench/advanced
mkdir -p "$work"

make_volume() {  # name formatter...
    local name=$1
    shift
    [ -f "$work/$name.raw" ] && return
    echo "making a 4 GiB $name volume over random data..."
    if [ ! -f "$work/random.raw" ]; then
        head -c $((64 << 20)) /dev/urandom > "$work/block"
        for _ in $(seq 64); do cat "$work/block"; done > "$work/random.raw"
        rm "$work/block"
    fi
    cp "$work/random.raw" "$work/$name.raw"
    "$@" "$work/$name.raw" >/dev/null 2>&1
}
make_volume volume mkntfs -q -F -Q  # the NTFS volume keeps its earlier name
make_volume fat32 mkfs.fat -F 32 -s 8
make_volume exfat mkfs.exfat -c 4096
rm -f "$work/random.raw"

source bench/lib.sh  # the scripts run from the project root

# timed COMMAND: the best wall time of $runs runs and that run's user + system time.
timed() {
    local best= cpu=
    for ((i = 0; i < runs; i++)); do
        /usr/bin/time -o "$work/time.txt" -f "%e %U %S" bash -c "$1" > /dev/null 2>&1
        read -r wall user system < <(tail -n 1 "$work/time.txt")
        if [ -z "$best" ] || python3 -c "import sys; sys.exit(0 if $wall < $best else 1)"; then
            best=$wall
            cpu=$(python3 -c "print(f'{$user + $system:.2f}')")
        fi
    done
    echo "$best $cpu"
}

printf '%-44s %8s %8s %10s %10s\n' measurement wall cpu "cat/this" "dd/this"
for name in volume fat32 exfat; do
    image=$work/$name.raw
    fs=$([ "$name" = volume ] && echo ntfs || echo "$name")
    cat "$image" > /dev/null
    read -r cat_read cat_cpu < <(timed "cat $image")
    read -r dd_read dd_cpu < <(timed "dd if=$image of=/dev/null bs=8M status=none")
    printf '%-44s %7ss %7ss %10s %10s\n' "$fs: cat > /dev/null" "$cat_read" "$cat_cpu" - -
    printf '%-44s %7ss %7ss %10s %10s\n' "$fs: dd bs=8M > /dev/null" "$dd_read" "$dd_cpu" - -
    read -r search search_cpu < <(timed "$cli candidates $image --fs $fs")
    printf '%-44s %7ss %7ss %10s %10s\n' "$fs: search (prendle-cli candidates)" "$search" \
        "$search_cpu" "$(ratio "$cat_read" "$search")" "$(ratio "$dd_read" "$search")"
    if [ "$fs" != ntfs ]; then
        # list runs the search, which carves as it reads, then the parse from its carve. A
        # formatted volume holds no entry, which list reports as a failure: it is timed all
        # the same.
        read -r carve carve_cpu < <(timed "$cli list $image --fs $fs --mode advanced || true")
        printf '%-44s %7ss %7ss %10s %10s\n' "$fs: search, carve and parse (list)" \
            "$carve" "$carve_cpu" "$(ratio "$cat_read" "$carve")" "$(ratio "$dd_read" "$carve")"
    fi
    "$cli" candidates "$image" --fs "$fs" | grep -E '"(bytes_scanned|mib_per_second)"'
done

#!/usr/bin/env bash
# Reading a file through the read-only mount against recovering it: an ext4 volume made by
# mkfs.ext4 -d holding one 1 GiB file of random bytes; `cat` of the file from
# `prendle-cli mount` (mounted afresh for every run, so no page of it is cached) against
# `prendle-cli recover --path` of its folder into /dev/shm (memory, so no disk write
# counts). The image itself is read from the page cache by both. Prints best-of-RUNS wall
# times, the MiB/s of each and the mount's rate as a share of recover's (goal >= 0.8).
# Usage: bench/mount.sh [RUNS]   (needs e2fsprogs, /dev/fuse and fusermount3)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
cli=${PRENDLE_CLI:-build/release/bin/prendle-cli}
if [ -z "${PRENDLE_CLI:-}" ]; then
    cmake --preset release >/dev/null && cmake --build --preset release --target prendle-cli >/dev/null
fi
. bench/lib.sh
work=$(bench_data mount)
mkdir -p "$work"
image=$work/big.img
if [ ! -f "$image" ]; then
    echo "making $image: one 1 GiB file of random bytes..."
    rm -rf "$work/tree"; mkdir -p "$work/tree/big"
    head -c 1G /dev/urandom > "$work/tree/big/random.bin"
    truncate -s 1200M "$image.tmp"
    mkfs.ext4 -q -F -b 4096 -d "$work/tree" "$image.tmp"
    rm -rf "$work/tree"
    mv "$image.tmp" "$image"
fi
cat "$image" > /dev/null
point=$work/mnt
mkdir -p "$point"
shm=/dev/shm/prendle-bench-mount
mount_pid=
cleanup() {
    mountpoint -q "$point" && fusermount3 -u "$point"
    [ -n "$mount_pid" ] && wait "$mount_pid" 2>/dev/null
    rm -rf "$shm"
}
trap cleanup EXIT

# One read of the file through a fresh mount: prints its seconds.
read_mounted() {
    "$cli" mount "$image" "$point" 2>/dev/null &
    mount_pid=$!
    for _ in $(seq 100); do mountpoint -q "$point" && break; sleep 0.1; done
    local start end
    start=$(date +%s.%N); cat "$point/big/random.bin" > /dev/null; end=$(date +%s.%N)
    fusermount3 -u "$point"; wait "$mount_pid"; mount_pid=
    python3 -c "print($end - $start)"
}
recover_once() {
    rm -rf "$shm"; mkdir -p "$shm"
    local start end
    start=$(date +%s.%N); "$cli" recover "$image" --path /big --out "$shm" > /dev/null
    end=$(date +%s.%N)
    rm -rf "$shm"
    python3 -c "print($end - $start)"
}
mounted=1e9; recovered=1e9
for ((r = 0; r < runs; r++)); do
    mounted=$(python3 -c "print(min($mounted, $(read_mounted)))")
    recovered=$(python3 -c "print(min($recovered, $(recover_once)))")
done
printf '%-52s %8s %9s\n' measurement seconds MiB/s
printf '%-52s %8.3f %9.0f\n' "1 GiB file: cat through prendle-cli mount" "$mounted" \
    "$(python3 -c "print(1024 / $mounted)")"
printf '%-52s %8.3f %9.0f\n' "1 GiB file: prendle-cli recover --path to /dev/shm" "$recovered" \
    "$(python3 -c "print(1024 / $recovered)")"
echo "mount's rate / recover's rate: $(python3 -c "print(f'{$recovered / $mounted:.2f}')") (goal >= 0.8)"

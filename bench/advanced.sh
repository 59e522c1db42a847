#!/usr/bin/env bash
# The advanced mode's NTFS search for MFT copies over a 4 GiB volume (random data with a
# quick-formatted NTFS on it, so the whole volume is read), against a plain sequential
# read of the same image in the same run (cat, and dd with 8 MiB blocks). The search
# looks for 3 copies and finds 1, so it reads to the volume's end.
# Goal: the search at >= 80% of the read rate.
# Usage: bench/advanced.sh [RUNS]   (needs a release build and ntfs-3g)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
cli=build/release/bin/prendle-cli
cmake --preset release >/dev/null && cmake --build --preset release -j2 --target prendle-cli >/dev/null
work=build/bench/advanced
mkdir -p "$work"

if [ ! -f "$work/volume.raw" ]; then
    echo "making a 4 GiB NTFS volume over random data..."
    head -c $((64 << 20)) /dev/urandom > "$work/block"
    for _ in $(seq 64); do cat "$work/block"; done > "$work/volume.raw"
    rm "$work/block"
    mkntfs -q -F -Q "$work/volume.raw" >/dev/null 2>&1
fi
cat "$work/volume.raw" > /dev/null

source bench/lib.sh  # the scripts run from the project root

search=$(best_of "$cli candidates $work/volume.raw --fs ntfs")
cat_read=$(best_of "cat $work/volume.raw")
dd_read=$(best_of "dd if=$work/volume.raw of=/dev/null bs=8M status=none")
printf '%-28s %10s %18s\n' measurement seconds "read time / this"
printf '%-28s %9ss %18s\n' "search (prendle-cli)" "$search" "-"
printf '%-28s %9ss %18s\n' "cat > /dev/null" "$cat_read" "$(ratio "$cat_read" "$search")"
printf '%-28s %9ss %18s\n' "dd bs=8M > /dev/null" "$dd_read" "$(ratio "$dd_read" "$search")"
"$cli" candidates "$work/volume.raw" --fs ntfs

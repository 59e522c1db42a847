#!/usr/bin/env bash
# APFS parse and recovery against The Sleuth Kit, in the same run, on a container with one
# volume of 100 000 small files in nested folders, built by tests/fixtures/apfs/make_apfs.py:
#   prendle-cli list vs fls -r -p -P apfs -B BLOCK, and prendle-cli recover vs
#   tsk_recover -a -P apfs -B BLOCK (BLOCK: the volume superblock pstat names).
# Prints best-of-RUNS wall times, the ratio prendle / peer and peak memory (KiB).
# Usage: bench/apfs.sh [RUNS]   (needs sleuthkit and python3)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
cli=${PRENDLE_CLI:-build/release/bin/prendle-cli}
if [ -z "${PRENDLE_CLI:-}" ]; then
    cmake --preset release >/dev/null && cmake --build --preset release --target prendle-cli >/dev/null
fi
. bench/lib.sh
work=build/bench/apfs
mkdir -p "$work"
image=$(bench_data apfs)/many.raw
if [ ! -f "$image" ]; then
    mkdir -p "$(dirname "$image")"
    echo "making $image: 100 000 files..."
    python3 tests/fixtures/apfs/make_apfs.py --bench 100000 "$image"
fi
block=$(pstat "$image" | sed -n 's/.*APSB Block Number: \([0-9]*\).*/\1/p' | head -n 1)
cat "$image" > /dev/null

row_header
row "100k files: list vs fls -r -p" "$cli list $image --volume 0" \
    "fls -r -p -P apfs -B $block $image"
row "100k files: recover vs tsk_recover -a" "$cli recover $image --volume 0 --out $work/out" \
    "tsk_recover -a -P apfs -B $block $image $work/out"
rm -rf "$work/out"

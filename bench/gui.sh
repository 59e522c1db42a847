#!/usr/bin/env bash
# The Qt front end, offscreen, on the NTFS volumes of bench/ntfs.sh (200 000 files in 200
# folders; one folder of 100 000 files): time from Next to the first level shown,
# expanding the biggest folder, a search matching every file and a Save of that folder,
# each against `prendle-cli list` of the same volume in the same run (goal: each at most
# 2x), with wall and CPU seconds and the peak memory per entry.
# Usage: bench/gui.sh [RUNS]   (the images are made by bench/ntfs.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
cli=build/release/bin/prendle-cli
gui=build/release/bin/prendle_bench_gui
cmake --preset release >/dev/null && cmake --build --preset release >/dev/null
work=build/bench/ntfs
for image in wide many; do
    [ -f "$work/$image.img" ] || { echo "make $work/$image.img with bench/ntfs.sh first"; exit 1; }
done
cat "$work"/*.img > /dev/null

for image in wide many; do
    echo "== $image.img"
    best=
    for ((i = 0; i < runs; i++)); do
        /usr/bin/time -o "$work/time.txt" -f "%e %U %S" "$cli" list "$work/$image.img" > /dev/null
        read -r wall user sys < "$work/time.txt"
        best=$(python3 -c "print(min($wall, ${best:-1e9}))")
        cpu=$(python3 -c "print($user + $sys)")
    done
    echo "prendle-cli list: $best s wall (best of $runs), $cpu s cpu (last)"
    for ((i = 0; i < runs; i++)); do
        rm -rf "$work/out"; mkdir -p "$work/out"; sync
        "$gui" "$work/$image.img" "$work/out" 2>/dev/null | tee "$work/gui-$i.txt"
    done
    # Each step's best wall time over the runs, as a ratio to the list.
    python3 - "$best" "$work" "$runs" <<'PY'
import sys
listed, work, runs = float(sys.argv[1]), sys.argv[2], int(sys.argv[3])
best = {}
for i in range(runs):
    for line in open(f"{work}/gui-{i}.txt"):
        parts = line.split()
        if len(parts) > 2 and parts[2] == "s" and parts[3] == "wall":
            best[parts[0]] = min(best.get(parts[0], 1e9), float(parts[1]))
for step, seconds in best.items():
    print(f"{step:12s} best {seconds:7.3f} s   ratio to list {seconds / listed:5.2f}")
PY
done
rm -rf "$work/out"

#!/usr/bin/env bash
# The Qt front end, offscreen, on volume images: by default the NTFS volumes of
# bench/ntfs.sh (200 000 files in 200 folders; one folder of 100 000 files): time from
# Next to the first level shown, expanding the biggest folder, a search matching no file
# and one matching every file and a Save of that folder, each against `prendle-cli list`
# of the same volume in the same run (goal: each at most 2x), with wall and CPU seconds
# and the peak memory per entry; and 1 000 of the search's files selected one after
# another with the preview pane hidden and open (goal: open at most 2x hidden).
# Usage: bench/gui.sh [RUNS] [IMAGE...]   (the default images are made by bench/ntfs.sh;
#        any volume image the probes know may be given, e.g. bench/million.sh's)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
[ $# -gt 0 ] && shift
cli=build/release/bin/prendle-cli
gui=build/release/bin/prendle_bench_gui
cmake --preset release >/dev/null &&
    nice cmake --build --preset release --target prendle-cli prendle_bench_gui >/dev/null
source bench/lib.sh
images=("$@")
if [ ${#images[@]} -eq 0 ]; then
    images=("$(bench_data ntfs)/wide.img" "$(bench_data ntfs)/many.img")
fi
for image in "${images[@]}"; do
    [ -f "$image" ] || { echo "no $image (bench/ntfs.sh makes the default images)"; exit 1; }
done

for image in "${images[@]}"; do
    work=$(dirname "$image")
    name=$(basename "$image" .img)
    cat "$image" > /dev/null
    echo "== $image"
    # Timed in-process: /usr/bin/time counts hundredths only.
    read -r best cpu < <(python3 - "$cli" "$image" "$runs" <<'PY'
import os, subprocess, sys, time
cli, image, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
best = cpu = 1e9
for _ in range(runs):
    before = os.times()
    start = time.perf_counter()
    subprocess.run([cli, "list", image], stdout=subprocess.DEVNULL, check=True)
    wall = time.perf_counter() - start
    after = os.times()
    best = min(best, wall)
    cpu = min(cpu, after.children_user + after.children_system - before.children_user - before.children_system)
print(f"{best:.3f} {cpu:.3f}")
PY
)
    echo "prendle-cli list: $best s wall, $cpu s cpu (best of $runs)"
    for ((i = 0; i < runs; i++)); do
        rm -rf "$work/out"; mkdir -p "$work/out"; sync
        "$gui" "$image" "$work/out" 2>/dev/null | tee "$work/gui-$name-$i.txt"
    done
    # Each step's best wall time over the runs, as a ratio to the list; the largest peak.
    python3 - "$best" "$work/gui-$name" "$runs" <<'PY'
import sys
listed, prefix, runs = float(sys.argv[1]), sys.argv[2], int(sys.argv[3])
best, cpu, peak = {}, {}, None
for i in range(runs):
    for line in open(f"{prefix}-{i}.txt"):
        parts = line.split()
        if len(parts) > 5 and parts[2] == "s" and parts[3] == "wall":
            best[parts[0]] = min(best.get(parts[0], 1e9), float(parts[1]))
            cpu[parts[0]] = min(cpu.get(parts[0], 1e9), float(parts[4]))
        elif parts and parts[0] == "peak":
            kib, entries = int(parts[1]), int(parts[3])
            base = int(parts[6]) if len(parts) > 6 and parts[5] == "base" else 16384
            if peak is None or kib > peak[0]:
                peak = (kib, entries, base)
for step, seconds in best.items():
    print(f"{step:12s} best {seconds:7.3f} s  {cpu[step]:7.3f} s cpu   ratio to list {seconds / listed:5.2f}")
if "select-pane" in best and best.get("select-bare"):
    print(f"preview pane: select-pane / select-bare {best['select-pane'] / best['select-bare']:5.2f}")
if peak and peak[1]:
    kib, entries, base = peak
    print(f"peak {kib} KiB, {entries} entries: {kib * 1024 / entries:.0f} bytes per entry, "
          f"{(kib - 16384) * 1024 / entries:.0f} beyond 16 MiB, "
          f"{(kib - base) * 1024 / entries:.0f} beyond the window's own {base} KiB")
PY
    rm -rf "$work/out"
done

# Shared by the benchmark scripts: source it after setting $work and $runs.

# best_of COMMAND: the best wall time in seconds of $runs runs, each from an empty
# $work/out and with no dirty pages left over from the run before.
best_of() {
    local best=
    for ((i = 0; i < runs; i++)); do
        rm -rf "$work/out"; mkdir -p "$work/out"
        sync
        local start end
        start=$(date +%s.%N); eval "$1" > /dev/null; end=$(date +%s.%N)
        best=$(python3 -c "print(min($end - $start, ${best:-1e9}))")
    done
    printf '%.3f' "$best"
}

ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }

# once COMMAND: one run from an empty output folder ($out, or $work/out) with no dirty
# pages left over from the run before: prints "seconds cpu_seconds kib", CPU time being
# user + system of all its threads.
once() {
    rm -rf "${out:-$work/out}"; mkdir -p "${out:-$work/out}"; sync
    /usr/bin/time -o "$work/time.txt" -f "%e %U %S %M" bash -c "$1" > /dev/null 2>&1
    read -r seconds user system kib < <(tail -n 1 "$work/time.txt")
    python3 -c "print($seconds, round($user + $system, 2), $kib)"
}

row_header() {
    printf '%-48s %8s %8s %6s %8s %8s %6s %11s %11s\n' measurement prendle peer ratio \
        "CPU mine" "CPU peer" ratio "prendle KiB" "peer KiB"
}

# row LABEL PRENDLE_COMMAND PEER_COMMAND: both measured in the same run, their runs taking
# turns so that a change of the machine's load hits both alike; best of $runs each.
row() {
    local label=$1 mine peer
    for ((r = 0; r < runs; r++)); do
        echo "mine $(once "$2")"
        echo "peer $(once "$3")"
    done > "$work/row.txt"
    mine=($(grep '^mine' "$work/row.txt" | cut -d' ' -f2- | best_line))
    peer=($(grep '^peer' "$work/row.txt" | cut -d' ' -f2- | best_line))
    printf '%-48s %8s %8s %6s %8s %8s %6s %11s %11s\n' "$label" "${mine[0]}" "${peer[0]}" \
        "$(python3 -c "print(f'{${mine[0]} / max(${peer[0]}, 0.01):.3f}')")" \
        "${mine[1]}" "${peer[1]}" "$(python3 -c "print(f'{${mine[1]} / max(${peer[1]}, 0.01):.3f}')")" \
        "${mine[2]}" "${peer[2]}"
}

# best_line: of lines "seconds cpu kib", the least seconds, the least CPU and the most KiB.
best_line() {
    python3 -c "import sys; r = [list(map(float, l.split())) for l in sys.stdin]; \
print(min(x[0] for x in r), min(x[1] for x in r), int(max(x[2] for x in r)))"
}

# Where the benchmarks keep their inputs: made once, reused by later runs. BENCH_DATA
# puts them outside the source tree (a clean build does not remove them).
bench_data() { echo "${BENCH_DATA:-build/bench}/$1"; }

#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default 600).
# New inputs go to build/fuzz/corpus-KIND; the committed seeds stay as they are.
# Usage: scripts/fuzz.sh [SECONDS] [KIND...]   (KIND: vdi vhd vmdk qcow2 vhdx ewf udif parallels adc lzfse lzvn
#        ntfs_record ntfs_runlist lznt1 ntfs_volume hfsplus_node hfsplus_decmpfs volume_hfsplus xfs_structures
#        volume_xfs btrfs_structures btrfs_volume partitions lvm2_pv lvm2_text lvm2_thin ...)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}; shift || true
kinds=("$@"); [ ${#kinds[@]} -gt 0 ] || kinds=(vdi vhd vmdk qcow2 vhdx ewf udif parallels adc lzfse lzvn ntfs_record ntfs_runlist lznt1 ntfs_volume partitions)
scripts/setup.sh
cmake --preset fuzz >/dev/null
# Only the targets asked for: the whole set takes clang a long while on two cores.
cmake --build --preset fuzz --target "${kinds[@]/#/fuzz_}"
for kind in "${kinds[@]}"; do
    work=build/fuzz/corpus-$kind
    mkdir -p "$work" build/fuzz/artifacts
    echo "== fuzz_$kind for ${seconds}s"
    build/fuzz/bin/fuzz_$kind "$work" "fuzz/corpus/$kind" -max_total_time="$seconds" \
        -max_len=262144 -rss_limit_mb=4096 -timeout=20 -print_final_stats=1 \
        -artifact_prefix=build/fuzz/artifacts/$kind- 2>&1 | tail -n 25
done

#!/usr/bin/env bash
# Damages copies of the fixture volumes and runs prendle-cli (sanitizer build) on each; prints
# ok / clean error / crash / hang counts per file system and keeps every crash or hang under
# the work folder with the command that replays it.
# Usage: scripts/damage.sh [--fs ntfs,fat,exfat,ext,hfsplus,xfs,btrfs,volumes,containers] [--copies N]
#          [--timeout SECONDS] [--seed N] [--cli PATH] [--work DIR] [--quick] [--check]
#        scripts/damage.sh --replay build/damage/cases/FIXTURE-sS-cN/RUN.json
#        scripts/damage.sh --list
set -euo pipefail
exec python3 "$(dirname "$0")/damage.py" "$@"

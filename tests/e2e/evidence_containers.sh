#!/usr/bin/env bash
# The evidence and snapshot fixtures (tests/fixtures/containers/evidence) through prendle-cli:
# cat and export equal the oracle's bytes (ewfexport, cat of the pieces, qemu-img, dmg2img),
# info gives the sector count and the acquisition facts, verify agrees with ewfverify (run
# too when installed) on good and damaged E01s, and a missing piece or segment is named.
# Usage: evidence_containers.sh PRENDLE_CLI FIXTURES_DIR WORK_DIR
set -uo pipefail
cli=$1 fixtures=$2/containers/evidence work=$3
rm -rf "$work"; mkdir -p "$work"
for packed in "$fixtures"/*.xz; do
    name=$(basename "$packed" .xz)
    case $name in
        *.tar) tar -xJf "$packed" -C "$work" ;;
        *) xz -dc "$packed" > "$work/$name" ;;
    esac
done
pass=0 fail=0
ok() { pass=$((pass+1)); }
bad() { echo "FAIL: $*"; fail=$((fail+1)); }

while read -r name sum sectors; do
    got=$("$cli" cat "$work/$name" 2>/dev/null | sha256sum | cut -d' ' -f1)
    info_sectors=$("$cli" info --json "$work/$name" | python3 -c 'import json,sys; print(json.load(sys.stdin)["sectors"])')
    mkdir -p "$work/out"
    dest=$("$cli" export "$work/$name" --out "$work/out")
    exported=$(sha256sum < "$dest" | cut -d' ' -f1)
    rm -rf "$work/out"
    if [[ "$got" == "$sum" && "$exported" == "$sum" && "$info_sectors" == "$sectors" ]]; then
        ok
    else
        bad "$name: cat $got, export $exported, expected $sum; sectors $info_sectors, expected $sectors"
    fi
done < <(grep -v '^ewf-damaged' "$fixtures/manifest.txt")

# verify: SUCCESS on every good E01, FAILURE on the damaged one, as ewfverify says; with the
# damaged chunk read as zeros, the MD5 is the one ewfverify -w (zero a bad chunk) computes.
for image in "$work"/ewf-*.[Es]01; do
    name=$(basename "$image")
    want=0; [[ $name == ewf-damaged.E01 ]] && want=1
    "$cli" verify "$image" > "$work/verify.txt" 2>&1; got=$?
    [[ $got == "$want" ]] && ok || bad "verify $name: exit $got, expected $want: $(tail -1 "$work/verify.txt")"
    if command -v ewfverify > /dev/null; then
        ewfverify -q -w "$image" > "$work/ewfverify.txt" 2>&1; theirs=$?
        [[ $theirs == "$want" ]] && ok || bad "ewfverify $name: exit $theirs, expected $want"
        mine=$(awk '/^MD5 computed:/ {print $3}' "$work/verify.txt")
        grep -q "calculated over data:.*$mine" "$work/ewfverify.txt" && ok ||
            bad "verify $name computes MD5 $mine, ewfverify -w another"
    fi
done
grep -Eq "EWF chunk [0-9]+ \(sectors [0-9]+-[0-9]+\)" <("$cli" verify "$work/ewf-damaged.E01" 2>&1) && ok ||
    bad "verify names no sectors of the damaged chunk"
# The stored MD5 of the public sample (its README gives it) in info and verify.
"$cli" info "$work/ewf-sample.E01" | grep -q "b1760d0b35a512ef56970df4e6f8c5d6" && ok || bad "info shows no MD5"
"$cli" verify "$work/ewf-sample.E01" | grep -q "^MD5 computed: *b1760d0b35a512ef56970df4e6f8c5d6" && ok ||
    bad "verify computes another MD5"
"$cli" info --json "$work/ewf-best-256.E01" | python3 -c '
import json, sys
d = json.load(sys.stdin)["details"]
assert d["case number"] == "case 31" and d["examiner"] == "prendle tests", d
assert len(d["SHA-1 stored"]) == 40, d' && ok || bad "info --json lacks the acquisition facts"

# A missing segment or piece is named; the image is refused.
mv "$work/ewf-segments-none.E03" "$work/aside"
"$cli" cat "$work/ewf-segments-none.E01" > /dev/null 2> "$work/err.txt" && bad "cat without E03 succeeded"
grep -q "ewf-segments-none.E03 is missing" "$work/err.txt" && ok || bad "missing segment: $(cat "$work/err.txt")"
mv "$work/split-num.raw.002" "$work/aside2"
"$cli" cat "$work/split-num.raw.001" > /dev/null 2> "$work/err.txt" && bad "cat without piece 002 succeeded"
grep -q "split-num.raw.002 is missing" "$work/err.txt" && ok || bad "missing piece: $(cat "$work/err.txt")"

echo "$pass passed, $fail failed"
[[ $fail -eq 0 && $pass -gt 0 ]]

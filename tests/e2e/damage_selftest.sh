#!/usr/bin/env bash
# The damage harness tells the outcomes apart: a stand-in for prendle-cli answers each
# command with one of them (success, a message, a sanitizer report, a runtime error, a bare
# exit code, no end, a signal), and the harness must count and keep each as it is.
# Usage: damage_selftest.sh DAMAGE_PY WORK
set -uo pipefail
damage=$1 work=$2
rm -rf "$work"; mkdir -p "$work"
fake=$work/fake-cli
cat > "$fake" <<'FAKE'
#!/usr/bin/env bash
case "$1 ${*: -1}" in
  "info "*) exit 0 ;;
  "volumes "*) echo "prendle-cli: no volume" >&2; exit 1 ;;
  "list standard") printf '==9==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x1 at pc 0x2\n    #0 0x3 in memcpy (/usr/lib/x86_64-linux-gnu/libasan.so.8+0x1)\n    #1 0x4 in prendle::fs::Walk::step(int) /x/src/fs/ntfs/walk.cpp:42\n' >&2; exit 86 ;;
  "list advanced") echo "/x/src/fs/ntfs/runs.cpp:7:3: runtime error: shift exponent 70 is too large" >&2; exit 87 ;;
  "list deep") sleep 60 ;;
  "list "*) exit 3 ;;
  "recover "*) kill -SEGV $$ ;;
esac
FAKE
chmod +x "$fake"
out=$(python3 "$damage" --fs ntfs-records4k --copies 1 --timeout 2 --cli "$fake" --work "$work/run" 2>&1)
status=0
expect() { grep -qF -- "$1" <<<"$out" || { echo "FAIL: no \"$1\" in:"; echo "$out"; status=1; }; }
expect "ntfs              1     10      1      1      7      1"
expect "heap-buffer-overflow at src/fs/ntfs/walk.cpp:42 in fs::Walk::step"
expect "runtime error: shift exponent 70 is too large at src/fs/ntfs/runs.cpp:7"
expect "exit 3 without a message"
expect "signal 11"
expect "hang: ntfs list-deep-fs"
case=$(ls "$work"/run/cases/*/list-standard-fs.json 2>/dev/null | head -n 1)
[ -n "$case" ] && [ -f "$(dirname "$case")/image.xz" ] || { echo "FAIL: no saved case"; status=1; }
replay=$(python3 "$damage" --cli "$fake" --replay "$case" 2>&1)
grep -q "^crash: exit 86" <<<"$replay" || { echo "FAIL: replay: $replay"; status=1; }
[ $status -eq 0 ] && echo "damage harness self-test passed"
exit $status

#!/usr/bin/env bash
# prendle-cli's help, version and usage errors, and its progress line: drawn on stderr
# for the long commands when stderr is a terminal (a pty from script(1)), absent otherwise.
# Usage: cli_usage.sh PRENDLE_CLI VERSION SAMPLES_DIR WORK_DIR
set -uo pipefail
cli=$1 version=$2 samples=$3 work=$4
rm -rf "$work"; mkdir -p "$work"
xz -dc "$samples/sample.vdi.xz" > "$work/sample.vdi"
image=$work/sample.vdi

pass=0 fail=0
ok() { pass=$((pass+1)); }
bad() { echo "FAIL: $*"; fail=$((fail+1)); }

# The version first, then the licence.
[[ "$("$cli" --version | head -n 1)" == "prendle-cli $version" ]] && ok || bad "--version"
"$cli" --version | grep -q "GPL-3.0-or-later" && ok || bad "--version names the licence"
"$cli" --help | grep -q "Examples:" && ok || bad "--help has no examples"
for command in info cat export volumes list recover candidates carve; do
    help=$("$cli" "$command" --help); status=$?
    [[ $status -eq 0 && "$help" == *"Usage: prendle-cli $command"* && "$help" == *Example* ]] &&
        ok || bad "$command --help ($status)"
done
"$cli" info >/dev/null 2>&1; [[ $? -eq 2 ]] && ok || bad "a missing IMAGE is not exit 2"
"$cli" frobnicate >/dev/null 2>&1; [[ $? -eq 2 ]] && ok || bad "an unknown command is not exit 2"

# name | command line (stdout is dropped; the volume's folders are made afresh each time)
commands=(
    "cat|'$cli' cat '$image'"
    "export|'$cli' export '$image' --out '$work/export'"
    "recover|'$cli' recover '$image' --volume 1 --out '$work/recover'"
    "carve|'$cli' carve '$image' --volume 1 --out '$work/carve'"
    "volume search|'$cli' volumes '$image' --advanced"
    "candidates|'$cli' candidates '$image' --volume 1"
    "list|'$cli' list '$image' --volume 1"
)
for entry in "${commands[@]}"; do
    name=${entry%%|*} line=${entry#*|}
    rm -rf "$work/export" "$work/recover" "$work/carve"; mkdir -p "$work/export" "$work/recover"
    eval "$line" >/dev/null 2>"$work/stderr"; status=$?
    if [[ $status -ne 0 ]] || grep -q $'\r\|%' "$work/stderr"; then
        bad "$name: exit $status or a progress line without a terminal: $(head -c 200 "$work/stderr")"
    else
        ok
    fi
    rm -rf "$work/export" "$work/recover" "$work/carve"; mkdir -p "$work/export" "$work/recover"
    terminal=$(script -qec "$line >/dev/null" /dev/null 2>&1)
    # The line is redrawn in place: carriage return and erase to the end of the line.
    [[ "$terminal" == *$'\r\e[K'?* ]] && ok || bad "$name: no progress line on a terminal: ${terminal:0:200}"
done
# Every file-system name the help offers for --fs is taken by each command that has it
# (reading a volume as another file system may fail, but never as an unknown name).
names=$("$cli" list --help | tr -s ' \n' '  ' | sed -n 's/.*Read the volume as this file system (\([^)]*\)).*/\1/p' | tr -d ',')
[[ " $names " == *" ext "* && " $names " == *" ntfs "* ]] && ok || bad "list --help names no file systems: $names"
for command in list recover candidates; do
    for name in $names; do
        rm -rf "$work/recover"; mkdir -p "$work/recover"
        out=(); [[ $command == recover ]] && out=(--out "$work/recover")
        "$cli" "$command" "$image" --volume 1 --fs "$name" "${out[@]}" >/dev/null 2>"$work/stderr"
        grep -q "unknown file system" "$work/stderr" && bad "$command --fs $name is refused" || ok
    done
done
rm -rf "$work/recover"
echo "$pass passed, $fail failed"
[[ $fail -eq 0 ]]

#!/usr/bin/env bash
# The man pages render without warnings, the guide's pictures exist and its About anchor
# (which the About box opens) is there, and the desktop entry and MIME file are well formed.
# Usage: documentation.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
pass=0 fail=0
ok() { pass=$((pass+1)); }
bad() { echo "FAIL: $*"; fail=$((fail+1)); }

# man renders through groff; where man-db is missing, groff itself is asked.
render() {
    if command -v man >/dev/null; then
        MANWIDTH=80 man --warnings -l "$1"
    else
        groff -man -Tutf8 -ww -rLL=80n "$1"
    fi
}
for page in "$source_dir"/packaging/*.1; do
    warnings=$(render "$page" 2>&1 >/dev/null)
    rendered=$(render "$page" 2>/dev/null | sed 's/.\x08//g')
    [[ -z "$warnings" && "$rendered" == *NAME*SYNOPSIS*DESCRIPTION* ]] && ok ||
        bad "$(basename "$page"): $warnings"
done

guide=$source_dir/docs/guide.html
grep -q 'id="about"' "$guide" && ok || bad "the guide has no id=\"about\""
while read -r picture; do
    [[ -f "$source_dir/docs/$picture" ]] && ok || bad "the guide shows a missing $picture"
done < <(grep -o 'src="[^"]*"' "$guide" | sed 's/^src="//; s/"$//')
# Anchors the guide links to exist in it.
while read -r anchor; do
    grep -q "id=\"$anchor\"" "$guide" && ok || bad "the guide links to a missing #$anchor"
done < <(grep -o 'href="#[^"]*"' "$guide" | sed 's/^href="#//; s/"$//' | sort -u)

if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$source_dir/packaging/prendle.desktop" && ok || bad "desktop entry"
fi
python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' \
    "$source_dir/packaging/prendle-mime.xml" && ok || bad "MIME file is not well formed"
bash -n "$source_dir/packaging/prendle-cli.bash" && ok || bad "completion script"
echo "$pass passed, $fail failed"
[[ $fail -eq 0 ]]

#!/usr/bin/env bash
# Tries the .deb on a clean Debian 12 root: installs it with apt (its dependencies from
# Debian's mirrors), starts prendle-cli and prendle (offscreen) on the sample image, opens
# the image through the desktop entry's MIME association with xdg-open, renders the man
# pages, completes a command, then purges the package and checks that nothing of it is left.
# Needs root and network, so it is not part of scripts/test.sh.
# Usage: scripts/check-package.sh [DEB]   (default: the newest build/package/prendle_*.deb)
# The debootstrap'd base root is kept in $PRENDLE_CHECK_DIR/base (default
# /var/tmp/prendle-check) and copied for every run, never changed itself.
set -euo pipefail
cd "$(dirname "$0")/.."
deb=${1:-$(ls -t build/package/prendle_*.deb 2>/dev/null | head -n 1)}
[ -f "$deb" ] || { echo "no package: run scripts/package.sh first" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "check-package.sh needs root (chroot, mount)" >&2; exit 1; }
work=${PRENDLE_CHECK_DIR:-/var/tmp/prendle-check}
base=$work/base
root=$work/root
mkdir -p "$work"

if [ ! -x "$base/usr/bin/apt-get" ]; then
    command -v debootstrap >/dev/null || apt-get install -y -qq debootstrap
    rm -rf "$base"
    debootstrap --variant=minbase bookworm "$base" http://deb.debian.org/debian
fi

umount_all() {
    for m in proc dev/pts dev; do
        mountpoint -q "$root/$m" && umount -l "$root/$m"
    done
    return 0
}
trap umount_all EXIT
umount_all
rm -rf "$root"
cp -a "$base" "$root"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/prendle.deb"
xz -dc samples/sample.vdi.xz > "$root/tmp/sample.vdi"

in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }
step() { echo "== $*"; }
fail() { echo "FAILED: $*" >&2; exit 1; }

# What a desktop has for file associations and manuals, present before the package comes.
step "the environment: man-db, shared-mime-info, desktop-file-utils, xdg-utils, bash-completion"
in_root apt-get update -qq
in_root apt-get install -y -qq --no-install-recommends man-db shared-mime-info \
    desktop-file-utils xdg-utils bash-completion procps >/dev/null
# Every path outside the package manager's own books, user data and the kernel's trees.
snapshot() {
    (cd "$root" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./sys -o -path ./tmp \
        -o -path ./root -o -path ./run -o -path ./var/lib/dpkg -o -path ./var/lib/apt \
        -o -path ./var/cache -o -path ./var/log \) -prune -o -print | sort)
}
snapshot > "$work/before.txt"

step "apt-get install ./prendle.deb (no recommends)"
in_root apt-get install -y -qq --no-install-recommends /tmp/prendle.deb >/dev/null
in_root dpkg -s prendle | grep -E '^(Version|Depends|Recommends):'

step "prendle-cli --version, info and volumes on the sample"
in_root prendle-cli --version | grep -q '^prendle-cli 22\.0$' || fail "prendle-cli --version"
in_root prendle-cli info /tmp/sample.vdi | grep -q 'container: *VDI' || fail "prendle-cli info"
in_root prendle-cli volumes /tmp/sample.vdi | grep -qi ntfs || fail "prendle-cli volumes"
step "prendle-cli carve finds the installed signature file"
in_root prendle-cli carve /tmp/sample.vdi --volume 0 --out /tmp/carved >/dev/null ||
    fail "prendle-cli carve with the default signature file"
in_root prendle --version | grep -q '^prendle 22\.0$' || fail "prendle --version"

# Starts NAME... under the offscreen platform and checks that prendle is up with the
# image it was given after a few seconds, with nothing on stderr.
started_with_image() {
    in_root sh -c "QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=/tmp $* >/tmp/start.log 2>&1 &"
    sleep 4
    local line
    line=$(in_root pgrep -a -x prendle || true)
    in_root pkill -x prendle || true
    sleep 1
    echo "   running: ${line:-nothing}"
    [[ "$line" == *"/tmp/sample.vdi"* ]] || { cat "$root/tmp/start.log" >&2; return 1; }
    if grep -v '^$' "$root/tmp/start.log" | grep -qv 'propagateSizeHints'; then
        cat "$root/tmp/start.log" >&2
        return 1
    fi
}
step "prendle /tmp/sample.vdi starts (offscreen)"
started_with_image prendle /tmp/sample.vdi || fail "prendle did not start with the image"

step "MIME types and the desktop entry"
for name in sample.vdi x.vhd x.vhdx x.vmdk x.qcow2; do
    [ -f "$root/tmp/$name" ] || : > "$root/tmp/$name"
    type=$(in_root xdg-mime query filetype "/tmp/$name")
    app=$(in_root xdg-mime query default "$type")
    echo "   $name: $type -> $app"
    [ "$app" = prendle.desktop ] || fail "$name does not open with prendle.desktop"
done
in_root desktop-file-validate /usr/share/applications/prendle.desktop || fail "desktop entry"
[ -f "$root/usr/share/icons/hicolor/48x48/apps/prendle.png" ] || fail "no 48x48 icon"
step "xdg-open /tmp/sample.vdi starts Prendle with the image"
started_with_image xdg-open /tmp/sample.vdi || fail "xdg-open did not start prendle"

step "man pages render"
for page in prendle prendle-cli; do
    warnings=$(in_root sh -c "MANWIDTH=80 man --warnings $page 2>&1 >/dev/null")
    [ -z "$warnings" ] || fail "man $page: $warnings"
    in_root sh -c "MANWIDTH=80 man $page" | grep -q "^NAME" || fail "man $page"
done
step "bash completion"
completed=$(in_root bash -c 'source /usr/share/bash-completion/bash_completion
    COMP_WORDS=(prendle-cli vol); COMP_CWORD=1; COMP_LINE="prendle-cli vol"; COMP_POINT=15
    _completion_loader prendle-cli; _prendle_cli prendle-cli vol prendle-cli
    echo "${COMPREPLY[*]}"')
[ "$completed" = volumes ] || fail "completion gave '$completed'"

step "the guide and the signature file are where the programs look"
for f in prendle/guide.html prendle/FileSetting.txt; do
    [ -f "$root/usr/share/$f" ] || fail "no /usr/share/$f"
done

step "apt-get purge prendle and its dependencies; nothing left behind"
in_root apt-get purge -y -qq --autoremove prendle >/dev/null
snapshot > "$work/after.txt"
if ! diff "$work/before.txt" "$work/after.txt"; then
    fail "the file tree differs from before the install"
fi
if grep -rlI prendle "$root/usr/share/applications" "$root/usr/share/mime" \
    "$root/usr/share/icons" 2>/dev/null; then
    fail "caches still name prendle"
fi
echo "OK: $deb installs, starts, opens images, documents itself and purges cleanly"

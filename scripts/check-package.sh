#!/usr/bin/env bash
# Tries the .deb on a clean Debian 12 root: installs it with apt (its dependencies from
# Debian's mirrors), starts prendle-cli and prendle (offscreen) on the sample image, opens
# images through the desktop entry's MIME association with gio (as file managers do), renders the man
# pages, completes a command, then purges the package and checks that nothing of it is left.
# Processes are told apart by their root: only those inside the test root are ever stopped.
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

# The processes running inside the test root, by their id.
root_pids() {
    local p
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && echo "${p#/proc/}"
    done
    return 0
}
stop_root_processes() {
    local pid
    for pid in $(root_pids); do kill "$pid" 2>/dev/null || true; done
    sleep 1
}
umount_all() {
    [ -d "$root/proc" ] && stop_root_processes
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
# Small images of the other kinds, made by qemu-img, for the MIME association.
for kind in vpc:x.vhd vhdx:x.vhdx vmdk:x.vmdk qcow2:x.qcow2; do
    qemu-img create -q -f "${kind%%:*}" "$root/tmp/${kind#*:}" 16M
done

in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }
step() { echo "== $*"; }
fail() { echo "FAILED: $*" >&2; exit 1; }

# What a desktop has for file associations and manuals, present before the package comes.
step "the environment: man-db, shared-mime-info, desktop-file-utils, gio, bash-completion"
in_root apt-get update -qq
in_root apt-get install -y -qq --no-install-recommends man-db shared-mime-info \
    desktop-file-utils libglib2.0-bin bash-completion >/dev/null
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

# Runs COMMAND... in the root under the offscreen platform and checks that a prendle is up
# with IMAGE a few seconds later, with nothing on stderr; then stops what runs in the root.
started_with_image() {
    local image=$1; shift
    in_root sh -c "mkdir -p -m 0700 /tmp/runtime
        QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=/tmp/runtime $* >/tmp/start.log 2>&1 &"
    sleep 4
    local pid line="" found=1
    for pid in $(root_pids); do
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = prendle ] || continue
        line=$(tr '\0' ' ' < "/proc/$pid/cmdline")
        [[ "$line" == *"$image"* ]] && found=0
    done
    stop_root_processes
    echo "   running: ${line:-nothing}"
    [ $found -eq 0 ] || { cat "$root/tmp/start.log" >&2; return 1; }
    # The offscreen platform says which window calls it ignores; anything else is news.
    if grep -v '^$' "$root/tmp/start.log" | grep -qv '^This plugin does not support'; then
        cat "$root/tmp/start.log" >&2
        return 1
    fi
}
step "prendle /tmp/sample.vdi starts (offscreen)"
started_with_image /tmp/sample.vdi prendle /tmp/sample.vdi || fail "prendle did not start with the image"

step "MIME types and the desktop entry"
for name in sample.vdi x.vhd x.vhdx x.vmdk x.qcow2; do
    type=$(in_root gio info -a standard::content-type "/tmp/$name" | sed -n 's/.*content-type: //p')
    app=$(in_root gio mime "$type" | sed -n '1s/.*: //p')
    echo "   $name: $type -> $app"
    [ "$app" = prendle.desktop ] || fail "$name does not open with prendle.desktop"
done
in_root desktop-file-validate /usr/share/applications/prendle.desktop || fail "desktop entry"
[ -f "$root/usr/share/icons/hicolor/48x48/apps/prendle.png" ] || fail "no 48x48 icon"
for name in sample.vdi x.vhdx; do
    step "gio open /tmp/$name (a double-click) starts Prendle with the image"
    started_with_image "/tmp/$name" gio open "/tmp/$name" || fail "gio open did not start prendle"
done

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

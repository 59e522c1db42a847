#!/usr/bin/env python3
"""prendle-cli list and recover on an NTFS volume made by mkntfs and ntfs-3g, against what
The Sleuth Kit (fls, icat) read from the same volume when the fixture was made.
Usage: ntfs_reference.py PRENDLE_CLI FIXTURES_DIR WORK_DIR"""
import datetime, hashlib, json, lzma, os, shutil, subprocess, sys

from e2e_checks import check, finish, fresh_folder

cli, fixtures, work = sys.argv[1], os.path.join(sys.argv[2], "ntfs"), sys.argv[3]
fresh_folder(work)
image = os.path.join(work, "ntfs.img")
with lzma.open(os.path.join(fixtures, "ntfs.img.xz")) as src, open(image, "wb") as dst:
    shutil.copyfileobj(src, dst)
reference = json.load(open(os.path.join(fixtures, "reference.json"), encoding="utf-8"))


def user_visible(path):
    return not path.startswith("$") and ":" not in path

listed = [json.loads(line) for line in subprocess.run(
    [cli, "list", image], check=True, capture_output=True, text=True).stdout.splitlines()]
ours = {e["path"]: e for e in listed}

# Every live file and folder, with its kind, and each file's size.
want_live = {(e["path"], e["dir"]) for e in reference if not e["deleted"] and user_visible(e["path"])}
got_live = {(e["path"], e["kind"] == "dir") for e in listed
            if not e["deleted"] and user_visible(e["path"]) and not e["path"].startswith("ORPHAN_ENTRY")}
check("live entries", got_live == want_live,
      f"missing {sorted(want_live - got_live)[:5]} extra {sorted(got_live - want_live)[:5]}")
for e in reference:
    if "size" in e:
        check("size " + e["path"], ours.get(e["path"], {}).get("size") == e["size"],
              f"{ours.get(e['path'], {}).get('size')} != {e['size']}")

# Deleted entries that fls places by path appear at the same path, marked deleted.
for e in reference:
    if e["deleted"] and not e["path"].startswith("$"):
        got = ours.get(e["path"])
        check("deleted " + e["path"], got is not None and got["deleted"], str(got))

# Every live file recovers byte for byte, with its modification time.
out = os.path.join(work, "out")
os.makedirs(out)
subprocess.run([cli, "recover", image, "--out", out], check=True)
for e in reference:
    if "sha256" not in e:
        continue
    path = os.path.join(out, e["path"])
    data = open(path, "rb").read() if os.path.exists(path) else b""
    check("content " + e["path"], os.path.exists(path) and hashlib.sha256(data).hexdigest() == e["sha256"])
    modified = ours[e["path"]]["modified"]
    stamp = datetime.datetime.fromtimestamp(os.stat(path).st_mtime, datetime.timezone.utc)
    stamp = stamp.strftime("%Y-%m-%dT%H:%M:%S")
    check("time " + e["path"], modified.startswith(stamp), f"{modified} vs {stamp}")

# A sub-folder alone.
part = os.path.join(work, "part")
os.makedirs(part)
subprocess.run([cli, "recover", image, "--out", part, "--path", "/deep/a/b"], check=True)
check("recover --path", os.path.exists(os.path.join(part, "c/d/e/f/g/bottom.txt")))

# Volumes of other layouts (tests/fixtures/ntfs_layouts): MFT records across two runs,
# 4096-byte sectors, hard links and a folder record used again. Every name fls lists is
# listed at its path (its orphans under ORPHAN_ENTRY), and every live file recovers.
layouts = os.path.join(sys.argv[2], "ntfs_layouts")
layout_reference = json.load(open(os.path.join(layouts, "reference.json"), encoding="utf-8"))
for name, entries in layout_reference.items():
    image = os.path.join(work, name + ".img")
    with lzma.open(os.path.join(layouts, name + ".img.xz")) as src, open(image, "wb") as dst:
        shutil.copyfileobj(src, dst)
    done = subprocess.run([cli, "list", image], capture_output=True, text=True)
    check(name + " list", done.returncode == 0, done.stderr[-300:])
    listed = [json.loads(line) for line in done.stdout.splitlines()]
    def fls_path(path):
        return "$OrphanFiles" + path[len("ORPHAN_ENTRY"):] if path.startswith("ORPHAN_ENTRY/") else path
    got = {(fls_path(e["path"]), e["kind"] == "dir", e["deleted"]) for e in listed}
    want = {(e["path"], e["dir"], e["deleted"]) for e in entries
            if ":" not in e["path"] and not e["path"].startswith("$")
            or (e["path"].startswith("$OrphanFiles/") and "/OrphanFile-" not in e["path"])}
    check(name + " entries", want <= got, f"missing {sorted(want - got)[:5]}")
    out = os.path.join(work, "out-" + name)
    os.makedirs(out)
    done = subprocess.run([cli, "recover", image, "--out", out], capture_output=True, text=True)
    check(name + " recover", done.returncode == 0, done.stderr[-300:])
    for e in entries:
        if "sha256" in e and not e["path"].startswith("$"):
            path = os.path.join(out, e["path"])
            data = open(path, "rb").read() if os.path.exists(path) else b""
            check(name + " content " + e["path"], hashlib.sha256(data).hexdigest() == e["sha256"])

finish()

#!/usr/bin/env python3
"""prendle-cli list and recover on XFS volumes made by mkfs.xfs (tests/fixtures/make_xfs.sh):
version 5 filled through a loop mount, version 5 with 2 KiB inodes and 16 KiB folder
blocks, version 4 made from a protofile. The truth is what the kernel showed through a
read-only mount (statx times, sizes, SHA-256 of each file and link target) or what the
protofile wrote, and the removed names and inodes the fixture script left on the disk.
Usage: xfs.py PRENDLE_CLI FIXTURES_DIR WORK_DIR"""
import hashlib, json, lzma, os, shutil, subprocess, sys

from e2e_checks import check, check_listed, check_saved, finish, fresh_folder, sha256_of

cli, fixtures, work = sys.argv[1], sys.argv[2], sys.argv[3]
fresh_folder(work)



for name in ("v5", "v5-large", "v4"):
    image = os.path.join(work, name + ".img")
    with lzma.open(os.path.join(fixtures, "xfs", name + ".img.xz")) as src, \
            open(image, "wb") as dst:
        shutil.copyfileobj(src, dst)
    with lzma.open(os.path.join(fixtures, "xfs", name + ".json.xz")) as f:
        truth = json.load(f)
    live = truth["live"]
    realtime = set(truth.get("realtime", []))

    run = subprocess.run([cli, "list", image], capture_output=True, text=True)
    check(f"{name} list", run.returncode == 0, run.stderr)
    listed = [json.loads(line) for line in run.stdout.splitlines()]
    check(f"{name} paths start at the root",
          not any(e["path"] == "ROOT" or e["path"].startswith("ROOT/") for e in listed))
    ours_live = {e["path"]: e for e in listed if not e["deleted"]}
    ours_deleted = {e["path"]: e for e in listed if e["deleted"]}

    # Every live path the kernel showed, nothing more (ORPHAN_ENTRY aside).
    want = set(live)
    got = {p for p in ours_live if not p.startswith("ORPHAN_ENTRY")}
    check(f"{name} live paths", got == want,
          f"missing {sorted(want - got)[:5]} extra {sorted(got - want)[:5]}")
    for path, e in live.items():
        mine = ours_live.get(path)
        if mine is None:
            continue
        # Nanoseconds, big timestamps before 1970 and after 2038 included.
        check_listed(f"{name}:{path}", mine, e)

    # Removed names where the disk keeps them; inodes that keep their data carry it.
    for removed in truth["deleted"]:
        mine = ours_deleted.get(removed["path"])
        check(f"{name} removed {removed['path']}", mine is not None)
        if mine is not None:
            check(f"{name} removed kind {removed['path']}",
                  mine["kind"] == ("dir" if removed["kind"] == "dir" else "file"))
            if "size" in removed:
                check(f"{name} removed size {removed['path']}", mine["size"] == removed["size"],
                      str(mine["size"]))
    for orphan in truth["orphans"]:
        path = f"ORPHAN_ENTRY/inode-{orphan['inode']}"
        check(f"{name} orphan {path}", path in ours_live and ours_live[path]["size"] == orphan["size"])
    others = [p for p in ours_live if p.startswith("ORPHAN_ENTRY/")]
    check(f"{name} no other orphans", len(others) == len(truth["orphans"]), str(others[:5]))

    # Every live file recovers byte for byte with its times; a link as its target's text.
    # Only realtime files (refused with a note) and removed files may fail.
    out = os.path.join(work, name + "-out")
    os.makedirs(out)
    saved = subprocess.run([cli, "recover", image, "--out", out], capture_output=True, text=True)
    failed_paths = []
    for line in saved.stderr.splitlines():
        if not line.startswith("prendle-cli: " + out):
            continue
        path, _, message = line[len("prendle-cli: "):].partition(": ")
        rel = os.path.relpath(path, out)
        failed_paths.append(rel)
        if rel in realtime:
            check(f"{name} realtime note {rel}", "realtime" in message, message)
        else:
            check(f"{name} only removed files may fail: {rel}", rel not in live, line)
    for rel in realtime:
        check(f"{name} realtime refused {rel}", rel in failed_paths, saved.stderr[-300:])
    check(f"{name} recover exit", saved.returncode == (1 if realtime else 0), saved.stderr[-300:])
    for path, e in live.items():
        if e["type"] == "d" or path in realtime:
            continue
        check_saved(f"{name}:{path}", os.path.join(out, path), e)
    # Removed files whose inodes keep their extents come back with their data.
    for removed in truth["deleted"]:
        target = os.path.join(out, removed["path"])
        if "sha256" in removed:
            check(f"{name} removed data {removed['path']}",
                  os.path.isfile(target) and sha256_of(target) == removed["sha256"])
        if "prefix_sha256" in removed and os.path.isfile(target):
            with open(target, "rb") as f:
                head = f.read(removed["prefix"])
            check(f"{name} removed prefix {removed['path']}",
                  hashlib.sha256(head).hexdigest() == removed["prefix_sha256"])
        if removed.get("no_data"):
            check(f"{name} no data claimed {removed['path']}", not os.path.isfile(target))
    for orphan in truth["orphans"]:
        target = os.path.join(out, "ORPHAN_ENTRY", f"inode-{orphan['inode']}")
        check(f"{name} orphan data", os.path.isfile(target) and sha256_of(target) == orphan["sha256"])
    shutil.rmtree(out)
    os.remove(image)

finish()

#!/usr/bin/env python3
"""prendle-cli list and recover on Btrfs volumes made by mkfs.btrfs and filled through a
loop mount (tests/fixtures/make_btrfs.sh). The truth is what the kernel showed through a
read-only mount of the top-level subvolume: statx times, sizes and the SHA-256 of each file
and link target. Subvolumes and snapshots are folders where they hang.
Usage: btrfs.py PRENDLE_CLI FIXTURES_DIR WORK_DIR"""
import json, lzma, os, shutil, subprocess, sys

from e2e_checks import check, check_listed, check_saved, finish, fresh_folder, sha256_of

cli, fixtures, work = sys.argv[1], sys.argv[2], sys.argv[3]
fresh_folder(work)



# name: the volume to read (None: the image is the volume), warnings list must name
for name, volume, warning in (("default", None, None), ("dup", None, None),
                              ("small", None, None),
                              ("raid1", None, "spans 2 devices and this volume is device 1"),
                              ("fedora", 2, None), ("deleted", None, None)):
    image = os.path.join(work, name + ".img")
    with lzma.open(os.path.join(fixtures, "btrfs", name + ".img.xz")) as src, \
            open(image, "wb") as dst:
        shutil.copyfileobj(src, dst)
    with lzma.open(os.path.join(fixtures, "btrfs", name + ".json.xz")) as f:
        truth = json.load(f)
    live = truth["live"]
    where = [] if volume is None else ["--volume", str(volume)]

    if volume is not None:
        run = subprocess.run([cli, "volumes", image], capture_output=True, text=True)
        rows = [line.split() for line in run.stdout.splitlines()]
        check(f"{name} volume {volume} listed as Btrfs",
              any(r[:2] == [str(volume), "Btrfs"] for r in rows), run.stdout)

    run = subprocess.run([cli, "list", image] + where, capture_output=True, text=True)
    check(f"{name} list", run.returncode == 0, run.stderr)
    if warning:
        check(f"{name} warning", warning in run.stderr, run.stderr)
    listed = [json.loads(line) for line in run.stdout.splitlines()]
    ours = {e["path"]: e for e in listed if not e["deleted"]}
    want = set(live)
    got = set(ours)
    check(f"{name} live paths", got == want,
          f"missing {sorted(want - got)[:5]} extra {sorted(got - want)[:5]}")
    for path, e in live.items():
        mine = ours.get(path)
        if mine is None:
            continue
        check_listed(f"{name}:{path}", mine, e)

    # Every live file recovers byte for byte with its times; a link as its target's text.
    out = os.path.join(work, name + "-out")
    os.makedirs(out)
    saved = subprocess.run([cli, "recover", image, "--out", out] + where,
                           capture_output=True, text=True)
    check(f"{name} recover exit", saved.returncode == 0, saved.stderr[-500:])
    for path, e in live.items():
        if e["type"] == "d":
            continue
        check_saved(f"{name}:{path}", os.path.join(out, path), e)
    shutil.rmtree(out)

    # Deep mode lists the same live entries, and removed files older leaves still hold
    # beside them: with their data, or none where a live file took their blocks.
    run = subprocess.run([cli, "list", image, "--mode", "deep"] + where, capture_output=True,
                         text=True)
    check(f"{name} deep list", run.returncode == 0, run.stderr)
    listed = [json.loads(line) for line in run.stdout.splitlines()]
    deep_live = {e["path"] for e in listed if not e["deleted"]}
    deep_deleted = {e["path"]: e for e in listed if e["deleted"]}
    check(f"{name} deep live paths", deep_live == want,
          f"missing {sorted(want - deep_live)[:5]} extra {sorted(deep_live - want)[:5]}")
    if name == "deleted":
        out = os.path.join(work, name + "-deep")
        os.makedirs(out)
        subprocess.run([cli, "recover", image, "--mode", "deep", "--out", out] + where,
                       capture_output=True, text=True)
        for removed in truth["deleted"]:
            path = removed["path"]
            mine = deep_deleted.get(path)
            check(f"deep removed {path}", mine is not None, str(sorted(deep_deleted))[:300])
            if mine is None:
                continue
            check(f"deep removed size {path}", mine["size"] == removed["size"], str(mine["size"]))
            target = os.path.join(out, path)
            if removed.get("no_data"):
                check(f"deep no data claimed {path}", not os.path.isfile(target))
            else:
                check(f"deep removed data {path}",
                      os.path.isfile(target) and sha256_of(target) == removed["sha256"])
        # Older versions of live files: removed entries under the live name beside the live
        # file, saved under a numbered name; what was first written, which btrfs restore
        # from an older root gives too, and never the live file's data.
        # Where the older version's blocks are the live file's now or a later write's
        # (FIEMAP), those bytes are zeros and the file is kept as not whole (.partial).
        for version in truth["versions"]:
            path = version["path"]
            older = [e for e in listed if e["deleted"] and e["path"] == path]
            check(f"deep older version listed {path}",
                  any(e["size"] == version["size"] for e in older), str(older))
            folder, name = os.path.split(os.path.join(out, path))
            stem, dot, ext = name.rpartition(".")
            saved = [os.path.join(folder, f) for f in os.listdir(folder)
                     if f == name or (f.startswith(stem + " (") and dot + ext in f)]
            digests = [sha256_of(f) for f in saved]
            check(f"deep live file kept its name {path}",
                  sha256_of(os.path.join(folder, name)) == version["live_sha256"])
            want = version["offered_sha256"] if "not_offered" in version else version["sha256"]
            if want is not None:
                check(f"deep older version data {path}", want in digests, str(digests))
            check(f"deep live data offered once {path}",
                  digests.count(version["live_sha256"]) == 1, str(digests))
        shutil.rmtree(out)
    os.remove(image)

finish()

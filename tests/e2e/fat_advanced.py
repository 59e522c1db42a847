#!/usr/bin/env python3
"""prendle-cli candidates, list and recover in advanced mode on the FAT fixtures of
tests/fixtures/fat_advanced: FAT32 and FAT16 volumes formatted again over old folders.
The old root is gone with the format, so its folders come back under ORPHAN ENTRY, one
CLUSTER_<n> folder each; their files must match what fls and icat read before the
format, byte for byte. Then the same with the boot sector zeroed and a wrong cluster size
chosen, which the carved "." entries correct.
Usage: fat_advanced.py PRENDLE_CLI FIXTURES_DIR WORK_DIR"""
import json, lzma, os, shutil, subprocess, sys

from e2e_checks import check, finish, fresh_folder

cli, fixtures, work = sys.argv[1], os.path.join(sys.argv[2], "fat_advanced"), sys.argv[3]
fresh_folder(work)


def run(*args):
    return subprocess.run([cli, *args], check=True, capture_output=True, text=True)

def fnv1a64(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h

def compare(label, image, fs, reference, cluster):
    args = ["--fs", fs, "--mode", "advanced", "--candidate", "0", "--cluster", str(cluster)]
    listed = [json.loads(line) for line in run("list", image, *args).stdout.splitlines()]
    out = os.path.join(work, label)
    os.makedirs(out)
    run("recover", image, "--out", out, *args)
    # Old folders lost their names with the root: "ORPHAN ENTRY/CLUSTER_n/rest" is "rest"
    # inside one of them.
    got = {}
    for e in listed:
        parts = e["path"].split("/")
        if parts[0] == "ORPHAN ENTRY" and len(parts) > 2:
            got["/".join(parts[2:])] = e
    old = [e for e in reference["old"] if e["path"].count("/") > 1]
    for e in old:
        rest = e["path"].split("/", 2)[2]
        entry = got.get(rest)
        check(f"{label} found {e['path']}", entry is not None, sorted(got))
        if entry is None:
            continue
        check(f"{label} deleted {rest}", entry["deleted"] == e["deleted"])
        if e["folder"] or not e.get("icatOk"):
            continue
        path = os.path.join(out, entry["path"])
        data = open(path, "rb").read() if os.path.exists(path) else b""
        check(f"{label} content {rest}", fnv1a64(data) == e["fnv"] and len(data) == e["length"],
              f"{len(data)} bytes")
    # The new volume's own tree stays where it is.
    for e in reference["new"]:
        path = e["path"].lstrip("/")
        check(f"{label} new {path}", any(x["path"] == path for x in listed))
        if not e["folder"]:
            data = open(os.path.join(out, path), "rb").read()
            check(f"{label} new content {path}", fnv1a64(data) == e["fnv"])

for name, fs, first_choice in (("fat32", "fat32", "1"), ("fat16", "fat16", "4")):
    image = os.path.join(work, name + ".img")
    with lzma.open(os.path.join(fixtures, name + ".img.xz")) as src, open(image, "wb") as dst:
        shutil.copyfileobj(src, dst)
    reference = json.load(open(os.path.join(fixtures, name + ".json"), encoding="utf-8"))
    found = json.loads(run("candidates", image, "--fs", fs).stdout)
    prefix = "FAT32_ENTRY:" if fs == "fat32" else "FAT_ENTRY:"
    check(name + " candidates", found["candidates"] == [prefix + "0", prefix + "1"], str(found))
    check(name + " boot's cluster first", found["cluster_choices"][0] == first_choice, str(found))
    check(name + " every size offered", sorted(map(int, found["cluster_choices"])) ==
          [1, 2, 4, 8, 16, 32, 64, 128], str(found))
    check(name + " bytes scanned", found["bytes_scanned"] == os.path.getsize(image))
    compare(name, image, fs, reference, 0)

    # The boot sector (and FAT32's copy of it) gone, and a wrong cluster size chosen.
    zeroed = os.path.join(work, name + "-zeroed.img")
    shutil.copyfile(image, zeroed)
    with open(zeroed, "r+b") as f:
        f.write(bytes(512))
        if fs == "fat32":
            f.seek(6 * 512)
            f.write(bytes(512))
    found = json.loads(run("candidates", zeroed, "--fs", fs).stdout)
    wrong = next(i for i, c in enumerate(found["cluster_choices"])
                 if int(c) * 512 != reference["cluster_bytes"])
    compare(name + "-zeroed", zeroed, fs, reference, wrong)
    listed = run("list", zeroed, "--fs", fs, "--mode", "advanced", "--cluster", str(wrong))
    check(name + " wrong size warned", "used instead of the chosen" in listed.stderr, listed.stderr)

finish()

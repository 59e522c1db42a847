#!/usr/bin/env python3
"""prendle-cli candidates, list and recover in advanced mode on the NTFS search fixture
(tests/fixtures/ntfs_advanced): a volume with a zeroed boot sector over an older NTFS at
another base, against what fls and icat read from both when the fixture was made; then
the same disk with the volume's first MFT records zeroed as well.
Usage: ntfs_advanced.py PRENDLE_CLI FIXTURES_DIR WORK_DIR"""
import hashlib, json, lzma, os, shutil, subprocess, sys

from e2e_checks import check, finish, fresh_folder

cli, fixtures, work = sys.argv[1], os.path.join(sys.argv[2], "ntfs_advanced"), sys.argv[3]
fresh_folder(work)
image = os.path.join(work, "disk.img")
with lzma.open(os.path.join(fixtures, "disk.img.xz")) as src, open(image, "wb") as dst:
    shutil.copyfileobj(src, dst)
reference = json.load(open(os.path.join(fixtures, "reference.json"), encoding="utf-8"))


def run(*args):
    return subprocess.run([cli, *args], check=True, capture_output=True, text=True).stdout

def user_visible(path):
    return not path.startswith("$") and ":" not in path

def compare(label, disk, volume, candidate, where=("--volume", "0")):
    """list and recover candidate `candidate` against reference volume `volume`."""
    args = [*where, "--mode", "advanced", "--candidate", str(candidate), "--cluster", "0"]
    listed = [json.loads(line) for line in run("list", disk, *args).splitlines()]
    want = {(e["path"], e["dir"]) for e in volume["entries"]
            if not e["deleted"] and user_visible(e["path"])}
    got = {(e["path"], e["kind"] == "dir") for e in listed
           if not e["deleted"] and user_visible(e["path"]) and not e["path"].startswith("ORPHAN_ENTRY")}
    check(label + " live entries", got == want, f"missing {sorted(want - got)} extra {sorted(got - want)}")
    out = os.path.join(work, label)
    os.makedirs(out)
    run("recover", disk, "--out", out, *args)
    for e in volume["entries"]:
        if "sha256" not in e or not user_visible(e["path"]):
            continue
        path = os.path.join(out, e["path"])
        data = open(path, "rb").read() if os.path.exists(path) else b""
        check(label + " content " + e["path"], hashlib.sha256(data).hexdigest() == e["sha256"])

found = json.loads(run("candidates", image, "--volume", "0"))
check("candidates", found["candidates"] == ["MFT_ENTRY:0", "MFT_ENTRY:1"], str(found))
check("cluster choices", found["cluster_choices"][0] == "8" and "1" in found["cluster_choices"])
check("bytes scanned", found["bytes_scanned"] == 36 * 1048576, str(found["bytes_scanned"]))
check("limit", json.loads(run("candidates", image, "--volume", "0", "--limit", "1"))["candidates"] == ["MFT_ENTRY:0"])
compare("current", image, reference["current"], 0)
compare("older", image, reference["older"], 1)

# The volume's first MFT records zeroed too: only the older copy is left to find.
zeroed = os.path.join(work, "zeroed.img")
shutil.copyfile(image, zeroed)
current = reference["current"]
with open(zeroed, "r+b") as f:
    f.seek(current["start_sector"] * 512 + current["mft_byte"])
    f.write(bytes(16 * 1024))
found = json.loads(run("candidates", zeroed, "--volume", "0"))
check("zeroed candidates", found["candidates"] == ["MFT_ENTRY:0"], str(found))
compare("zeroed-older", zeroed, reference["older"], 0)

# 4 KiB MFT records, the image being the volume (boot sector zeroed, so --fs says NTFS).
records = os.path.join(work, "records4k.img")
with lzma.open(os.path.join(fixtures, "records4k.img.xz")) as src, open(records, "wb") as dst:
    shutil.copyfileobj(src, dst)
found = json.loads(run("candidates", records, "--fs", "ntfs"))
check("4k candidates", found["candidates"] == ["MFT_ENTRY:0"], str(found))
compare("records-4k", records, reference["records_4k"], 0, ("--fs", "ntfs"))

# A candidate beyond the lists is refused with a message, not a crash.
bad = subprocess.run([cli, "list", image, "--volume", "0", "--mode", "advanced", "--candidate", "5"],
                     capture_output=True, text=True)
check("candidate past the list", bad.returncode != 0 and "no candidate 5" in bad.stderr, bad.stderr)

finish()

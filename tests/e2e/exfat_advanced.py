#!/usr/bin/env python3
"""prendle-cli candidates, list and recover in advanced mode on the exFAT fixture
(tests/fixtures/exfat, made by tests/fixtures/make_exfat.sh) with its main and backup
boot regions zeroed (sectors 0 to 23), against what fls and icat read from the intact
volume; then with a wrong cluster size chosen, which the root and the up-case table found
on the disk correct.
Usage: exfat_advanced.py PRENDLE_CLI FIXTURES_DIR WORK_DIR"""
import hashlib, json, lzma, os, shutil, subprocess, struct, sys

from e2e_checks import check, check_recover, finish, fresh_folder

cli, fixtures, work = sys.argv[1], os.path.join(sys.argv[2], "exfat"), sys.argv[3]
fresh_folder(work)
intact = os.path.join(work, "exfat.img")
with lzma.open(os.path.join(fixtures, "exfat.img.xz")) as src, open(intact, "wb") as dst:
    shutil.copyfileobj(src, dst)
reference = json.load(open(os.path.join(fixtures, "reference.json"), encoding="utf-8"))
boot = open(intact, "rb").read(512)
fat_byte = struct.unpack_from("<I", boot, 80)[0] * 512
heap_byte = struct.unpack_from("<I", boot, 88)[0] * 512
exponent = boot[109]


def run(*args):
    return subprocess.run([cli, *args], check=True, capture_output=True, text=True)

# The intact volume: the boot sector's heap and exponent come first.
found = json.loads(run("candidates", intact).stdout)
check("intact exponent first", found["cluster_choices"][0] == str(exponent), str(found))
check("intact candidates", found["candidates"] == ["FAT64_ENTRY:0"], str(found))

image = os.path.join(work, "zeroed.img")
shutil.copyfile(intact, image)
with open(image, "r+b") as f:
    f.write(bytes(24 * 512))
found = json.loads(run("candidates", image, "--fs", "exfat").stdout)
check("candidates", found["candidates"] == ["FAT64_ENTRY:0"], str(found))
check("heap found", len(found["heap_offsets"]) >= 1, str(found))
check("exponent found first", found["cluster_choices"][0] == str(exponent), str(found))
check("every exponent offered", sorted(map(int, found["cluster_choices"])) == list(range(17)))
check("bytes scanned", found["bytes_scanned"] == os.path.getsize(image))

def compare(label, cluster):
    args = ["--fs", "exfat", "--mode", "advanced", "--candidate", "0", "--heap", "0",
            "--cluster", str(cluster)]
    listed = run("list", image, *args)
    ours = {"/" + e["path"]: e for e in map(json.loads, listed.stdout.splitlines())}
    want = {e["path"] for e in reference}
    got = set(ours) - {"/ORPHAN ENTRY"}
    check(label + " entries", got == want, f"missing {sorted(want - got)[:5]} extra {sorted(got - want)[:5]}")
    for e in reference:
        if e["path"] in ours:
            check(f"{label} deleted {e['path']}", ours[e["path"]]["deleted"] == e["deleted"])
    out = os.path.join(work, label)
    os.makedirs(out)
    check_recover(label + " recover",
                  subprocess.run([cli, "recover", image, "--out", out, *args],
                                 capture_output=True, text=True),
                  out, {e["path"].lstrip("/") for e in reference if e["deleted"]})
    for e in reference:
        if "sha256" not in e:
            continue
        path = os.path.join(out, e["path"].lstrip("/"))
        data = open(path, "rb").read() if os.path.exists(path) else b""
        check(f"{label} content {e['path']}", hashlib.sha256(data).hexdigest() == e["sha256"])
    return listed.stderr

compare("chosen", 0)
wrong = found["cluster_choices"].index(str(exponent + 1))
warnings = compare("wrong-size", wrong)
check("wrong size warned", "was used instead of the chosen" in warnings, warnings)

# Nothing to find: a volume of zeros offers no FAT, and Next has nothing to parse.
empty = os.path.join(work, "empty.img")
with open(empty, "wb") as f:
    f.truncate(1 << 20)
found = json.loads(run("candidates", empty, "--fs", "exfat").stdout)
check("empty volume", found["candidates"] == [] and found["heap_offsets"] == [], str(found))
bad = subprocess.run([cli, "list", empty, "--fs", "exfat", "--mode", "advanced"],
                     capture_output=True, text=True)
check("empty volume refused", bad.returncode != 0 and "no candidate 0" in bad.stderr, bad.stderr)

finish()

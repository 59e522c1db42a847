#!/usr/bin/env python3
"""prendle-cli carve --volume on a FAT16 volume (mkfs.fat, mtools) holding a live JPEG and a
deleted one: only the free space is carved, so the deleted JPEG comes back byte-exact and
the live one does not; --all carves every sector and finds both; a volume whose FAT is
zeroed is carved in every sector (never read as all free), and says so."""
import hashlib
import json
import lzma
import os
import shutil
import struct
import subprocess
import sys

cli, fixtures, work = sys.argv[1:4]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
image = os.path.join(work, "disk.img")
with lzma.open(os.path.join(fixtures, "allocation", "fat-jpegs-disk.img.xz")) as packed, \
        open(image, "wb") as out:
    shutil.copyfileobj(packed, out)
planted = json.load(open(os.path.join(fixtures, "allocation", "fat-jpegs.json")))
volume_start = 2048 * 512
failures = []


def carve(name, disk, extra):
    out = os.path.join(work, name)
    run = subprocess.run([cli, "carve", disk, "--out", out, "--json"] + extra,
                         capture_output=True, text=True)
    if run.returncode != 0:
        failures.append(f"{name}: exit {run.returncode}: {run.stderr.strip()}")
        return {}, run.stderr
    found = {}
    for line in run.stdout.splitlines():
        hit = json.loads(line)
        data = open(os.path.join(out, hit["file"]), "rb").read()
        found[hit["offset"]] = hashlib.sha256(data).hexdigest()
    return found, run.stderr


def expect(name, found, offset_base, present, absent):
    for file in present:
        offset = planted[file]["offset"] + offset_base
        if found.get(offset) != planted[file]["sha256"]:
            failures.append(f"{name}: {file} not carved byte-exact at {offset}")
    for file in absent:
        if planted[file]["offset"] + offset_base in found:
            failures.append(f"{name}: {file} is a live file's data but was carved")


found, said = carve("free", image, ["--volume", "0"])
expect("free", found, 0, ["deleted.jpg"], ["live.jpg"])
if "free space of volume 0" not in said:
    failures.append(f"free: stderr does not say the free space is carved: {said.strip()}")

found, said = carve("all", image, ["--volume", "0", "--all"])
expect("all", found, 0, ["deleted.jpg", "live.jpg"], [])
if "free space" in said:
    failures.append(f"all: --all carved the free space only: {said.strip()}")

found, said = carve("disk", image, [])
expect("disk", found, volume_start, ["deleted.jpg", "live.jpg"], [])

# The first FAT zeroed: no cluster can be told free or held, so every sector is carved.
damaged = os.path.join(work, "damaged.img")
shutil.copyfile(image, damaged)
with open(damaged, "r+b") as f:
    f.seek(volume_start)
    boot = f.read(512)
    reserved, = struct.unpack_from("<H", boot, 14)
    sectors_per_fat, = struct.unpack_from("<H", boot, 22)
    f.seek(volume_start + reserved * 512)
    f.write(bytes(sectors_per_fat * 512))
found, said = carve("damaged", damaged, ["--volume", "0"])
expect("damaged", found, 0, ["deleted.jpg", "live.jpg"], [])
if "every sector is carved" not in said:
    failures.append(f"damaged: stderr does not say every sector is carved: {said.strip()}")

for failure in failures:
    print("FAIL", failure)
sys.exit(1 if failures else 0)

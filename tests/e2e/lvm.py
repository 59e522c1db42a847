#!/usr/bin/env python3
"""LVM2 volume groups made by lvm2 (tests/fixtures/make_lvm.sh): prendle-cli volumes lists
each logical volume as lvs reports it, cat --volume gives the LV's bytes (sha256 of what was
written at its extents; for a snapshot, of the origin's first version), and recover of the
ext4 or XFS inside gives every file written into it (for a snapshot, the files before the changes).
A thin pool is listed with its note and no bytes; its thin LVs read through the pool's
metadata (lvm-thin, written by thin_restore). A group over two disks (lvm-two) is read when
both images are given, in either order.
Usage: lvm.py PRENDLE_CLI FIXTURES_DIR WORK_DIR"""
import hashlib, json, lzma, os, shutil, subprocess, sys

cli, fixtures, work = sys.argv[1], os.path.join(sys.argv[2], "lvm"), sys.argv[3]
os.makedirs(work, exist_ok=True)
passed = failed = 0


def check(label, got, want):
    global passed, failed
    if got == want:
        passed += 1
    else:
        failed += 1
        print(f"FAIL {label}:\n  got  {got}\n  want {want}")


def lvs_report(name):
    """(LV name, segment count) from the lvs --segments lines the script recorded."""
    segments = {}
    vg = None
    with open(os.path.join(fixtures, name + ".lvm.txt")) as f:
        for line in f:
            words = line.split()
            if len(words) >= 6 and words[4] in ("linear", "striped", "raid1", "mirror", "thin", "thin-pool") \
                    and not words[0].startswith("["):
                segments[f"{words[1]}/{words[0]}"] = segments.get(f"{words[1]}/{words[0]}", 0) + 1
    return segments


# What each fixture's rows hold besides the LVs: (start sector, file system) of the GPT rows.
PARTITIONS = {"lvm-gpt": 2, "lvm-mirror": 2, "lvm-snapshot": 1, "lvm-rhel": 3, "lvm-ubuntu": 3,
              "lvm-thin": 1}
FILE_SYSTEMS = {"testvg/split": "extX", "testvg/stripes": "extX", "testvg/single": "extX",
                "rhel/root": "XFS", "rhel/swap": "", "ubuntu-vg/ubuntu-lv": "extX",
                "mirrorvg/m": "extX", "mirrorvg/old": "extX", "snapvg/data": "extX",
                "snapvg/snap": "extX", "thinvg/pool": "", "thinvg/thin": "extX",
                "thinvg/snap": "extX"}
# Rows listed without bytes, with their note.
NOTES = {"thinvg/pool": "not readable: thin-pool"}
# A mirror's row names the leg it reads.
WARNINGS = {"mirrorvg/m": ["mirrorvg/m: a mirror, read from leg m_rimage_0"],
            "mirrorvg/old": ["mirrorvg/old: a mirror, read from leg old_mimage_0"],
            "snapvg/snap": ["snapvg/snap: a snapshot of snapvg/data, read as it was when the "
                            "snapshot was taken"],
            "thinvg/pool": ["thinvg/pool: not readable: thin-pool"]}

for name in ("lvm-gpt", "lvm-mirror", "lvm-snapshot", "lvm-rhel", "lvm-ubuntu", "lvm-thin"):
    image = os.path.join(work, name + ".raw")
    with lzma.open(os.path.join(fixtures, name + ".raw.xz")) as src, open(image, "wb") as dst:
        dst.write(src.read())
    rows = json.loads(subprocess.run([cli, "volumes", image, "--json"], check=True,
                                     capture_output=True, text=True).stdout)
    with open(os.path.join(fixtures, name + ".lvs.json")) as f:
        want = {lv["name"]: lv for lv in json.load(f)}
    lvs = {r["name"]: (i, r) for i, r in enumerate(rows) if r["source"] == "lvm2"}
    check(name + " LV names", sorted(lvs), sorted(want))
    check(name + " LVs follow the partitions", min(i for i, _ in lvs.values()), PARTITIONS[name])
    check(name + " segments in lvs", sorted(lvs_report(name)), sorted(want))
    files = {}
    with open(os.path.join(fixtures, name + ".files.sha256")) as f:
        for line in f:
            digest, path = line.split()
            files[path] = digest
    for lv, (index, row) in sorted(lvs.items()):
        check(f"{name} {lv} row", (row["size_bytes"], row["start_sector"], row["fs"],
                                   row["warnings"], rows[row["parent"]]["source"]),
              (want[lv]["size"], 0, FILE_SYSTEMS[lv], WARNINGS.get(lv, []), "gpt"))
        check(f"{name} {lv} note", row.get("note"), NOTES.get(lv))
        if lv in NOTES:
            continue
        data = subprocess.run([cli, "cat", image, "--volume", str(index)], check=True,
                              capture_output=True).stdout
        check(f"{name} {lv} bytes", hashlib.sha256(data).hexdigest(), want[lv]["sha256"])
        if FILE_SYSTEMS[lv] not in ("extX", "XFS"):
            continue
        out = os.path.join(work, "recovered")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        subprocess.run([cli, "recover", image, "--volume", str(index), "--out", out],
                       check=True, capture_output=True)
        short = lv.split("/", 1)[1]
        for path, digest in sorted(files.items()):
            if not path.startswith(short + "/"):
                continue
            got = os.path.join(out, path[len(short) + 1:])
            check(f"{name} {lv} file {path}",
                  hashlib.sha256(open(got, "rb").read()).hexdigest() if os.path.exists(got)
                  else "missing", digest)
    os.remove(image)

# lvm-two: a volume group over two disks, read when both images are given; with the first
# alone the volume spanning both names the missing PV and the one on the first disk reads.
images = []
for part in ("a", "b"):
    images.append(os.path.join(work, f"lvm-two-{part}.raw"))
    with lzma.open(os.path.join(fixtures, f"lvm-two-{part}.raw.xz")) as src, \
            open(images[-1], "wb") as dst:
        dst.write(src.read())
with open(os.path.join(fixtures, "lvm-two.lvs.json")) as f:
    want = {lv["name"]: lv for lv in json.load(f)}
with open(os.path.join(fixtures, "lvm-two.files.sha256")) as f:
    files = dict(reversed(line.split()) for line in f)
pv_two = next(line.split()[2] for line in open(os.path.join(fixtures, "lvm-two.lvm.txt"))
              if line.split()[:2] == ["/dev/loop1", "datavg"])
for order in (images, images[::-1]):
    run = subprocess.run([cli, "volumes", *order, "--json"], check=True, capture_output=True,
                         text=True)
    rows = json.loads(run.stdout)
    check(f"lvm-two {len(order)} images: no warning", run.stderr, "")
    check(f"lvm-two images of the rows", [(r["source"], r["image"]) for r in rows],
          [("gpt", order.index(images[0])), ("lvm2", order.index(images[0])),
           ("lvm2", order.index(images[0]))])
    for index, row in enumerate(rows):
        if row["source"] != "lvm2":
            continue
        lv = row["name"]
        data = subprocess.run([cli, "cat", *order, "--volume", str(index)], check=True,
                              capture_output=True).stdout
        check(f"lvm-two {lv} bytes", hashlib.sha256(data).hexdigest(), want[lv]["sha256"])
        out = os.path.join(work, "recovered")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        subprocess.run([cli, "recover", *order, "--volume", str(index), "--out", out],
                       check=True, capture_output=True)
        short = lv.split("/", 1)[1]
        for path, digest in sorted(files.items()):
            if path.startswith(short + "/"):
                got = os.path.join(out, path[len(short) + 1:])
                check(f"lvm-two {lv} file {path}",
                      hashlib.sha256(open(got, "rb").read()).hexdigest()
                      if os.path.exists(got) else "missing", digest)
run = subprocess.run([cli, "volumes", images[0], "--json"], check=True, capture_output=True,
                     text=True)
rows = {r["name"]: r for r in json.loads(run.stdout)}
check("lvm-two first image alone: the missing PV is named", pv_two in run.stderr, True)
check("lvm-two first image alone: span", (rows["datavg/span"]["fs"],
                                          pv_two in rows["datavg/span"].get("note", "")),
      ("", True))
check("lvm-two first image alone: local", (rows["datavg/local"]["fs"],
                                           rows["datavg/local"].get("note")), ("extX", None))
bad = subprocess.run([cli, "cat", *images], capture_output=True, text=True)
check("several images without --volume", (bad.returncode, bad.stderr.strip()),
      (2, "prendle-cli: several images are read together only with --volume"))
for image in images:
    os.remove(image)

print(f"lvm: {passed} passed, {failed} failed")
sys.exit(1 if failed else 0)

#!/usr/bin/env python3
"""prendle-cli on APFS containers: each volume a row with its name and role, its files listed
and saved as the builder's manifest (and The Sleuth Kit, where it reads them) says, the
snapshot's files under SNAPSHOTS, the older checkpoint read when the newest is damaged, and an
encrypted volume refused.
Usage: apfs.py PRENDLE_CLI FIXTURES_DIR WORK_DIR"""
import json, lzma, os, shutil, subprocess, sys

from e2e_checks import check, finish, fresh_folder, sha256_of, ticks, truth_ticks

cli, fixtures, work = sys.argv[1], os.path.join(sys.argv[2], "apfs"), sys.argv[3]
fresh_folder(work)


def unpack(name):
    image = os.path.join(work, name + ".raw")
    with lzma.open(os.path.join(fixtures, name + ".raw.xz")) as src, open(image, "wb") as dst:
        shutil.copyfileobj(src, dst)
    return image


def rows(image):
    done = subprocess.run([cli, "volumes", "--json", image], check=True, capture_output=True, text=True)
    return json.loads(done.stdout)


def row_of(table, name):
    for i, row in enumerate(table):
        if row.get("name") == name or (row.get("name") or "").startswith(name + " ("):
            return i, row
    return None, None


def listing(image, volume):
    done = subprocess.run([cli, "list", image, "--volume", str(volume)], capture_output=True, text=True)
    return done, {e["path"]: e for e in map(json.loads, done.stdout.splitlines())}


def recover(image, volume, tag):
    out = os.path.join(work, tag)
    os.makedirs(out)
    subprocess.run([cli, "recover", image, "--volume", str(volume), "--out", out], capture_output=True)
    return out


def compare(tag, files, ours, out, prefix=""):
    """The manifest's files against list and the saved copies, under prefix."""
    for f in files:
        path = prefix + f["path"].lstrip("/")
        got = ours.get(path)
        check(f"{tag}: listed {path}", got is not None and not got["deleted"])
        if got is None:
            continue
        check(f"{tag}: kind {path}", (got["kind"] == "dir") == (f["kind"] == "dir"), got["kind"])
        for ours_key, key in (("created", "created_ns"), ("modified", "modified_ns"), ("accessed", "accessed_ns")):
            check(f"{tag}: {ours_key} {path}", ticks(got[ours_key]) == truth_ticks(f[key]),
                  f"{got[ours_key]} vs {f[key]}")
        if f["kind"] != "file":
            continue
        check(f"{tag}: size {path}", got["size"] == f["size"], f"{got['size']} vs {f['size']}")
        target = os.path.join(out, path)
        check(f"{tag}: content {path}", os.path.isfile(target) and sha256_of(target) == f["sha256"])


for name in ["built-main", "built-snapshot", "built-checkpoints", "built-checkpoints-omap", "built-gpt"]:
    manifest = json.load(open(os.path.join(fixtures, name + ".manifest.json"), encoding="utf-8"))
    image = unpack(name)
    table = rows(image)
    apfs_rows = [row for row in table if row["file_system"] == "apfs"]
    check(f"{name}: a row per volume", len(apfs_rows) == len(manifest["volumes"]), str(table))
    for volume in manifest["volumes"]:
        index, row = row_of(table, volume["name"])
        check(f"{name}: row of {volume['name']}", row is not None and row["file_system"] == "apfs", str(table))
        if row is None:
            continue
        done, ours = listing(image, index)
        check(f"{name}/{volume['name']}: list succeeds", done.returncode == 0, done.stderr)
        out = recover(image, index, f"{name}-{index}")
        live = [f for f in volume["files"] if not f["deleted"] and not f.get("only_in_damaged_checkpoint")]
        compare(f"{name}/{volume['name']}", live, ours, out)
        listed = {p for p, e in ours.items() if not e["deleted"] and not p.startswith(("SNAPSHOTS", "ORPHAN_ENTRY"))}
        check(f"{name}/{volume['name']}: nothing more", listed == {f["path"].lstrip("/") for f in live},
              str(sorted(listed - {f["path"].lstrip("/") for f in live})[:5]))
        for f in volume["files"]:
            if f.get("only_in_damaged_checkpoint"):
                check(f"{name}: the damaged checkpoint's file is not read", f["path"].lstrip("/") not in ours)
        for snapshot in manifest.get("snapshots", []):
            if snapshot["volume"] == volume["name"]:
                compare(f"{name}/{snapshot['name']}", snapshot["files"], ours, out,
                        f"SNAPSHOTS/{snapshot['name']}/")
    if name.startswith("built-checkpoints"):
        check("checkpoints: the damage is named", "transaction 3" in done.stderr, done.stderr)

# What Debian's mkapfs writes: one empty volume, listed with nothing in it.
image = unpack("mkapfs-empty")
index, row = row_of(rows(image), "mkapfs volume")
check("mkapfs: its volume is a row", row is not None and row["file_system"] == "apfs")
if row is not None:
    done, ours = listing(image, index)
    check("mkapfs: an empty volume lists nothing", done.returncode == 0 and not ours, done.stderr)

# Deep mode: a file removed in an older transaction, found in a node no live tree reads, is
# listed deleted and saved where its blocks are free; one whose blocks a newer file took is
# listed but not saved as if whole.
manifest = json.load(open(os.path.join(fixtures, "built-checkpoints.manifest.json"), encoding="utf-8"))
image = os.path.join(work, "built-checkpoints.raw")
done = subprocess.run([cli, "list", image, "--volume", "0", "--mode", "deep"], capture_output=True, text=True)
ours = {e["path"]: e for e in map(json.loads, done.stdout.splitlines())}
out = os.path.join(work, "checkpoints-deep")
os.makedirs(out)
subprocess.run([cli, "recover", image, "--volume", "0", "--mode", "deep", "--out", out], capture_output=True)
for f in manifest["volumes"][0]["files"]:
    if not f["deleted"]:
        continue
    path = f["path"].lstrip("/")
    got = ours.get(path)
    check(f"deep: deleted {path} listed", got is not None and got["deleted"] and got["size"] == f["size"], str(got))
    target = os.path.join(out, path)
    if f.get("extents_free"):
        check(f"deep: deleted {path} saved", os.path.isfile(target) and sha256_of(target) == f["sha256"])
    else:
        check(f"deep: deleted {path} with taken blocks not saved whole", not os.path.isfile(target))

# The macOS container against The Sleuth Kit (fls, icat); a link saves its target, which
# icat does not write.
reference = json.load(open(os.path.join(fixtures, "macos-apfs.json"), encoding="utf-8"))
image = unpack("macos-apfs")
done, ours = listing(image, 0)
out = recover(image, 0, "macos")
for e in reference["volumes"][0]["entries"]:
    path = e["path"].lstrip("/").split(" -> ")[0]
    got = ours.get(path)
    check(f"macos: listed {path}", got is not None)
    if got is None or e["kind"] != "file":
        continue
    check(f"macos: size {path}", got["size"] == e["size"])
    check(f"macos: modified {path}", ticks(got["modified"]) // 10**7 == e["modified"])
    if "sha256" in e:
        check(f"macos: content {path}", sha256_of(os.path.join(out, path)) == e["sha256"])

# An encrypted volume is listed, marked and refused with its reason.
manifest = json.load(open(os.path.join(fixtures, "built-filevault.manifest.json"), encoding="utf-8"))
image = unpack("built-filevault")
table = rows(image)
for volume in manifest["volumes"]:
    index, row = row_of(table, volume["name"])
    check(f"filevault: row of {volume['name']}", row is not None)
    if row is None:
        continue
    done, ours = listing(image, index)
    if volume["encrypted"]:
        check("filevault: marked", "FileVault" in row.get("note", ""), str(row))
        check("filevault: refused", done.returncode != 0 and "FileVault" in done.stderr, done.stderr)
    else:
        check("filevault: the plain volume reads", done.returncode == 0 and
              {p for p in ours} == {f["path"].lstrip("/") for f in volume["files"]}, done.stderr)

finish()

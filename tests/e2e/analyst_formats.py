#!/usr/bin/env python3
"""prendle-cli list --format bodyfile|csv|dfxml and --hash, and recover --manifest, on the
file-system fixtures: the bodyfile against what The Sleuth Kit's `fls -r -m /` reads from
the same volume (where fls is installed), mactime -b over it, the CSV and the DFXML read
back by Python's own readers, and every hash against the bytes recover saved.
Usage: analyst_formats.py PRENDLE_CLI FIXTURES_DIR WORK_DIR"""
import csv, hashlib, io, json, lzma, os, re, shutil, subprocess, sys
import xml.etree.ElementTree as ElementTree

from e2e_checks import check, finish, fresh_folder

cli, fixtures, work = sys.argv[1], sys.argv[2], sys.argv[3]
fresh_folder(work)
fls = shutil.which("fls")
mactime = shutil.which("mactime")
if not fls:
    print("fls not installed (apt-get install sleuthkit): the bodyfile is not compared with it")
if not mactime:
    print("mactime not installed: the bodyfile is not fed to it")

# (fixture, kind): kind picks the expected differences below.
FIXTURES = [
    ("ntfs/ntfs.img.xz", "ntfs"),
    ("fat/fat12.img.xz", "fat"),
    ("fat/fat16.img.xz", "fat"),
    ("fat/fat32.img.xz", "fat"),
    ("exfat/exfat.img.xz", "exfat"),
    ("exfat_deleted/deleted.img.xz", "exfat"),
    ("ext/ext2.img.xz", "ext"),
    ("ext/ext3.img.xz", "ext"),
    ("ext/ext4.img.xz", "ext"),
    ("ext/ext4-inline.img.xz", "ext"),
    ("ext_kernel/ext2-removed.img.xz", "ext"),
    ("hfsplus/built-4k.raw.xz", "hfsplus"),
    ("hfsplus/macos-hfsplus.raw.xz", "hfsplus"),
    # fls reads neither: these check the formats and the hashes only.
    ("xfs/v5.img.xz", "xfs"),
    ("btrfs/small.img.xz", "btrfs"),
]
FLS_READS = {"ntfs", "fat", "exfat", "ext", "hfsplus"}


def run(*args):
    return subprocess.run([cli, *args], capture_output=True)


def bodyfile_rows(text):
    rows = {}
    for line in text.splitlines():
        fields = line.split("|")
        check("eleven fields", len(fields) == 11, repr(line))
        if len(fields) == 11:
            rows.setdefault(fields[1], fields)
    return rows


# Entries fls lists that are no entries of ours: NTFS attribute rows ("name ($FILE_NAME)",
# "name:stream"), the virtual files TSK makes for FAT and exFAT metadata, the volume label,
# HFS+ special files, $MFT (kept out of the tree as the browser keeps it) and TSK's own
# $OrphanFiles folder (ours is ORPHAN_ENTRY, with names of its own).
def tsk_only(name, kind):
    if name == "/$OrphanFiles" or name.startswith("/$OrphanFiles/"):
        return True
    if kind == "ntfs":
        return "($FILE_NAME)" in name or ":" in name.rsplit("/", 1)[-1] or name == "/$MFT"
    if kind in ("fat", "exfat"):
        return name in ("/$MBR", "/$FAT1", "/$FAT2", "/$ALLOC_BITMAP", "/$UPCASE_TABLE") or \
            name.endswith("(Volume Label Entry)")
    if kind == "hfsplus":
        return name in ("/$ExtentsFile", "/$CatalogFile", "/$BadBlockFile", "/$AllocationFile",
                        "/$AttributesFile", "/$StartupFile")
    return False


# Entries of ours fls has no row for: ORPHAN_ENTRY's tree, HFS+ resource forks listed as
# streams ("name:rsrc"), and NTFS files with no unnamed data stream, which fls lists only
# by their named streams ("$Secure:$SDS").
def ours_only(name, kind, tsk_names):
    if name.startswith("/ORPHAN_ENTRY"):
        return True
    if kind == "hfsplus" and name.endswith(":rsrc"):
        return True
    if kind == "ntfs":
        return name not in tsk_names and any(other.startswith(name + ":") for other in tsk_names)
    return False


def tsk_name(name):
    # fls marks a deleted name whose inode is in use again "(deleted-realloc)"; ours says
    # "(deleted)" for every deleted name.
    return name.replace(" (deleted-realloc)", " (deleted)")


def compare_with_fls(label, image, kind, ours):
    tsk = {}
    listing = subprocess.run([fls, "-r", "-m", "/", image], capture_output=True, text=True,
                             errors="surrogateescape")
    check(label + " fls ran", listing.returncode == 0, listing.stderr[:200])
    every = bodyfile_rows(listing.stdout)
    for name, fields in every.items():
        if not tsk_only(name, kind):
            tsk[tsk_name(name)] = fields
    mine = {n: f for n, f in ours.items() if not ours_only(n, kind, every)}
    # fls gives no target for a symbolic link kept in extents (ext4's slow links); ours does.
    for name in [n for n in mine if " -> " in n and n not in tsk]:
        bare = name.split(" -> ")[0] + (" (deleted)" if name.endswith(" (deleted)") else "")
        if bare in tsk:
            tsk[name] = tsk.pop(bare)
    # TSK prints a character it will not show as '^' (a FAT name whose first byte is 0x05,
    # that is 0xE5 in the DOS code page): such a name matches ours at the other characters.
    for name in [n for n in tsk if n not in mine and "^" in n]:
        pattern = re.compile("^" + ".".join(re.escape(part) for part in name.split("^")) + "$")
        matches = [n for n in mine if n not in tsk and pattern.match(n)]
        if len(matches) == 1:
            tsk[matches[0]] = tsk.pop(name)
    check(label + " same entries as fls", set(mine) == set(tsk),
          f"only fls: {sorted(set(tsk) - set(mine))[:6]} only ours: {sorted(set(mine) - set(tsk))[:6]}")
    for name in sorted(set(mine) & set(tsk)):
        a, b = mine[name], tsk[name]
        what = f"{label} {name}"
        folder = b[3][2] == "d"
        # fls gives a deleted NTFS name the type "-" (its index entry does not say), and a
        # name whose inode is gone the meta type "-" with no permissions.
        check(what + " type", b[3][2] == "-" or a[3][2] == b[3][2] and
              (b[3][0] == "-" or a[3][0] == b[3][0]), f"{a[3]} vs {b[3]}")
        # FAT and exFAT have no inode numbers: TSK makes its own from the entry's place.
        tsk_inode = b[2].split("-")[0]
        if kind not in ("fat", "exfat") and tsk_inode != "0":
            check(what + " inode", a[2] == tsk_inode, f"{a[2]} vs {b[2]}")
        if kind in ("ext", "hfsplus") and tsk_inode != "0":
            check(what + " mode, uid, gid", a[3:6] == b[3:6], f"{a[3:6]} vs {b[3:6]}")
        # Folders: ours are 0 bytes (the browser's size), fls gives the directory's.
        if not folder:
            check(what + " size", a[6] == b[6], f"{a[6]} vs {b[6]}")
        for index, time_name in ((7, "atime"), (8, "mtime"), (9, "ctime"), (10, "crtime")):
            got, want = int(float(a[index])), int(b[index])
            if kind in ("fat", "exfat"):
                # fls drops the 10 ms fields, which add up to 1.99 s to two-second stamps.
                ok = 0 <= got - want < 2
            elif kind == "ext" and time_name == "crtime" and want == 0:
                # TSK reads i_crtime only on ext4; ext2 and ext3 with large inodes keep one.
                ok = True
            else:
                ok = got == want
            check(f"{what} {time_name}", ok, f"{a[index]} vs {b[index]}")


for fixture, kind in FIXTURES:
    label = os.path.basename(fixture).split(".")[0]
    image = os.path.join(work, label + ".img")
    with lzma.open(os.path.join(fixtures, fixture)) as src, open(image, "wb") as dst:
        shutil.copyfileobj(src, dst)

    # Bodyfile: one line per entry of the JSON listing, fls's entries and times.
    listed = [json.loads(line) for line in run("list", image).stdout.decode().splitlines()]
    body = run("list", image, "--format", "bodyfile")
    check(label + " bodyfile exit", body.returncode == 0, body.stderr.decode()[:200])
    body_text = body.stdout.decode("utf-8", "surrogateescape")
    ours = bodyfile_rows(body_text)
    check(label + " bodyfile lines", len(body_text.splitlines()) == len(listed),
          f"{len(body_text.splitlines())} vs {len(listed)}")
    deleted_paths = {"/" + e["path"] for e in listed if e["deleted"]}
    check(label + " deleted marks",
          {n.split(" -> ")[0].removesuffix(" (deleted)") for n in ours if n.endswith(" (deleted)")}
          == deleted_paths)
    if fls and kind in FLS_READS:
        compare_with_fls(label, image, kind, ours)
    if mactime:
        body_path = os.path.join(work, label + ".body")
        open(body_path, "wb").write(body.stdout)
        timeline = subprocess.run([mactime, "-b", body_path, "-d", "-y"], capture_output=True)
        check(label + " mactime", timeline.returncode == 0 and len(timeline.stdout.splitlines()) > 1,
              timeline.stderr.decode()[:200])

    # CSV: a header, then one row per entry, read back by Python's own reader.
    table = run("list", image, "--format", "csv")
    check(label + " csv exit", table.returncode == 0)
    rows = list(csv.DictReader(io.StringIO(table.stdout.decode(), newline="")))
    check(label + " csv rows", [r["path"] for r in rows] == [e["path"] for e in listed])
    check(label + " csv deleted", [r["deleted"] == "true" for r in rows] == [e["deleted"] for e in listed])

    # Hashes: each file's digests in the listing equal those of the bytes recover saves,
    # found by the record the manifest names.
    hashed = run("list", image, "--hash", "md5,sha1,sha256")
    by_record = {e["record"]: e for e in map(json.loads, hashed.stdout.decode().splitlines())}
    out = os.path.join(work, label + "-out")
    os.makedirs(out)
    manifest_path = os.path.join(work, label + ".manifest.jsonl")
    saved = run("recover", image, "--out", out, "--manifest", manifest_path, "--hash", "sha256")
    manifest = [json.loads(line) for line in open(manifest_path, encoding="utf-8")]
    # Every live file is in the manifest; deleted entries with nothing left to save (no
    # inode, no data) are not planned by the save and are not in it.
    in_manifest = {line["record"] for line in manifest}
    live = {e["record"] for e in listed
            if e["kind"] == "file" and not e["deleted"] and e["path"] != "$BadClus"}
    check(label + " manifest has every live file", live <= in_manifest,
          f"missing records {sorted(live - in_manifest)[:5]}")
    check(label + " manifest names only files",
          in_manifest <= {e["record"] for e in listed if e["kind"] == "file"})
    compared = 0
    for line in manifest:
        listed_entry = by_record.get(line["record"], {})
        check(label + " manifest path " + line["path"],
              line["source_path"] == "/" + listed_entry.get("path", ""))
        if line["status"] != "saved":
            check(label + " unsaved is failed or lost " + line["path"], line["status"] in ("failed", "lost"))
            continue
        data = open(os.path.join(out, line["saved_as"]), "rb").read()
        check(label + " manifest sha256 " + line["path"], line.get("sha256") == hashlib.sha256(data).hexdigest())
        if "sha256" not in listed_entry:
            continue  # a file the listing could not read (deleted, data gone)
        compared += 1
        for name in ("md5", "sha1", "sha256"):
            check(f"{label} {name} {line['path']}",
                  listed_entry.get(name) == hashlib.new(name, data).hexdigest())
    check(label + " some hashes compared", compared > 0 or kind == "hfsplus" and not manifest)

    # DFXML: well formed, the volume's facts, one fileobject per entry, byte runs inside the
    # volume and the hashes asked for.
    report = run("list", image, "--format", "dfxml", "--hash", "sha1")
    check(label + " dfxml exit", report.returncode == 0, report.stderr.decode()[:200])
    try:
        root = ElementTree.fromstring(report.stdout)
    except ElementTree.ParseError as error:
        check(label + " dfxml well formed", False, str(error))
        continue
    ns = {"d": "http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML"}
    volume = root.find("d:volume", ns)
    check(label + " dfxml volume", volume is not None and volume.find("d:ftype_str", ns) is not None)
    if volume is None:
        continue
    check(label + " dfxml creator", root.find("d:creator/d:program", ns).text == "prendle-cli")
    objects = volume.findall("d:fileobject", ns)
    check(label + " dfxml one fileobject per entry", len(objects) == len(listed))
    size = os.path.getsize(image)
    runs = 0
    for element in objects:
        name = element.find("d:filename", ns).text or ""
        check(label + " dfxml facts " + name, element.find("d:filesize", ns) is not None
              and element.find("d:alloc", ns) is not None)
        for byte_run in element.findall("d:byte_runs/d:byte_run", ns):
            runs += 1
            end = int(byte_run.get("img_offset")) + int(byte_run.get("len"))
            check(label + " dfxml run inside the image " + name, end <= size)
        entry = next((e for e in listed if e["path"] == name), None)
        if element.find("d:meta_type", ns).text == "3":
            target = element.find("d:link_target", ns)
            check(label + " dfxml link target " + name, target is not None and bool(target.text))
        digest = element.find("d:hashdigest[@type='sha1']", ns)
        if entry and entry["record"] in by_record and "sha1" in by_record[entry["record"]]:
            check(label + " dfxml sha1 " + name,
                  digest is not None and digest.text == by_record[entry["record"]]["sha1"])
    # Where the file system gives the save a layout; exFAT, HFS+ and Btrfs files are written
    # by their own extraction, and their byte runs are left out as unknown.
    if kind in ("ntfs", "fat", "ext", "xfs"):
        check(label + " dfxml byte runs", runs > 0)

# A bad --hash is a usage error.
bad = run("list", os.path.join(work, "fat12.img"), "--hash", "crc32")
check("unknown hash refused", bad.returncode == 2 and b"crc32" in bad.stderr, bad.stderr.decode())
finish()

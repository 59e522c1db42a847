#!/usr/bin/env python3
"""prendle-cli list and recover on ext2, ext3 and ext4 volumes made by mkfs.ext* -d and
debugfs (tests/fixtures/make_ext.sh) and on volumes whose folders the kernel wrote
(tests/fixtures/make_ext_kernel.sh), against what The Sleuth Kit (fls -r -p, fls -r -m,
icat) and debugfs read from the same volumes when the fixtures were made.
Usage: ext.py PRENDLE_CLI FIXTURES_DIR WORK_DIR"""
import calendar, json, lzma, os, shutil, subprocess, sys, time

from e2e_checks import check, finish, fresh_folder, sha256_of

cli, fixtures, work = sys.argv[1], sys.argv[2], sys.argv[3]
fresh_folder(work)


def seconds(iso):
    return calendar.timegm(time.strptime(iso[:19], "%Y-%m-%dT%H:%M:%S")) if iso else 0


def listing(image, *options):
    run = subprocess.run([cli, "list", image, *options], capture_output=True, text=True)
    check("list " + os.path.basename(image), run.returncode == 0, run.stderr)
    return [json.loads(line) for line in run.stdout.splitlines()], run.stderr


volumes = [("ext", n) for n in ("ext4", "ext4-1k", "ext4-inline", "ext3", "ext2")]
volumes += [("ext_kernel", n) for n in ("htree", "ext2-removed", "backup")]
for folder, name in volumes:
    image = os.path.join(work, name + ".img")
    with lzma.open(os.path.join(fixtures, folder, name + ".img.xz")) as src, \
            open(image, "wb") as dst:
        shutil.copyfileobj(src, dst)
    reference = [e for e in json.load(open(os.path.join(fixtures, folder, name + ".json"),
                                           encoding="utf-8"))
                 if not e["path"].startswith("$OrphanFiles")]
    listed, _ = listing(image)
    # Paths start at the volume's root, as fls shows them and as on every file system.
    check(name + " paths start at the root",
          not any(e["path"] == "ROOT" or e["path"].startswith("ROOT/") for e in listed))
    ours = {}
    for e in listed:
        if not e["path"].startswith("ORPHAN_ENTRY"):
            ours.setdefault((e["path"], e["deleted"]), e)

    # Every path fls lists, live or deleted, with its kind; live ones with size and times.
    want = {(e["path"], e["deleted"]) for e in reference}
    got_live = {k for k in ours if not k[1]}
    check(name + " live entries", got_live == {k for k in want if not k[1]},
          f"missing {sorted({k for k in want if not k[1]} - got_live)[:5]} "
          f"extra {sorted(got_live - {k for k in want if not k[1]})[:5]}")
    if folder == "ext_kernel":
        # Copies of live records in split index blocks are no removed files; removed
        # names are listed as fls lists them. The volume's own inodes are no orphans.
        got_deleted = {k for k in ours if k[1]}
        want_deleted = {k for k in want if k[1]}
        check(name + " deleted entries", got_deleted == want_deleted,
              f"missing {sorted(want_deleted - got_deleted)[:5]} "
              f"extra {sorted(got_deleted - want_deleted)[:5]} ({len(got_deleted)})")
        orphans = [e["path"] for e in listed if e["path"].startswith("ORPHAN_ENTRY")]
        check(name + " no orphans", not orphans, str(orphans[:5]))
    for e in reference:
        label = f"{name}:{e['path']}"
        got = ours.get((e["path"], e["deleted"]))
        check("present " + label, got is not None, "deleted" if e["deleted"] else "live")
        if got is None:
            continue
        check("kind " + label, (got["kind"] == "dir") == (e["type"] == "d"))
        if e["deleted"]:
            continue
        if "bytes" in e:
            check("size " + label, got["size"] == e["bytes"], f"{got['size']} != {e['bytes']}")
        check("modified " + label, seconds(got["modified"]) == e["mtime"])
        check("accessed " + label, seconds(got["accessed"]) == e["atime"])
        created = e["crtime"] if e["crtime"] else e["ctime"]
        check("created " + label, seconds(got["created"]) == created)

    # Every live file recovers byte for byte, with its modification time, at its path
    # below the output folder.
    out = os.path.join(work, name + "-out")
    os.makedirs(out)
    # Removed files whose blocks were handed on may fail to save; live ones must not.
    saved = subprocess.run([cli, "recover", image, "--out", out], capture_output=True, text=True)
    for line in saved.stderr.splitlines():
        path = line.split(": ")[1] if ": " in line else line
        if "could not be saved" in line or "warning:" in line:
            continue
        rel = os.path.relpath(path, out) if path.startswith(out) else path
        check(f"saved {name}:{rel}", (rel, True) in want and (rel, False) not in want, line)
    check(name + " nothing under ROOT", not os.path.exists(os.path.join(out, "ROOT")))
    for e in reference:
        if "sha256" not in e or e["deleted"]:
            continue
        path = os.path.join(out, e["path"])
        check(f"content {name}:{e['path']}",
              os.path.exists(path) and sha256_of(path) == e["sha256"])
        if os.path.exists(path):
            check(f"time {name}:{e['path']}", int(os.stat(path).st_mtime) == e["mtime"])
    if name == "htree":
        # A copy in the slack would have been written again beside the live file.
        copies = [f for f in os.listdir(os.path.join(out, "many")) if "(" in f]
        check("htree no second copies", not copies, str(copies[:5]))
    shutil.rmtree(out)

    if name == "backup":
        # The primary superblock zeroed: nothing names the file system any more, so the
        # user says it (in the spelling the help shows), and the backup of group 1 serves,
        # not one of the copies of block 0 in the journal.
        with open(image, "r+b") as f:
            f.seek(1024)
            f.write(bytes(1024))
        damaged, warnings = listing(image, "--fs", "ext")
        check("backup used", "copy of group 1 at byte 134217728" in warnings, warnings)
        got = {(e["path"], e["deleted"]) for e in damaged}
        check("backup entries", got == {k for k in want}, str(sorted(got ^ want)[:5]))
    os.remove(image)

# Names with quotes, backslashes and control characters anywhere in them, short and long,
# are listed as JSON strings of the same names (mkfs.ext4 -d needs no root).
if shutil.which("mkfs.ext4"):
    tree = os.path.join(work, "odd-names")
    os.mkdir(tree)
    odd = ['quote"inside.txt', 'back\\slash\\name.txt', 'ctl\x01\x1fname.txt', '"', 'ab"',
           '12345678"tail.txt', 'x' * 7 + '\\' + 'y' * 9, 'üñí"cödé\\.txt',
           'tab\there and a long stretch of plain text after it.txt', 'plain name.txt']
    for n in odd:
        with open(os.path.join(tree, n), "w") as f:
            f.write("x")
    image = os.path.join(work, "odd-names.img")
    with open(image, "wb") as f:
        f.truncate(8 << 20)
    made = subprocess.run(["mkfs.ext4", "-q", "-F", "-d", tree, image], capture_output=True)
    check("odd names volume made", made.returncode == 0, made.stderr)
    listed, _ = listing(image)
    got = {e["path"] for e in listed}
    check("odd names listed as they are", set(odd) <= got, str(sorted(set(odd) - got)))

finish()

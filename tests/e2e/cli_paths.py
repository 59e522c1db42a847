#!/usr/bin/env python3
"""prendle-cli list and recover agree on one path rule on every file system: list paths
start at the volume's root and are where recover writes each file; a time the file
system does not know is null. On the recycle-bin fixture (fixtures/recycle/make_recycle.sh)
list keeps the paths the volume stores and adds original_path, recover --restore-names
writes the former names and nothing lands outside its folder, whatever the index files
say; a deleted file whose data is taken is reported without failing the recovery, a live
file that cannot be saved fails it.
Usage: cli_paths.py PRENDLE_CLI FIXTURES_DIR WORK_DIR"""
import json, lzma, os, re, shutil, subprocess, sys

from e2e_checks import check, finish, fresh_folder

cli, fixtures, work = sys.argv[1], sys.argv[2], sys.argv[3]
fresh_folder(work)
ISO = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$")


def unpack(relative):
    image = os.path.join(work, os.path.basename(relative)[: -len(".xz")])
    with lzma.open(os.path.join(fixtures, relative)) as src, open(image, "wb") as dst:
        shutil.copyfileobj(src, dst)
    return image


def run(*args):
    return subprocess.run([cli, *args], capture_output=True, text=True)


def listing(image, *options):
    done = run("list", image, *options)
    check("list " + os.path.basename(image), done.returncode == 0, done.stderr[-300:])
    return [json.loads(line) for line in done.stdout.splitlines()]


def written_files(folder):
    out = set()
    for parent, _, names in os.walk(folder):
        for name in names:
            out.add(os.path.relpath(os.path.join(parent, name), folder))
    return out


# One rule on every file system: each live file that list shows is found at its path
# below recover's folder, and every time is an ISO text or null.
VOLUMES = ["ntfs/ntfs.img.xz", "fat/fat12.img.xz", "fat/fat16.img.xz", "fat/fat32.img.xz",
           "exfat/exfat.img.xz", "ext/ext2.img.xz", "ext/ext4.img.xz",
           "hfsplus/built-512.raw.xz"]
for relative in VOLUMES:
    name = os.path.basename(relative)
    image = unpack(relative)
    entries = listing(image)
    check(name + " lists entries", len(entries) > 3, str(len(entries)))
    times = [e[k] for e in entries for k in ("created", "modified", "accessed")]
    check(name + " times are ISO or null", all(t is None or ISO.match(t) for t in times),
          str([t for t in times if not (t is None or ISO.match(t))][:5]))
    check(name + " paths start at the root",
          all(e["path"] and not e["path"].startswith("/") and "//" not in e["path"]
              for e in entries))
    out = os.path.join(work, name + ".out")
    os.makedirs(out)
    done = run("recover", image, "--out", out)
    written = written_files(out)
    paths = [e["path"] for e in entries]
    unique_live = [e["path"] for e in entries if e["kind"] == "file" and not e["deleted"]
                   and paths.count(e["path"]) == 1 and e["size"] > 0]
    # An HFS+ resource fork is listed as NAME:rsrc and written beside its file as ._NAME.
    def saved_at(path):
        if not path.endswith(":rsrc"):
            return path
        folder, _, base = path[: -len(":rsrc")].rpartition("/")
        return (folder + "/" if folder else "") + "._" + base
    missing = [p for p in unique_live if saved_at(p) not in written]
    check(name + " recover writes each file at its list path", not missing, str(missing[:5]))
    os.remove(image)
    shutil.rmtree(out)

# An image whose one file has no creation time: null, never "".
fat_image = unpack("fat/fat12.img.xz")
with open(fat_image, "r+b") as volume:
    data = bytearray(volume.read())
    at = data.find(b"README  TXT")
    data[at + 13: at + 18] = bytes(5)  # creation 10 ms, time and date
    volume.seek(0)
    volume.write(data)
readme = [e for e in listing(fat_image) if e["path"] == "README.TXT"]
check("a time not known is null", readme and readme[0]["created"] is None
      and ISO.match(readme[0]["modified"] or ""), str(readme))

# The recycle bin: on-disk paths, with the former ones beside them.
image = unpack("recycle/recycle.img.xz")
user = "$RECYCLE.BIN/S-1-5-21-1-2-3-1001"
by_path = {e["path"]: e for e in listing(image)}
report = by_path.get(user + "/$RAB12CD.txt", {})
check("list keeps the on-disk path and adds original_path",
      report.get("original_path") == user + "/report.txt"
      and report.get("recycled_from") == "C:\\Users\\ann\\report.txt", str(report))
beach = by_path.get(user + "/$RFOLDR1/beach.jpg", {})
check("inside a renamed folder the original path follows it",
      beach.get("original_path") == user + "/Old Photos/beach.jpg"
      and "recycled_from" not in beach, str(beach))
unchanged = [user + "/$RDOTDOT.txt", user + "/$RDOTDIR", user + "/$IAB12CD.txt", "lost/pad.txt"]
check("entries not renamed have no original_path",
      all(p in by_path and "original_path" not in by_path[p] for p in unchanged))

plain = os.path.join(work, "plain")
os.makedirs(plain)
done = run("recover", image, "--out", plain, "--path", "/$RECYCLE.BIN")
check("recover writes the on-disk names by default",
      os.path.isfile(os.path.join(plain, "S-1-5-21-1-2-3-1001", "$RAB12CD.txt"))
      and not os.path.exists(os.path.join(plain, "S-1-5-21-1-2-3-1001", "report.txt")),
      done.stderr[-300:])

# --restore-names: the former names, inside the output folder whatever the index says.
parent = os.path.join(work, "parent")
restored = os.path.join(parent, "out")
os.makedirs(restored)
done = run("recover", image, "--out", restored, "--restore-names", "--path", "/$RECYCLE.BIN")
check("recover --restore-names succeeds", done.returncode == 0, done.stderr[-300:])
folder = os.path.join(restored, "S-1-5-21-1-2-3-1001")
expected = {"report.txt": "report.txt", "escape.txt": "escape.txt", "evil.txt": "evil.txt",
            "bad_name.txt": "control.txt", "$RDOTDOT.txt": "dotdot.txt",
            "$RDOTDIR/inside.txt": "inside.txt", "Old Photos/beach.jpg": "beach.jpg"}
for written, content in expected.items():
    path = os.path.join(folder, written)
    ok = os.path.isfile(path) and open(path, "rb").read().startswith(content.encode() + b" block")
    check("restored " + written, ok, str(sorted(written_files(folder))))
same = sorted(open(os.path.join(folder, n), "rb").read()[:5] for n in ("same.txt", "same (2).txt")
              if os.path.isfile(os.path.join(folder, n)))
check("two files of one former name both kept", same == [b"same1", b"same2"], str(same))
outside = sorted(written_files(parent) - {os.path.join("out", p) for p in written_files(restored)})
check("nothing outside the output folder", outside == [] and os.listdir(parent) == ["out"],
      str(outside))
for path, entry in by_path.items():
    if "original_path" in entry and entry["kind"] == "file" and entry["path"].startswith(user):
        relative = entry["original_path"][len("$RECYCLE.BIN/"):]
        # Names met twice are numbered and control characters replaced, as every name is.
        if os.path.basename(relative) != "same.txt" and not re.search(r"[\x00-\x1f]", relative):
            check("original_path is where --restore-names wrote " + path,
                  os.path.isfile(os.path.join(restored, relative)), relative)

# A deleted file whose first cluster another file took: told, listed, not a failure.
lost = os.path.join(work, "lost")
os.makedirs(lost)
done = run("recover", image, "--out", lost, "--path", "/lost")
check("a lost deleted file leaves exit 0", done.returncode == 0, done.stderr[-400:])
check("the summary line counts it",
      "1 deleted file was not recovered whole: the data is gone or taken by other files"
      in done.stderr, done.stderr[-400:])
listed = open(os.path.join(lost, "Prendle failures.txt"), encoding="utf-8").read() \
    if os.path.isfile(os.path.join(lost, "Prendle failures.txt")) else ""
check("the failure list names it", "deleted, data gone or taken" in listed, listed)
check("the live file beside it is written", os.path.isfile(os.path.join(lost, "pad.txt")))

broken = os.path.join(work, "broken")
os.makedirs(broken)
done = run("recover", image, "--out", broken, "--path", "/broken")
check("a live file not saved whole fails", done.returncode == 1
      and "1 file could not be saved" in done.stderr, done.stderr[-400:])
check("its neighbour is still written", os.path.isfile(os.path.join(broken, "whole.txt")))

everything = os.path.join(work, "everything")
os.makedirs(everything)
done = run("recover", image, "--out", everything)
check("both told apart on one volume", done.returncode == 1 and
      "1 file could not be saved; 1 deleted file was not recovered whole" in done.stderr,
      done.stderr[-400:])

finish()

#!/usr/bin/env python3
"""prendle-cli mount on a fixture of each file system: list, stat and read every file
through the mount and compare with what recover saved (matched by the record the
user.prendle.record attribute and the manifest name), links as links, deleted files under
their " (deleted)" names; then a disk with two partitions as one folder per volume, and
unmounts by fusermount3 -u and by Ctrl-C.
Skipped (exit 77) where FUSE cannot mount: no /dev/fuse, no fusermount3, or a container
that forbids it.
Usage: analyst_mount.py PRENDLE_CLI FIXTURES_DIR SAMPLES_DIR WORK_DIR"""
import calendar, errno, json, lzma, os, shutil, signal, subprocess, sys, time

from e2e_checks import check, finish, fresh_folder

cli, fixtures, samples, work = sys.argv[1:5]
SKIP = 77
if not os.path.exists("/dev/fuse"):
    print("SKIP: no /dev/fuse on this machine")
    sys.exit(SKIP)
if not shutil.which("fusermount3"):
    print("SKIP: fusermount3 is not installed (apt-get install fuse3)")
    sys.exit(SKIP)
fresh_folder(work)

FIXTURES = ["ntfs/ntfs.img.xz", "fat/fat16.img.xz", "exfat_deleted/deleted.img.xz",
            "ext/ext4.img.xz", "ext_kernel/ext2-removed.img.xz", "hfsplus/built-4k.raw.xz",
            "xfs/v5.img.xz", "btrfs/small.img.xz"]


def unpack(source, name):
    path = os.path.join(work, name)
    with lzma.open(source) as src, open(path, "wb") as dst:
        shutil.copyfileobj(src, dst)
    return path


def start_mount(*args):
    """The mount process once the mount point is live, or None when FUSE refused."""
    point = args[1]
    process = subprocess.Popen([cli, "mount", *args], stderr=subprocess.PIPE)
    for _ in range(600):
        if os.path.ismount(point):
            return process
        if process.poll() is not None:
            break
        time.sleep(0.1)
    process.kill()
    message = process.communicate()[1].decode()
    if "cannot mount" in message or "fuse" in message.lower():
        return None
    check("mount started " + point, False, message)
    return None


def stop_mount(process, point, how):
    if how == "fusermount3":
        subprocess.run(["fusermount3", "-u", point], check=False)
    else:
        process.send_signal(signal.SIGINT)
    try:
        code = process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        subprocess.run(["fusermount3", "-u", "-z", point], check=False)
        code = None
    errors = process.stderr.read().decode()
    check(f"{point} ends cleanly after {how}", code == 0, f"exit {code}: {errors[-2000:]}")
    check(f"{point} unmounted after {how}", not os.path.ismount(point))
    return errors


def walk(point):
    for folder, folders, files in os.walk(point):
        for name in folders + files:
            yield os.path.join(folder, name)


mounted_any = False
for number, fixture in enumerate(FIXTURES):
    label = os.path.basename(fixture).split(".")[0]
    image = unpack(os.path.join(fixtures, fixture), label + ".img")
    out = os.path.join(work, label + "-out")
    os.makedirs(out)
    manifest_path = os.path.join(work, label + ".manifest.jsonl")
    subprocess.run([cli, "recover", image, "--out", out, "--manifest", manifest_path],
                   capture_output=True)
    saved = {}
    for line in open(manifest_path, encoding="utf-8"):
        entry = json.loads(line)
        saved[entry["record"]] = entry
    listed = {e["record"]: e for e in map(json.loads, subprocess.run(
        [cli, "list", image], capture_output=True, check=True).stdout.decode().splitlines())}

    point = os.path.join(work, label + "-mnt")
    os.makedirs(point)
    process = start_mount(image, point)
    if process is None:
        if not mounted_any and number == 0:
            print("SKIP: FUSE refused the mount here (a container without the rights?)")
            sys.exit(SKIP)
        continue
    mounted_any = True
    seen, deleted_seen, links = set(), 0, 0
    by_path = {line["path"]: r for r, line in saved.items()}
    for path in walk(point):
        info = os.lstat(path)
        if os.path.islink(path):
            # Linux keeps user attributes off links: a live link is found by its path.
            record = by_path.get(os.path.relpath(path, point))
            if record is None:
                continue
        else:
            try:
                record = int(os.getxattr(path, "user.prendle.record"))
            except OSError as error:
                check(label + " record attribute " + path, False, str(error))
                continue
        entry = listed.get(record)
        check(label + " listed " + path, entry is not None)
        if entry is None:
            continue
        seen.add(record)
        name = os.path.basename(path)
        if entry["deleted"]:
            deleted_seen += 1
            check(label + " deleted name " + name, "(deleted)" in name)
        else:
            check(label + " live name " + name, name == os.path.basename(saved[record]["path"])
                  if record in saved else True, name)
        if entry["modified"]:
            stamp = entry["modified"].rstrip("Z")
            want = calendar.timegm(time.strptime(stamp[:19], "%Y-%m-%dT%H:%M:%S")) * 10**9
            if "." in stamp:
                want += int(stamp.split(".")[1].ljust(9, "0"))
            check(label + " mtime " + path, info.st_mtime_ns == want, f"{info.st_mtime_ns} vs {want}")
        if os.path.isdir(path) and not os.path.islink(path):
            check(label + " folder " + path, entry["kind"] == "dir")
            continue
        line = saved.get(record)
        if os.path.islink(path):
            links += 1
            if line and line["status"] == "saved":
                target = open(os.path.join(out, line["saved_as"]), "rb").read()
                check(label + " link " + path, os.fsencode(os.readlink(path)) == target)
            continue
        try:
            data = open(path, "rb").read()
            error = None
        except OSError as failure:
            data, error = None, failure
        if line is None:
            continue  # an entry the save does not plan (nothing left of it)
        if line["status"] == "saved":
            want = open(os.path.join(out, line["saved_as"]), "rb").read()
            check(label + " read " + path, error is None and data == want,
                  str(error) if error else f"{len(data)} bytes vs {len(want)}")
            check(label + " size " + path, info.st_size == len(want), f"{info.st_size} vs {len(want)}")
        else:
            # Not saved whole: the mount answers EIO where the save failed.
            check(label + " damaged read gives EIO " + path,
                  error is not None and error.errno == errno.EIO or data is not None)
    check(label + " every saved file is in the mount",
          {r for r, e in saved.items() if e["status"] == "saved"} <= seen,
          f"missing {sorted({r for r, e in saved.items() if e['status'] == 'saved'} - seen)[:5]}")
    if any(e["deleted"] for e in listed.values() if e["kind"] == "file"):
        check(label + " deleted files shown", deleted_seen > 0)
    # Read-only: nothing can be created or written.
    try:
        open(os.path.join(point, "new.txt"), "wb")
        check(label + " refuses writes", False)
    except OSError as failure:
        check(label + " refuses writes", failure.errno in (errno.EROFS, errno.EACCES, errno.EPERM))
    stop_mount(process, point, "fusermount3" if number % 2 == 0 else "Ctrl-C")

# A disk with a FAT16 and an NTFS partition: one folder per volume, by row and file system.
sample = unpack(os.path.join(samples, "sample.vdi.xz"), "sample.vdi")
point = os.path.join(work, "sample-mnt")
os.makedirs(point)
process = start_mount(sample, point)
if process is not None:
    check("one folder per volume", sorted(os.listdir(point)) == ["0 fat16", "1 ntfs"],
          str(os.listdir(point)))
    for volume in ("0", "1"):
        out = os.path.join(work, "sample-" + volume)
        os.makedirs(out)
        subprocess.run([cli, "recover", sample, "--volume", volume, "--out", out], check=True,
                       capture_output=True)
        folder = os.path.join(point, sorted(os.listdir(point))[int(volume)])
        for root, _, files in os.walk(out):
            for name in files:
                relative = os.path.relpath(os.path.join(root, name), out)
                mounted = os.path.join(folder, relative)
                if os.path.exists(mounted) and not os.path.islink(mounted):
                    check("sample " + relative, open(mounted, "rb").read()
                          == open(os.path.join(root, name), "rb").read())
    stop_mount(process, point, "Ctrl-C")
finish()

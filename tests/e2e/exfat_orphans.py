#!/usr/bin/env python3
"""prendle-cli recover in advanced mode on an exFAT volume with 512-byte clusters whose
boot regions and root are zeroed (tests/fixtures/make_exfat.sh orphans): the folder is
found only by carving, and the sets that run from one of its clusters into the next must
all come back, byte for byte.
Usage: exfat_orphans.py PRENDLE_CLI FIXTURES_DIR WORK_DIR"""
import hashlib, json, lzma, os, shutil, subprocess, sys

from e2e_checks import check, finish, fresh_folder

cli, fixtures, work = sys.argv[1], os.path.join(sys.argv[2], "exfat_orphans"), sys.argv[3]
fresh_folder(work)
image = os.path.join(work, "orphans.img")
with lzma.open(os.path.join(fixtures, "orphans.img.xz")) as src, open(image, "wb") as dst:
    shutil.copyfileobj(src, dst)
files = json.load(open(os.path.join(fixtures, "files.json"), encoding="utf-8"))

found = json.loads(subprocess.run([cli, "candidates", image, "--fs", "exfat"], check=True,
                                  capture_output=True, text=True).stdout)
# No boot sector and no root tell the cluster size: the user picks 512 bytes (exponent 0).
choice = found["cluster_choices"].index("0")
out = os.path.join(work, "out")
os.makedirs(out)
saved = subprocess.run([cli, "recover", image, "--out", out, "--fs", "exfat", "--mode",
                        "advanced", "--cluster", str(choice)], capture_output=True, text=True)
check("no set skipped", "skipped" not in saved.stderr, saved.stderr[:300])
got = {}
for folder, _, names in os.walk(out):
    for name in names:
        got[name] = hashlib.sha256(open(os.path.join(folder, name), "rb").read()).hexdigest()
for name, digest in sorted(files.items()):
    check("file " + name, got.get(name) == digest, "missing" if name not in got else "differs")

finish()

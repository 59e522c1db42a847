#!/usr/bin/env python3
"""The million-entry tree of bench/million.sh, in the shape of a Windows system volume.

Deterministic (seeded): the same tree on every run and for every file system. Writes the
tree under ROOT and a manifest of it for the kernel floor (prendle_bench_floor --manifest):
  D PATH            a folder, parents before children
  F SIZE PATH       a file (every hard link's name too: a recovery writes each name)
  A SIZE NAME PATH  a named stream to add on NTFS (not made in ROOT)
Paths are relative to ROOT, UTF-8, one a line (no name holds a newline).
Usage: million_tree.py ROOT MANIFEST [ENTRIES]   (ENTRIES: 1000000 by default)
"""
import os
import random
import sys

SEED = 20261214
MAX_DEPTH = 10
TIME = 1_600_000_000  # 2020-09-13: every time is this plus a few seconds per entry

SYLLABLES = ["win", "sys", "net", "core", "mgr", "svc", "host", "dll", "ui", "shell", "crypt",
             "ms", "data", "cfg", "res", "lib", "api", "kern", "audio", "print", "font", "ime",
             "wow", "x64", "amd", "intel", "update", "setup", "log", "cache", "temp", "app",
             "power", "disk", "vol", "user", "policy", "perf", "diag", "edge", "media", "dx"]
EXTENSIONS = ["dll", "exe", "mui", "sys", "txt", "log", "xml", "manifest", "cat", "ini", "dat",
              "png", "js", "json", "inf", "pnf", "etl", "mum", "cab", "tmp", "db", "lnk", ""]
UNICODE = ["é", "ß", "ø", "ñ", "ü", "日本語", "中文", "한국어", "Ωμέγα", "Привет", "עברית",
           "العربية", "ελληνικά", "Ünïcødé", "naïve", "café", "Ärger", "Łódź", "žluťoučký"]


class Tree:
    def __init__(self, root, manifest, target):
        self.root = root
        self.rng = random.Random(SEED)
        self.target = target
        self.count = 0  # entries: folders, files and extra hard-link names
        self.manifest = open(manifest, "w", encoding="utf-8")
        self.buffer = random.Random(SEED + 1).randbytes(1 << 20) * 4  # 4 MiB, 1 MiB period
        self.names = {}  # folder -> lower-case names taken in it
        self.files = []  # (path, size) of files a hard link may name again
        self.large = 0

    # -- names --------------------------------------------------------------------------
    def word(self):
        r = self.rng.random()
        if r < 0.01:
            return self.rng.choice(UNICODE) + str(self.rng.randrange(1000))
        if r < 0.03:  # long names, up to ~200 characters
            return "-".join(self.rng.choice(SYLLABLES) for _ in range(self.rng.randint(12, 40)))[:200]
        if r < 0.10:  # WinSxS-like identifiers
            return "amd64_microsoft-windows-%s_31bf3856ad364e35_10.0.%d.%d_none_%08x" % (
                self.rng.choice(SYLLABLES), self.rng.randint(10000, 22631),
                self.rng.randint(1, 4000), self.rng.getrandbits(32))
        parts = [self.rng.choice(SYLLABLES) for _ in range(self.rng.randint(1, 3))]
        if self.rng.random() < 0.4:
            parts.append(str(self.rng.randint(0, 999)))
        name = "".join(parts)
        if self.rng.random() < 0.3:
            name = name.capitalize()
        if self.rng.random() < 0.05:
            name = name[0]  # one-character names
        return name

    def unique(self, folder, name):
        taken = self.names.setdefault(folder, set())
        base, n = name, 1
        while name.lower() in taken or name in (".", ".."):
            n += 1
            stem, dot, ext = base.rpartition(".")
            name = f"{stem} ({n}).{ext}" if dot and stem else f"{base} ({n})"
        taken.add(name.lower())
        return name

    def file_name(self, folder):
        ext = self.rng.choice(EXTENSIONS)
        return self.unique(folder, self.word() + ("." + ext if ext else ""))

    # -- sizes --------------------------------------------------------------------------
    def small_size(self):
        r = self.rng.random()
        if r < 0.55:
            return self.rng.randint(0, 1023)  # resident in the MFT record on NTFS
        if r < 0.92:
            return self.rng.randint(1024, 4095)
        if r < 0.995:
            return int(4096 * 4 ** self.rng.random())  # 4-16 KiB
        return int(16384 * 8 ** self.rng.random())  # 16-128 KiB

    # -- writing ------------------------------------------------------------------------
    def stamp(self, path):
        t = TIME + self.count * 7
        os.utime(os.path.join(self.root, path), (t, t), follow_symlinks=False)

    def folder(self, path):
        os.mkdir(os.path.join(self.root, path))
        self.manifest.write(f"D {path}\n")
        self.count += 1
        self.names[path] = set()

    def file(self, path, size):
        with open(os.path.join(self.root, path), "wb") as out:
            start = (self.count * 4099) % (1 << 20)
            left = size
            while left > 0:
                piece = min(left, 3 << 20)
                out.write(self.buffer[start:start + piece])
                left -= piece
        self.stamp(path)
        self.manifest.write(f"F {size} {path}\n")
        self.count += 1
        if size < 65536 and self.rng.random() < 0.05:
            self.files.append((path, size))

    def link(self, target, size, path):
        os.link(os.path.join(self.root, target), os.path.join(self.root, path))
        self.manifest.write(f"F {size} {path}\n")
        self.count += 1

    def files_in(self, folder, n, large=0.0):
        for _ in range(n):
            if self.count >= self.target:
                return
            if self.rng.random() < large:
                # A few hundred large files: 1 MiB to 64 MiB, most near the low end.
                size = int((1 << 20) * 64 ** (self.rng.random() ** 6))
                self.large += 1
            else:
                size = self.small_size()
            self.file(join(folder, self.file_name(folder)), size)

    # -- shapes -------------------------------------------------------------------------
    def wide(self, path, files, large=0.0):
        """A folder of thousands of files, like System32 or WinSxS\\Manifests."""
        self.folder(path)
        self.files_in(path, files, large)

    def handfuls(self, path, folders, per):
        """A folder of many folders each with a handful of files, like WinSxS."""
        self.folder(path)
        for _ in range(folders):
            if self.count >= self.target:
                return
            sub = join(path, self.unique(path, self.word()))
            self.folder(sub)
            self.files_in(sub, self.rng.randint(1, per))

    def random_tree(self, path, depth, budget):
        """A folder and what is under it: at most budget entries, depth at most MAX_DEPTH."""
        if self.count >= self.target or budget <= 0:
            return
        self.folder(path)
        used = 1
        r = self.rng.random()
        if r < 0.30:
            n = self.rng.randint(0, 3)
        elif r < 0.75:
            n = self.rng.randint(4, 15)
        elif r < 0.95:
            n = self.rng.randint(16, 60)
        else:
            n = self.rng.randint(61, 400)
        n = min(n, budget - used)
        self.files_in(path, n, large=0.0002)
        used += n
        left = budget - used
        if depth >= MAX_DEPTH or left <= 0:
            return
        k = min(left, self.rng.choice([1, 1, 1, 2, 2, 3, 4, 6, 10]) + left // 20000)
        weights = [self.rng.random() ** 2 + 0.01 for _ in range(k)]
        total = sum(weights)
        for w in weights:
            self.random_tree(join(path, self.unique(path, self.word())), depth + 1,
                             max(1, int(left * w / total)))

    def build(self):
        os.makedirs(self.root)
        self.names[""] = set()
        share = self.target / 1_000_000
        for top in ["Windows", "Program Files", "Program Files (x86)", "ProgramData", "Users"]:
            self.folder(top)
        self.wide("Windows/System32", int(4500 * share), large=0.004)
        self.wide("Windows/SysWOW64", int(2500 * share), large=0.004)
        self.handfuls("Windows/System32/DriverStore", int(900 * share), 12)
        self.handfuls("Windows/WinSxS", int(14000 * share), 14)
        self.wide("Windows/WinSxS/Manifests", int(14000 * share))
        self.wide("Windows/Installer", int(1500 * share), large=0.05)
        self.wide("Windows/Fonts", int(600 * share), large=0.002)
        # Hard links: WinSxS files named again in System32 and SysWOW64, as Windows does.
        pool = [f for f in self.files if f[0].startswith("Windows/WinSxS/")]
        self.rng.shuffle(pool)
        for target, size in pool[:int(3500 * share)]:
            into = self.rng.choice(["Windows/System32", "Windows/SysWOW64"])
            self.link(target, size, join(into, self.unique(into, target.rsplit("/", 1)[1])))
        # The rest: programs, their data and users' profiles, deep and mostly small.
        tops = ["Program Files", "Program Files (x86)", "ProgramData", "Windows"]
        n = 0
        while self.count < self.target - 20:
            n += 1
            if n % 6 == 0:
                user = self.unique("Users", "user%d" % n)
                self.random_tree(join("Users", user), 1, self.rng.randint(5000, 60000))
            else:
                top = tops[n % len(tops)]
                self.random_tree(join(top, self.unique(top, self.word())), 1,
                                 self.rng.randint(50, 25000))
        self.files_in("", self.target - self.count)
        # Named streams on NTFS: Zone.Identifier-like ones, a few larger (not resident).
        ads = self.rng.sample([f for f in self.files if "/WinSxS/" not in f[0]],
                              min(int(3000 * share), len(self.files)))
        for path, _ in ads:
            size = self.rng.choice([26, 80, 300, 8192]) if self.rng.random() < 0.9 else 60000
            name = self.rng.choice(["Zone.Identifier", "SmartScreen", "favicon", "summary"])
            self.manifest.write(f"A {size} {name} {path}\n")
        self.manifest.close()
        # Folder times last: writing into a folder changes them.
        for path in sorted(self.names, key=lambda p: -p.count("/")):
            if path:
                os.utime(os.path.join(self.root, path), (TIME, TIME))


def join(folder, name):
    return f"{folder}/{name}" if folder else name


def main():
    root, manifest = sys.argv[1], sys.argv[2]
    target = int(sys.argv[3]) if len(sys.argv) > 3 else 1_000_000
    tree = Tree(root, manifest, target)
    tree.build()
    print(f"{tree.count} entries, {len(tree.names) - 1} folders, {tree.large} large files",
          file=sys.stderr)


if __name__ == "__main__":
    main()

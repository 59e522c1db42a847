#!/usr/bin/env python3
"""Damages the fixture volumes one copy at a time and runs prendle-cli on each copy.

Each copy gets a few byte flips, odd 8/16/32/64-bit values, zeroed and copied spans, most of
them in the volume's own structures (boot sectors, superblocks, tables, records, B-tree
nodes, directory blocks, found by a small parse of the undamaged image), a few anywhere.
Then info, volumes --advanced, list in every mode the file system offers, recover and (on
disks) a carve of a volume's free space run
under the sanitizer build, and each run is counted as ok, clean error, crash or hang.

A crash or hang keeps the damaged image (xz) and the command under WORK/cases, so that
`scripts/damage.sh --replay WORK/cases/.../RUN.json` runs it again.
Only the copy is ever damaged; the committed fixtures are read once.
"""

import argparse
import hashlib
import json
import lzma
import os
import random
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
FIXTURES = ROOT / "tests" / "fixtures"

# A run that ends with one of these exit codes, or prints one of these lines, met a fault.
ASAN_EXIT = 86
UBSAN_EXIT = 87
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "AddressSanitizer:DEADLYSIGNAL", "ERROR: UndefinedBehaviorSanitizer",
                   "terminate called", "Assertion `")
MEMORY_LIMIT_MB = 2048
FILE_SIZE_LIMIT = 4 << 30  # a recovered file may be sparse and large, but not without end


# ---------------------------------------------------------------------------------------
# Fixtures: what each group holds, how the CLI reads it, and where its structures lie.

@dataclass
class Target:
    group: str          # the name counts are printed under (ntfs, fat, ...)
    name: str           # short name of this fixture
    xz: str             # fixture path below tests/fixtures
    kind: str           # volume kind: ntfs fat exfat ext hfsplus xfs btrfs, or disk, or container
    fs_name: str = ""   # what --fs takes for this volume
    modes: tuple = ("standard",)
    companions: tuple = ()   # undamaged files the image names (parents, extents)
    endian: str = "<"


def _volume(group, name, xz, kind, fs_name, modes, endian="<"):
    return Target(group, name, xz, kind, fs_name, modes, (), endian)


def _container(name, companions=(), endian="<"):
    return Target("containers", name.split(".")[0], "containers/" + name + ".xz", "container",
                  "", (), tuple("containers/" + c + ".xz" for c in companions), endian)


TARGETS = [
    _volume("ntfs", "ntfs", "ntfs/ntfs.img.xz", "ntfs", "ntfs", ("standard", "advanced", "deep")),
    _volume("ntfs", "ntfs-advanced", "ntfs_advanced/disk.img.xz", "ntfs", "ntfs",
            ("standard", "advanced", "deep")),
    _volume("ntfs", "ntfs-records4k", "ntfs_advanced/records4k.img.xz", "ntfs", "ntfs",
            ("standard", "advanced", "deep")),
    _volume("ntfs", "ntfs-straddle", "ntfs_layouts/straddle.img.xz", "ntfs", "ntfs",
            ("standard", "advanced", "deep")),
    _volume("ntfs", "ntfs-sector4k", "ntfs_layouts/sector4k.img.xz", "ntfs", "ntfs",
            ("standard", "advanced", "deep")),
    _volume("ntfs", "ntfs-links", "ntfs_layouts/links.img.xz", "ntfs", "ntfs",
            ("standard", "advanced", "deep")),
    _volume("fat", "fat12", "fat/fat12.img.xz", "fat", "fat12", ("standard", "advanced")),
    _volume("fat", "fat16", "fat/fat16.img.xz", "fat", "fat16", ("standard", "advanced")),
    _volume("fat", "fat32", "fat/fat32.img.xz", "fat", "fat32", ("standard", "advanced")),
    _volume("fat", "fat16-advanced", "fat_advanced/fat16.img.xz", "fat", "fat16",
            ("standard", "advanced")),
    _volume("fat", "fat32-advanced", "fat_advanced/fat32.img.xz", "fat", "fat32",
            ("standard", "advanced")),
    _volume("fat", "fat16-many", "fat_search/many.img.xz", "fat", "fat16",
            ("standard", "advanced")),
    _volume("fat", "fat12-floppy", "fat_search/floppy.img.xz", "fat", "fat12",
            ("standard", "advanced")),
    _volume("exfat", "exfat", "exfat/exfat.img.xz", "exfat", "exfat", ("standard", "advanced")),
    _volume("exfat", "exfat-deleted", "exfat_deleted/deleted.img.xz", "exfat", "exfat",
            ("standard", "advanced")),
    _volume("exfat", "exfat-orphans", "exfat_orphans/orphans.img.xz", "exfat", "exfat",
            ("standard", "advanced")),
    _volume("ext", "ext2", "ext/ext2.img.xz", "ext", "ext4", ("standard",)),
    _volume("ext", "ext3", "ext/ext3.img.xz", "ext", "ext4", ("standard",)),
    _volume("ext", "ext4", "ext/ext4.img.xz", "ext", "ext4", ("standard",)),
    _volume("ext", "ext4-1k", "ext/ext4-1k.img.xz", "ext", "ext4", ("standard",)),
    _volume("ext", "ext4-inline", "ext/ext4-inline.img.xz", "ext", "ext4", ("standard",)),
    _volume("ext", "ext4-htree", "ext_kernel/htree.img.xz", "ext", "ext4", ("standard",)),
    _volume("ext", "ext2-removed", "ext_kernel/ext2-removed.img.xz", "ext", "ext4", ("standard",)),
    _volume("xfs", "xfs-v5", "xfs/v5.img.xz", "xfs", "xfs", ("standard",), ">"),
    _volume("xfs", "xfs-v5-large", "xfs/v5-large.img.xz", "xfs", "xfs", ("standard",), ">"),
    _volume("xfs", "xfs-v4", "xfs/v4.img.xz", "xfs", "xfs", ("standard",), ">"),
    _volume("btrfs", "btrfs-default", "btrfs/default.img.xz", "btrfs", "btrfs", ("standard", "deep")),
    _volume("btrfs", "btrfs-dup", "btrfs/dup.img.xz", "btrfs", "btrfs", ("standard", "deep")),
    _volume("btrfs", "btrfs-small", "btrfs/small.img.xz", "btrfs", "btrfs", ("standard", "deep")),
    _volume("btrfs", "btrfs-raid1", "btrfs/raid1.img.xz", "btrfs", "btrfs", ("standard", "deep")),
    Target("btrfs", "btrfs-fedora", "btrfs/fedora.img.xz", "disk"),
    _volume("btrfs", "btrfs-deleted", "btrfs/deleted.img.xz", "btrfs", "btrfs", ("standard", "deep")),
    _volume("hfsplus", "hfsplus-macos", "hfsplus/macos-hfsplus.raw.xz", "hfsplus", "hfsplus",
            ("standard", "deep"), ">"),
    _volume("hfsplus", "hfsplus-512", "hfsplus/built-512.raw.xz", "hfsplus", "hfsplus",
            ("standard", "deep"), ">"),
    _volume("hfsplus", "hfsplus-4k", "hfsplus/built-4k.raw.xz", "hfsplus", "hfsplus",
            ("standard", "deep"), ">"),
    _volume("hfsplus", "hfsplus-8k", "hfsplus/built-8k.raw.xz", "hfsplus", "hfsplus",
            ("standard", "deep"), ">"),
    _volume("hfsplus", "hfsplus-althdr", "hfsplus/built-althdr.raw.xz", "hfsplus", "hfsplus",
            ("standard", "deep"), ">"),
    _volume("hfsplus", "hfsplus-nohdr", "hfsplus/built-nohdr.raw.xz", "hfsplus", "hfsplus",
            ("standard", "deep"), ">"),
    _volume("hfsplus", "hfsplus-stored", "hfsplus/built-stored.raw.xz", "hfsplus", "hfsplus",
            ("standard", "deep"), ">"),
    Target("apfs", "apfs-macos", "apfs/macos-apfs.raw.xz", "apfs"),
    Target("apfs", "apfs-main", "apfs/built-main.raw.xz", "apfs"),
    Target("apfs", "apfs-snapshot", "apfs/built-snapshot.raw.xz", "apfs"),
    Target("apfs", "apfs-checkpoints", "apfs/built-checkpoints.raw.xz", "apfs"),
    Target("apfs", "apfs-gpt", "apfs/built-gpt.raw.xz", "disk"),
    Target("apfs", "apfs-mkapfs", "apfs/mkapfs-empty.raw.xz", "apfs"),
    Target("volumes", "gpt", "volumes/gpt.raw.xz", "disk"),
    Target("volumes", "mbr-ext4", "volumes/mbr-ext4.raw.xz", "disk"),
    Target("volumes", "mbr-extended", "volumes/mbr-extended.raw.xz", "disk"),
    Target("volumes", "mbr-firstempty", "volumes/mbr-firstempty.raw.xz", "disk"),
    Target("lvm", "lvm-gpt", "lvm/lvm-gpt.raw.xz", "disk"),
    Target("lvm", "lvm-mirror", "lvm/lvm-mirror.raw.xz", "disk"),
    Target("lvm", "lvm-snapshot", "lvm/lvm-snapshot.raw.xz", "disk"),
    Target("lvm", "lvm-rhel", "lvm/lvm-rhel.raw.xz", "disk"),
    Target("lvm", "lvm-ubuntu", "lvm/lvm-ubuntu.raw.xz", "disk"),
    Target("lvm", "lvm-thin", "lvm/lvm-thin.raw.xz", "disk"),
    _container("vdi-dynamic.vdi"),
    _container("vdi-static.vdi"),
    _container("vdi-oddsize.vdi"),
    _container("vdi-reversed.vdi"),
    _container("vdi-differencing.vdi", ("vdi-dynamic.vdi",)),
    _container("vhd-dynamic.vhd", endian=">"),
    _container("vhd-fixed.vhd", endian=">"),
    _container("vhd-forcesize.vhd", endian=">"),
    _container("vhd-reversed.vhd", endian=">"),
    _container("vhd-differencing.vhd", ("vhd-dynamic.vhd",), endian=">"),
    _container("vhdx-dynamic.vhdx"),
    _container("vhdx-fixed.vhdx"),
    _container("vhdx-logpending.vhdx"),
    _container("vhdx-differencing.vhdx", ("vhdx-dynamic.vhdx",)),
    _container("vmdk-sparse.vmdk"),
    _container("vmdk-reversed.vmdk"),
    _container("vmdk-oddsize.vmdk"),
    _container("vmdk-stream.vmdk"),
    _container("vmdk-footer.vmdk"),
    _container("vmdk-child.vmdk", ("vmdk-sparse.vmdk",)),
    _container("vmdk-monoflat.vmdk", ("vmdk-monoflat-flat.vmdk",)),
    _container("qcow2-v2.qcow2", endian=">"),
    _container("qcow2-v3.qcow2", endian=">"),
    _container("qcow2-zlib.qcow2", endian=">"),
    _container("qcow2-zstd.qcow2", endian=">"),
    _container("qcow2-subclusters.qcow2", endian=">"),
    _container("qcow2-child.qcow2", ("qcow2-zlib.qcow2",), endian=">"),
] + [
    # Evidence and snapshot containers (tests/fixtures/containers/evidence).
    Target("evidence", name.split(".")[0], "containers/evidence/" + name + ".xz", "container",
           "", (), tuple("containers/evidence/" + c + ".xz" for c in companions), endian)
    for name, companions, endian in [
        ("ewf-sample.E01", (), "<"), ("ewf-encase1.E01", (), "<"), ("ewf-encase5.E01", (), "<"),
        ("ewf-linen6.E01", (), "<"), ("ewf-smart.s01", (), "<"), ("ewf-best-256.E01", (), "<"),
        ("ewf-4kn.E01", (), "<"),
        ("ewf-segments-none.E01", tuple("ewf-segments-none.E%02d" % n for n in range(2, 26)), "<"),
        ("udif-zlib.dmg", (), ">"), ("udif-mixed.dmg", (), ">"), ("udif-rsrc.dmg", (), ">"),
        ("parallels-disk.hdd", (), "<"), ("parallels-64k.hdd", (), "<"),
        ("vmdk-sesparse-sesparse.vmdk", (), "<"), ("vmdk-vmfssparse-delta.vmdk", (), "<"),
        ("vmdk-cowd.vmdk", (), "<"),
    ]
]
GROUPS = list(dict.fromkeys(t.group for t in TARGETS))


def file_name(target):
    """The file name the copy gets: the fixture's own, since containers name their parents."""
    return Path(target.xz).name[:-3]


# ---------------------------------------------------------------------------------------
# Where the structures are. Each locator returns {class: [(offset, length), ...]}; offsets
# are into the image. Nothing here trusts the image: every value is checked against its size.

class Image:
    def __init__(self, data):
        self.data = data
        self.size = len(data)

    def u(self, fmt, offset):
        n = struct.calcsize(fmt)
        if offset < 0 or offset + n > self.size:
            return None
        return struct.unpack_from(fmt, self.data, offset)[0]

    def bytes(self, offset, length):
        if offset < 0 or offset >= self.size:
            return b""
        return bytes(self.data[offset:min(self.size, offset + length)])


class Regions:
    def __init__(self, image):
        self.image = image
        self.classes = {}

    def add(self, cls, offset, length):
        if offset is None or length is None or length <= 0:
            return
        if offset < 0 or offset >= self.image.size:
            return
        length = min(length, self.image.size - offset)
        spans = self.classes.setdefault(cls, [])
        if len(spans) < 200000:
            spans.append((offset, length))

    def merge(self, other, prefix=""):
        for cls, spans in other.classes.items():
            for offset, length in spans:
                self.add(prefix + cls, offset, length)


def scan_signature(img, signature, step, base=0, limit=None):
    """Offsets at multiples of step (from base) where the signature starts."""
    end = img.size if limit is None else min(img.size, limit)
    found = []
    for m in re.finditer(re.escape(signature), img.data[base:end]):
        if m.start() % step == 0:
            found.append(base + m.start())
    return found


def locate_ntfs(img, base, end):
    r = Regions(img)
    bps = img.u("<H", base + 11) or 512
    spc_raw = img.u("<B", base + 13) or 8
    spc = spc_raw if spc_raw <= 0x80 else (1 << (256 - spc_raw) if 256 - spc_raw < 20 else 8)
    if bps not in (512, 1024, 2048, 4096):
        bps = 512
    cluster = bps * max(1, spc)
    total = img.u("<Q", base + 0x28) or 0
    r.add("boot", base, bps)
    if total and base + total * bps < end:
        r.add("boot", base + total * bps, bps)
        r.add("boot", base + (total - 1) * bps, bps)
    rec_raw = img.u("<b", base + 0x40)
    record = 1024
    if rec_raw is not None:
        record = rec_raw * cluster if rec_raw > 0 else (1 << -rec_raw if -rec_raw < 20 else 1024)
    for name, at in (("mft", 0x30), ("mftmirr", 0x38)):
        lcn = img.u("<Q", base + at)
        if lcn is not None and base + lcn * cluster < end:
            r.add(name + "-start", base + lcn * cluster, record * 16)
    for off in scan_signature(img, b"FILE", 512, base, end):
        number = (img.u("<I", off + 0x2C) or 0)
        system = number < 27
        # The record's own allocated size, since the boot sector may be the damaged part.
        size = img.u("<I", off + 0x1C)
        size = size if size in (512, 1024, 2048, 4096) else record
        r.add("mft-system" if system else "mft-record", off, 64)
        _ntfs_attributes(img, r, off, size, "sys-" if system else "")
    for off in scan_signature(img, b"INDX", 512, base, end):
        r.add("index", off, 4096)
        first = img.u("<I", off + 0x18)  # the node header's first entry, from offset 0x18
        if first is not None and first < 4096:
            r.add("index-entry", off + 0x18 + first, 0x60)
    return r, {"boot": 12, "mft-start": 4, "mftmirr-start": 2, "mft-system": 8,
               "mft-record": 8, "sys-attr": 10, "sys-runs": 10, "sys-content": 8, "attr": 10,
               "runs": 10, "content": 8, "index": 4, "index-entry": 6}


def _ntfs_attributes(img, r, record_at, record, prefix):
    """Attribute headers, run lists and the resident contents parsers read (names, index
    roots, attribute lists) of one MFT record."""
    pos = record_at + (img.u("<H", record_at + 0x14) or record)
    stop = record_at + record
    for _ in range(64):
        kind = img.u("<I", pos)
        length = img.u("<I", pos + 4) or 0
        if kind is None or kind == 0xFFFFFFFF or length < 16 or pos + length > stop:
            return
        if img.u("<B", pos + 8):
            r.add(prefix + "attr", pos, min(length, 0x48))
            runs = img.u("<H", pos + 0x20) or length
            r.add(prefix + "runs", pos + runs, length - runs)
        else:
            r.add(prefix + "attr", pos, 0x18)
            content = img.u("<H", pos + 0x14) or 0
            size = img.u("<I", pos + 0x10) or 0
            if kind in (0x20, 0x30, 0x90, 0x80) and content < length:
                r.add(prefix + "content", pos + content, min(size, length - content, 0x100))
        pos += length


def fat_layout(img, base):
    bps = img.u("<H", base + 11)
    spc = img.u("<B", base + 13)
    reserved = img.u("<H", base + 14)
    nfats = img.u("<B", base + 16)
    root_entries = img.u("<H", base + 17)
    total = img.u("<H", base + 19) or img.u("<I", base + 32) or 0
    fatsz = img.u("<H", base + 22) or img.u("<I", base + 36) or 0
    if not bps or bps not in (512, 1024, 2048, 4096) or not spc or not reserved or not nfats:
        return None
    root_sectors = (root_entries * 32 + bps - 1) // bps
    data = reserved + nfats * fatsz + root_sectors
    clusters = (total - data) // spc if total > data else 0
    bits = 12 if clusters < 4085 else 16 if clusters < 65525 else 32
    return dict(bps=bps, spc=spc, reserved=reserved, nfats=nfats, fatsz=fatsz,
                root_sectors=root_sectors, data=data, clusters=clusters, bits=bits,
                root_cluster=img.u("<I", base + 44) if bits == 32 else 0)


def fat_next(img, base, lay, cluster):
    fat = base + lay["reserved"] * lay["bps"]
    if lay["bits"] == 12:
        v = img.u("<H", fat + cluster * 3 // 2)
        if v is None:
            return None
        return v >> 4 if cluster & 1 else v & 0xFFF
    if lay["bits"] == 16:
        return img.u("<H", fat + cluster * 2)
    v = img.u("<I", fat + cluster * 4)
    return None if v is None else v & 0x0FFFFFFF


def locate_fat(img, base, end):
    r = Regions(img)
    lay = fat_layout(img, base)
    r.add("boot", base, 512)
    if lay is None:
        return r, {"boot": 60}
    bps, spc = lay["bps"], lay["spc"]
    r.add("reserved", base + bps, (lay["reserved"] - 1) * bps)
    for n in range(lay["nfats"]):
        start = base + (lay["reserved"] + n * lay["fatsz"]) * bps
        r.add("fat-head", start, min(4096, lay["fatsz"] * bps))
        r.add("fat", start, lay["fatsz"] * bps)
    root = base + (lay["reserved"] + lay["nfats"] * lay["fatsz"]) * bps
    r.add("root", root, lay["root_sectors"] * bps)
    cluster_bytes = bps * spc
    heap = base + lay["data"] * bps
    starts = []
    if lay["bits"] == 32 and lay["root_cluster"]:
        starts.append(lay["root_cluster"])
    for c in range(2, min(lay["clusters"] + 2, 1 << 20)):
        off = heap + (c - 2) * cluster_bytes
        if off + 32 > end:
            break
        if img.bytes(off, 12) == b".          \x10":
            starts.append(c)
    for c in starts:
        seen = set()
        while 2 <= c < lay["clusters"] + 2 and c not in seen and len(seen) < 4096:
            seen.add(c)
            r.add("dir", heap + (c - 2) * cluster_bytes, cluster_bytes)
            c = fat_next(img, base, lay, c)
            if c is None:
                break
    for start, length in r.classes.get("root", []) + r.classes.get("dir", []):
        _dir_entries(img, r, start, length)
    return r, {"boot": 20, "reserved": 5, "fat-head": 15, "fat": 8, "root": 8, "dir": 10,
               "entry": 34}


def _dir_entries(img, r, start, length):
    """Each used 32-byte slot of a FAT or exFAT directory, the records a parser trusts."""
    for at in range(start, start + length, 32):
        first = img.u("<B", at)
        if first is None or first == 0:
            continue
        r.add("entry", at, 32)


def locate_exfat(img, base, end):
    r = Regions(img)
    bps_shift = img.u("<B", base + 108) or 9
    spc_shift = img.u("<B", base + 109) or 0
    if not 9 <= bps_shift <= 12 or spc_shift > 16 or img.bytes(base + 3, 8) != b"EXFAT   ":
        # No boot sector: directory sets (a file entry followed by its stream entry) show
        # where the folders were.
        r.add("boot", base, 24 * 512)
        for m in re.finditer(rb"[\x85\x05].{31}[\xc0\x40]", img.data[base:end], re.S):
            if m.start() % 512 == 0:
                r.add("dir", base + m.start(), 512)
        for start, length in list(r.classes.get("dir", [])):
            _dir_entries(img, r, start, length)
        return r, {"boot": 30, "dir": 30, "entry": 40}
    bps = 1 << bps_shift
    cluster = bps << spc_shift
    r.add("boot", base, bps)
    r.add("boot-region", base + bps, 11 * bps)
    r.add("boot", base + 12 * bps, bps)
    r.add("boot-region", base + 13 * bps, 11 * bps)
    fat_off = (img.u("<I", base + 80) or 0) * bps
    fat_len = (img.u("<I", base + 84) or 0) * bps
    heap = base + (img.u("<I", base + 88) or 0) * bps
    count = img.u("<I", base + 92) or 0
    root = img.u("<I", base + 96) or 0
    r.add("fat-head", base + fat_off, min(fat_len, 4096))
    r.add("fat", base + fat_off, fat_len)

    def cluster_at(c):
        return heap + (c - 2) * cluster

    if 2 <= root < count + 2:
        r.add("dir", cluster_at(root), cluster)
    for c in range(2, min(count + 2, 1 << 20)):
        off = cluster_at(c)
        if off + 64 > end:
            break
        first, second = img.u("<B", off), img.u("<B", off + 32)
        if (first in (0x85, 0x05) and second in (0xC0, 0x40)) or first in (0x81, 0x82, 0x83):
            r.add("dir", off, cluster)
        if first in (0x81, 0x82):  # bitmap and up-case table
            for e in range(0, cluster, 32):
                t = img.u("<B", off + e)
                if t in (0x81, 0x82):
                    fc = img.u("<I", off + e + 20) or 0
                    if 2 <= fc < count + 2:
                        r.add("bitmap" if t == 0x81 else "upcase", cluster_at(fc), cluster)
    for start, length in list(r.classes.get("dir", [])):
        _dir_entries(img, r, start, length)
    return r, {"boot": 20, "boot-region": 5, "fat-head": 12, "fat": 6, "dir": 12,
               "entry": 33, "bitmap": 8, "upcase": 4}


def locate_ext(img, base, end):
    r = Regions(img)
    sb = base + 1024
    r.add("superblock", sb, 1024)
    if img.u("<H", sb + 56) != 0xEF53:
        return r, {"superblock": 60}
    log = img.u("<I", sb + 24) or 0
    if log > 6:
        return r, {"superblock": 60}
    block = 1024 << log
    blocks = img.u("<I", sb + 4) or 0
    first = img.u("<I", sb + 20) or 0
    bpg = img.u("<I", sb + 32) or 0
    ipg = img.u("<I", sb + 40) or 0
    rev = img.u("<I", sb + 76) or 0
    inode_size = (img.u("<H", sb + 88) or 128) if rev >= 1 else 128
    incompat = img.u("<I", sb + 96) or 0
    desc = (img.u("<H", sb + 254) or 32) if incompat & 0x80 else 32
    if not bpg or not ipg or desc < 32 or inode_size < 128 or inode_size > block:
        return r, {"superblock": 60}
    groups = min((blocks - first + bpg - 1) // bpg, 4096)
    gdt = base + (first + 1) * block

    def blk(n):
        return base + n * block

    r.add("gdt", gdt, groups * desc)
    for g in range(1, groups):
        if _sparse_group(g) or not (img.u("<I", sb + 100) or 0) & 1:
            r.add("superblock-copy", blk(first + g * bpg), 1024 if block == 1024 else block)
    dirs = []
    files = []
    for g in range(groups):
        d = gdt + g * desc
        lo = lambda at: img.u("<I", d + at) or 0
        hi = (lambda at: img.u("<I", d + at) or 0) if desc >= 64 else (lambda at: 0)
        bb, ib, it = lo(0) | hi(0x20) << 32, lo(4) | hi(0x24) << 32, lo(8) | hi(0x28) << 32
        r.add("bitmap", blk(bb), block)
        r.add("bitmap", blk(ib), block)
        table = blk(it)
        if table >= end:
            continue
        for i in range(ipg):
            off = table + i * inode_size
            if off + inode_size > end:
                break
            mode = img.u("<H", off) or 0
            links = img.u("<H", off + 26) or 0
            dtime = img.u("<I", off + 20) or 0
            number = g * ipg + i + 1
            if mode == 0 and links == 0 and dtime == 0:
                continue
            r.add("inode-special" if number < 12 else "inode", off, inode_size)
            r.add("inode-map", off + 40, 60)
            r.add("inode-size", off + 4, 4)
            r.add("inode-size", off + 108, 4)
            if mode & 0xF000 == 0x4000:
                dirs.append(off)
            elif number == 8 or mode & 0xF000 in (0x8000, 0xA000):
                files.append((off, number))
    # Directory blocks, and the maps (extent nodes, indirect blocks) of every file.
    for off in dirs:
        for b in _ext_blocks(img, r, off, blk, end, 64):
            r.add("dir", blk(b), block)
            at, stop = blk(b), blk(b) + block
            for _ in range(block // 8):
                rec_len = img.u("<H", at + 4) or 0
                if rec_len < 8 or at + rec_len > stop:
                    break
                r.add("dirent", at, min(rec_len, 16))
                at += rec_len
    for off, number in files:
        blocks_of = _ext_blocks(img, r, off, blk, end, 1)
        if number == 8 and blocks_of:
            r.add("journal", blk(blocks_of[0]), block)
    return r, {"superblock": 14, "superblock-copy": 3, "gdt": 9, "bitmap": 4,
               "inode-special": 8, "inode": 8, "inode-map": 12, "inode-size": 5, "dir": 8,
               "dirent": 16, "map": 8, "journal": 4}


def _sparse_group(g):
    for p in (3, 5, 7):
        n = p
        while n < g:
            n *= p
        if n == g:
            return True
    return g in (0, 1)


def _ext_blocks(img, r, inode, blk, end, limit):
    """Up to limit data blocks of an inode; its extent nodes and indirect blocks go to 'map'."""
    flags = img.u("<I", inode + 32) or 0
    out = []
    if flags & 0x10000000:  # inline data: the inode holds it
        return out
    if flags & 0x80000:
        stack = [(inode + 40, 0)]
        while stack and len(out) < limit:
            node, depth_seen = stack.pop()
            if img.u("<H", node) != 0xF30A or depth_seen > 5:
                continue
            entries = min(img.u("<H", node + 2) or 0, 340)
            depth = img.u("<H", node + 6) or 0
            for e in range(entries):
                at = node + 12 + 12 * e
                if depth == 0:
                    length = (img.u("<H", at + 4) or 0) & 0x7FFF
                    start = (img.u("<H", at + 6) or 0) << 32 | (img.u("<I", at + 8) or 0)
                    for k in range(min(length, limit - len(out))):
                        out.append(start + k)
                else:
                    leaf = (img.u("<I", at + 4) or 0) | (img.u("<H", at + 8) or 0) << 32
                    if blk(leaf) < end:
                        r.add("map", blk(leaf), 4096 if blk(1) - blk(0) >= 4096 else blk(1) - blk(0))
                        stack.append((blk(leaf), depth_seen + 1))
        return out
    for k in range(12):
        b = img.u("<I", inode + 40 + 4 * k) or 0
        if b and len(out) < limit:
            out.append(b)
    for k in (12, 13, 14):
        b = img.u("<I", inode + 40 + 4 * k) or 0
        if b and blk(b) < end:
            r.add("map", blk(b), blk(1) - blk(0))
            if k == 12:
                for e in range(min(limit - len(out), (blk(1) - blk(0)) // 4)):
                    v = img.u("<I", blk(b) + 4 * e) or 0
                    if v:
                        out.append(v)
    return out


def locate_hfsplus(img, base, end):
    r = Regions(img)
    hdr = base + 1024
    r.add("header", hdr, 512)
    r.add("header", end - 1024, 512)
    sig = img.bytes(hdr, 2)
    if sig not in (b"H+", b"HX"):
        alt = end - 1024
        if img.bytes(alt, 2) in (b"H+", b"HX"):
            hdr = alt
    block = img.u(">I", hdr + 40) or 0
    trees = []
    if block and block & (block - 1) == 0 and 512 <= block <= 1 << 20:
        for name, at in (("allocation", 112), ("extents", 192), ("catalog", 272),
                         ("attributes", 352)):
            extents = []
            for e in range(8):
                start = img.u(">I", hdr + at + 16 + 8 * e) or 0
                count = img.u(">I", hdr + at + 20 + 8 * e) or 0
                if count:
                    extents.append((base + start * block, count * block))
            if name == "allocation":
                for off, length in extents:
                    r.add("allocation", off, length)
            elif extents:
                trees.append((name, extents))
    if not trees:
        # Headers gone: find B-tree header nodes (kind 1, height 0, three records).
        for off in scan_signature(img, b"\x01\x00\x00\x03", 512, base + 8, end):
            node = off - 8
            size = img.u(">H", node + 32) or 0
            total = img.u(">I", node + 36) or 0
            if size in (512, 1024, 2048, 4096, 8192, 16384, 32768) and 0 < total < 1 << 20:
                trees.append(("tree", [(node, min(total * size, end - node))]))
    for name, extents in trees:
        first = extents[0][0]
        size = img.u(">H", first + 32) or 0
        if size not in (512, 1024, 2048, 4096, 8192, 16384, 32768):
            r.add("btree-" + name, first, 4096)
            continue
        cls = "btree-catalog" if name in ("catalog", "tree") else "btree-other"
        r.add("btree-header", first, 14 + 106)
        for off, length in extents:
            for node in range(off, off + length, size):
                if node == first or node + size > end:
                    continue
                if img.bytes(node, 14) != bytes(14):
                    r.add(cls, node, 64)
                    _hfs_records(img, r, node, size)
    return r, {"header": 18, "allocation": 4, "btree-header": 14, "btree-catalog": 8,
               "btree-other": 6, "offsets": 10, "record": 14, "fork": 16, "inline": 10}


def _hfs_records(img, r, node, size):
    """A node's record offset table and records; in a leaf, the forks of file records and
    inline attribute data (where compressed files keep their headers)."""
    count = min(img.u(">H", node + 10) or 0, size // 2)
    kind = img.u(">b", node + 8)
    r.add("offsets", node + size - 2 * (count + 1), 2 * (count + 1))
    for i in range(count):
        at = img.u(">H", node + size - 2 * (i + 1)) or 0
        if not 14 <= at < size:
            continue
        rec = node + at
        r.add("record", rec, 32)
        if kind != -1:  # leaf nodes only
            continue
        key = img.u(">H", rec) or 0
        data = rec + 2 + key
        data += data & 1
        rtype = img.u(">H", data)
        if rtype == 2 and key < 520:
            r.add("fork", data + 88, 80)
            r.add("fork", data + 168, 80)
        elif rtype == 0x10:
            r.add("inline", data, 64)


def locate_xfs(img, base, end):
    """Superblock and its copies, group headers, inode and free-space B-trees, the inodes
    in use, the folder blocks and the map B-tree blocks they lead to."""
    r = Regions(img)
    r.add("superblock", base, 512)
    if img.bytes(base, 4) != b"XFSB":
        return r, {"superblock": 60}
    block = img.u(">I", base + 4) or 0
    ag_blocks = img.u(">I", base + 84) or 0
    ag_count = img.u(">I", base + 88) or 0
    version = (img.u(">H", base + 100) or 0) & 0xF
    sector = img.u(">H", base + 102) or 512
    inode_size = img.u(">H", base + 104) or 256
    block_log, inopb_log, ag_log = (img.u("B", base + at) or 0 for at in (120, 123, 124))
    dir_log = img.u("B", base + 192) or 0
    if (block < 512 or block > 65536 or block & (block - 1) or not ag_blocks or not ag_count
            or sector > block or inode_size > block or ag_log > 31 or block_log > 16):
        return r, {"superblock": 60}
    v5 = version == 5
    short_header, long_header = (56, 72) if v5 else (16, 24)
    ag_bytes = ag_blocks * block

    def ag_block(group, b):
        return base + group * ag_bytes + b * block

    def fs_block(b):
        return ag_block(b >> ag_log, b & ((1 << ag_log) - 1))

    def short_tree(group, root, levels, cls, on_leaf, budget=4096):
        stack = [(root, max(0, min(levels, 8) - 1))]
        seen = set()
        while stack and len(seen) < budget:
            b, level = stack.pop()
            at = ag_block(group, b)
            if not b or b >= ag_blocks or b in seen or at + block > end:
                continue
            seen.add(b)
            r.add(cls, at, block)
            count = min(img.u(">H", at + 6) or 0, (block - short_header) // 8)
            if level == 0:
                on_leaf(at + short_header, count)
                continue
            pointers = at + short_header + (block - short_header) // 8 * 4
            for i in range(count):
                stack.append((img.u(">I", pointers + 4 * i) or 0, level - 1))

    inodes = []
    for g in range(min(ag_count, 64)):
        start = ag_block(g, 0)
        if start >= end:
            break
        if g:
            r.add("superblock-copy", start, sector)
        r.add("agf", start + sector, sector)
        r.add("agi", start + 2 * sector, sector)
        r.add("agfl", start + 3 * sector, sector)
        agf, agi = start + sector, start + 2 * sector
        short_tree(g, img.u(">I", agf + 16) or 0, img.u(">I", agf + 28) or 0, "free-btree",
                   lambda at, count: None)

        def chunks(at, count, g=g):
            for i in range(count):
                first = img.u(">I", at + 16 * i) or 0
                free = img.u(">Q", at + 16 * i + 8) or 0
                for k in range(64):
                    if not free >> k & 1 and len(inodes) < 20000:
                        inodes.append(start + ((first + k) << (inode_size.bit_length() - 1)))
        short_tree(g, img.u(">I", agi + 20) or 0, img.u(">I", agi + 24) or 0, "inode-btree", chunks)
    core = 176 if v5 else 100
    dir_block = block << dir_log
    for off in inodes:
        if off + inode_size > end or img.bytes(off, 2) != b"IN":
            continue
        r.add("inode", off, inode_size)
        mode = img.u(">H", off + 2) or 0
        fmt = img.u("B", off + 5) or 0
        nextents = img.u(">I", off + 76) or 0
        fork = off + core
        if fmt == 3:  # map B-tree root in the inode: its children are map blocks
            count = min(img.u(">H", fork + 2) or 0, 16)
            room = (inode_size - core - 4) // 16
            for i in range(count):
                child = img.u(">Q", fork + 4 + room * 8 + 8 * i) or 0
                if fs_block(child) + block <= end:
                    r.add("map-btree", fs_block(child), block)
        elif fmt == 2 and mode & 0xF000 == 0x4000:
            for i in range(min(nextents, (inode_size - core) // 16, 32)):
                hi = img.u(">Q", fork + 16 * i) or 0
                lo = img.u(">Q", fork + 16 * i + 8) or 0
                startblock = (hi & 0x1FF) << 43 | lo >> 21
                length = lo & 0x1FFFFF
                at = fs_block(startblock)
                for k in range(0, min(length * block, 64 * dir_block), dir_block):
                    r.add("dir", at + k, dir_block)
    return r, {"superblock": 12, "superblock-copy": 3, "agf": 6, "agi": 8, "agfl": 2,
               "free-btree": 5, "inode-btree": 12, "inode": 22, "dir": 22, "map-btree": 8}


def locate_btrfs(img, base, end):
    """The superblock and its copies, and every node that carries the volume's fsid, by
    tree (root, chunk, subvolume, checksum, other) and level."""
    r = Regions(img)
    sb = base + 0x10000
    r.add("superblock", sb, 4096)
    for copy in (0x4000000, 0x4000000000):
        if base + copy + 4096 <= end:
            r.add("superblock-copy", base + copy, 4096)
    if img.bytes(sb + 0x40, 8) != b"_BHRfS_M":
        return r, {"superblock": 60}
    fsid = img.bytes(sb + 0x20, 16)
    if (img.u("<Q", sb + 0xbc) or 0) & (1 << 10):  # METADATA_UUID
        fsid = img.bytes(sb + 0x23b, 16)
    node = img.u("<I", sb + 0x94) or 0
    if node < 4096 or node > 65536 or node & (node - 1):
        return r, {"superblock": 60}
    names = {1: "root-tree", 3: "chunk-tree", 7: "csum-tree"}
    for at in range(base, end - node + 1, node):
        if img.bytes(at + 0x20, 16) != fsid:
            continue
        owner = img.u("<Q", at + 0x58) or 0
        tree = names.get(owner, "fs-tree" if owner == 5 or 256 <= owner < 2**64 - 256 else "other-tree")
        r.add(tree + ("-leaf" if img.u("B", at + 0x64) == 0 else "-node"), at, node)
    return r, {"superblock": 10, "superblock-copy": 3, "root-tree-leaf": 10, "root-tree-node": 4,
               "chunk-tree-leaf": 8, "chunk-tree-node": 3, "fs-tree-leaf": 25, "fs-tree-node": 8,
               "csum-tree-leaf": 6, "csum-tree-node": 3, "other-tree-leaf": 3,
               "other-tree-node": 2}


def _crc32c_table():
    table = []
    for i in range(256):
        v = i
        for _ in range(8):
            v = (v >> 1) ^ (0x82F63B78 if v & 1 else 0)
        table.append(v)
    return table


_CRC32C = _crc32c_table()


def btrfs_checksum(kind, data):
    """The 32 checksum bytes Btrfs stores (None for a kind not computed here: xxhash64)."""
    if kind == 0:
        crc = 0xFFFFFFFF
        for b in data:
            crc = (crc >> 8) ^ _CRC32C[(crc ^ b) & 0xFF]
        return struct.pack("<I", crc ^ 0xFFFFFFFF) + bytes(28)
    if kind == 2:
        return hashlib.sha256(data).digest()
    if kind == 3:
        return hashlib.blake2b(data, digest_size=32).digest()
    return None


def reseal_btrfs(f, edits, regions, rng):
    """Half the copies: the checksums of the superblock and the nodes the edits touched are
    written anew, so the damage reaches the decoders instead of stopping at the checksum.
    Returns what to write back to undo it."""
    if rng.random() < 0.5:
        return []
    f.seek(0x10000 + 0xc4)
    kind = struct.unpack("<H", f.read(2))[0]
    touched = set()
    for cls, spans in regions.classes.items():
        for start, length in spans:
            if any(start <= e["at"] < start + length or
                   (e["op"] in ("zero", "fill", "copy") and e["at"] < start < e["at"] + e["length"])
                   for e in edits):
                touched.add((start, length))
    undo = []
    for start, length in sorted(touched):
        f.seek(start)
        block = f.read(length)
        sum_ = btrfs_checksum(kind, block[32:])
        if sum_ is None or len(block) < 64:
            continue
        undo.append((start, block[:32]))
        f.seek(start)
        f.write(sum_)
    f.flush()
    return undo


def locate_apfs(img, base, end):
    """The container superblock and every object block of the container by type (checkpoint
    areas, object maps, volume superblocks, B-tree nodes by the tree they belong to)."""
    r = Regions(img)
    r.add("nx-superblock", base, 4096)
    if img.bytes(base + 32, 4) != b"NXSB":
        return r, {"nx-superblock": 60}
    block = img.u("<I", base + 36) or 4096
    if block < 4096 or block > 65536 or block & (block - 1):
        return r, {"nx-superblock": 60}
    names = {1: "nx-superblock", 5: "spaceman", 0xb: "omap", 0xc: "checkpoint-map",
             0xd: "volume-superblock"}
    trees = {0xb: "omap-tree", 0xe: "fs-tree", 0xf: "extentref-tree", 0x10: "snapmeta-tree"}
    for at in range(base + block, end - block + 1, block):
        oid = img.u("<Q", at + 8) or 0
        kind = (img.u("<I", at + 24) or 0) & 0xFFFF
        sub = img.u("<I", at + 28) or 0
        if oid == 0 or (img.u("<Q", at + 16) or 0) == 0:
            continue
        if kind in names:
            r.add(names[kind], at, block)
        elif kind in (2, 3) and sub in trees:
            leaf = (img.u("<H", at + 32) or 0) & 2
            r.add(trees[sub] + ("-leaf" if leaf else "-node"), at, block)
    return r, {"nx-superblock": 8, "checkpoint-map": 4, "spaceman": 2, "omap": 6,
               "volume-superblock": 10, "omap-tree-leaf": 10, "omap-tree-node": 4,
               "fs-tree-leaf": 30, "fs-tree-node": 8, "extentref-tree-leaf": 2,
               "snapmeta-tree-leaf": 4}


APFS_CLASSES = {"nx-superblock", "checkpoint-map", "spaceman", "omap", "volume-superblock",
                "omap-tree-leaf", "omap-tree-node", "fs-tree-leaf", "fs-tree-node",
                "extentref-tree-leaf", "extentref-tree-node", "snapmeta-tree-leaf",
                "snapmeta-tree-node"}


def fletcher64(data):
    """The checksum APFS keeps in an object's first 8 bytes, over the rest."""
    words = struct.unpack("<%dI" % ((len(data) - 8) // 4), data[8:8 + (len(data) - 8) // 4 * 4])
    s1 = s2 = 0
    for w in words:
        s1 = (s1 + w) % 0xFFFFFFFF
        s2 = (s2 + s1) % 0xFFFFFFFF
    c1 = 0xFFFFFFFF - ((s1 + s2) % 0xFFFFFFFF)
    c2 = 0xFFFFFFFF - ((s1 + c1) % 0xFFFFFFFF)
    return struct.pack("<Q", (c2 << 32) | c1)


def reseal_apfs(f, edits, regions, rng):
    """Half the copies: the checksums of the objects the edits touched are written anew, so
    the damage reaches the decoders instead of stopping at the checksum."""
    if rng.random() < 0.5:
        return []
    undo = []
    for cls, spans in regions.classes.items():
        # Only APFS objects carry the checksum: partition tables in front keep their own.
        if cls.split(":")[-1] not in APFS_CLASSES:
            continue
        for start, length in spans:
            if not any(start <= e["at"] < start + length or
                       (e["op"] in ("zero", "fill", "copy") and e["at"] < start < e["at"] + e["length"])
                       for e in edits):
                continue
            f.seek(start)
            block = f.read(length)
            if len(block) < 64:
                continue
            undo.append((start, block[:8]))
            f.seek(start)
            f.write(fletcher64(block))
    f.flush()
    return undo


LOCATORS = {"ntfs": locate_ntfs, "fat": locate_fat, "exfat": locate_exfat, "ext": locate_ext,
            "hfsplus": locate_hfsplus, "xfs": locate_xfs, "btrfs": locate_btrfs,
            "apfs": locate_apfs}


def kind_at(img, base):
    """The file system a volume starting at base holds, as the locators name them."""
    b = img.bytes(base, 1536)
    if b[3:11] == b"NTFS    ":
        return "ntfs"
    if b[3:11] == b"EXFAT   ":
        return "exfat"
    if len(b) >= 1026 and b[1024:1026] in (b"H+", b"HX"):
        return "hfsplus"
    if b[:4] == b"XFSB":
        return "xfs"
    if len(b) >= 1082 and b[1080:1082] == b"\x53\xef":
        return "ext"
    if img.bytes(base + 0x10040, 8) == b"_BHRfS_M":
        return "btrfs"
    if b[32:36] == b"NXSB":
        return "apfs"
    if b[510:512] == b"\x55\xaa" and fat_layout(img, base):
        return "fat"
    return None


def locate_lvm_pv(img, base, r, pvs):
    """An LVM2 PV's label, its first metadata area's header and the newest metadata text;
    pvs gets the PV's id (no dashes) -> (its first byte, the text)."""
    for sector in range(4):
        label = base + sector * 512
        if img.bytes(label, 8) != b"LABELONE":
            continue
        r.add("lvm-label", label, 512)
        at = label + (img.u("<I", label + 20) or 32) + 40
        while at + 16 <= label + 512 and img.u("<Q", at):
            at += 16
        area = img.u("<Q", at + 16) if at + 32 <= label + 512 else 0
        text = b""
        if area:
            r.add("lvm-mda-header", base + area, 512)
            offset = img.u("<Q", base + area + 40) or 0
            size = img.u("<Q", base + area + 48) or 0
            if 0 < size < (1 << 20):
                r.add("lvm-metadata", base + area + offset, size)
                text = img.bytes(base + area + offset, size)
        uuid = img.bytes(label + (img.u("<I", label + 20) or 32), 32)
        pvs[uuid.decode("latin-1")] = (base, text.decode("latin-1"))
        return True
    return False


def lvm_first_segments(pvs, names=None):
    """(first byte, length) of each LV's first segment where it lies on one PV; names, when
    given, keeps only the LVs whose name matches that pattern."""
    out = []
    for base, text in pvs.values():
        extent = re.search(r"\bextent_size = (\d+)", text)
        if not extent:
            continue
        keys = {}
        for key, uuid, pe in re.findall(
                r"\n(\w+) \{\nid = \"([^\"]+)\"[^}]*?pe_start = (\d+)", text):
            if uuid.replace("-", "") in pvs:
                keys[key] = pvs[uuid.replace("-", "")][0] + int(pe) * 512
        for name, seg in re.findall(r"\n(\w+) \{\n[^{}]*segment1 \{([^}]*)\}", text):
            if names and not re.fullmatch(names, name):
                continue
            stripes = re.search(r"stripe_count = 1\s+stripes = \[\s*\"(\w+)\", (\d+)", seg)
            count = re.search(r"extent_count = (\d+)", seg)
            if stripes and count and stripes.group(1) in keys:
                unit = int(extent.group(1)) * 512
                out.append((keys[stripes.group(1)] + int(stripes.group(2)) * unit,
                            int(count.group(1)) * unit))
        break  # every PV holds the same text
    return out


def locate_disk(img):
    """Partition tables, then the structures of every volume they point at."""
    r = Regions(img)
    r.add("mbr", 0, 512)
    volumes = []
    for e in range(4):
        at = 446 + 16 * e
        ptype = img.u("<B", at + 4)
        start = img.u("<I", at + 8) or 0
        if ptype in (0x05, 0x0F, 0x85):
            ebr, seen = start, set()
            while ebr and ebr not in seen and len(seen) < 64:
                seen.add(ebr)
                r.add("ebr", ebr * 512, 512)
                first = img.u("<I", ebr * 512 + 446 + 8) or 0
                if first:
                    volumes.append((ebr + first) * 512)
                nxt = img.u("<I", ebr * 512 + 462 + 8) or 0
                ebr = start + nxt if nxt else 0
        elif ptype and ptype != 0xEE and start:
            volumes.append(start * 512)
    if img.bytes(512, 8) == b"EFI PART":
        r.add("gpt-header", 512, 512)
        entries = img.u("<Q", 512 + 72) or 0
        count = min(img.u("<I", 512 + 80) or 0, 1024)
        esize = img.u("<I", 512 + 84) or 128
        r.add("gpt-entries", entries * 512, count * esize)
        backup = img.u("<Q", 512 + 32) or 0
        r.add("gpt-header", backup * 512, 512)
        backup_entries = img.u("<Q", backup * 512 + 72)
        if backup_entries:
            r.add("gpt-entries", backup_entries * 512, count * esize)
        for i in range(count):
            at = entries * 512 + i * esize
            if img.bytes(at, 16).strip(b"\0"):
                volumes.append((img.u("<Q", at + 32) or 0) * 512)
    weights = {"mbr": 12, "ebr": 8, "gpt-header": 10, "gpt-entries": 10}
    bounds = sorted(set(v for v in volumes if 0 < v < img.size)) + [img.size]
    pvs = {}
    spans = []
    for base, end in zip(bounds, bounds[1:]):
        if locate_lvm_pv(img, base, r, pvs):
            weights.update({"lvm-label": 8, "lvm-mda-header": 8, "lvm-metadata": 16})
        else:
            spans.append((base, end))
    # A thin pool's metadata: the superblock and the first trees thin_restore writes.
    for at, length in lvm_first_segments(pvs, r"\w+_tmeta"):
        r.add("lvm-thin-metadata", at, min(length, 64 << 10))
        weights["lvm-thin-metadata"] = 16
    # The file systems inside logical volumes, at their first segment.
    spans += [(at, min(at + length, img.size)) for at, length in lvm_first_segments(pvs)
              if 0 < at < img.size]
    for base, end in spans:
        kind = kind_at(img, base)
        if kind is None:
            continue
        inner, inner_weights = LOCATORS[kind](img, base, end)
        r.merge(inner, kind + ":")
        for cls, w in inner_weights.items():
            weights[kind + ":" + cls] = w * 60 / sum(inner_weights.values()) / max(1, len(spans))
    return r, weights


def locate_container(img, name):
    r = Regions(img)
    ext = name.rsplit(".", 1)[-1]
    size = img.size
    if ext == "vdi":
        r.add("header", 0, 512)
        blocks_at = img.u("<I", 0x154) or 0
        data_at = img.u("<I", 0x158) or 0
        if 0 < blocks_at < data_at:
            r.add("map", blocks_at, data_at - blocks_at)
    elif ext == "vhd":
        r.add("footer", size - 512, 512)
        r.add("footer", 0, 512)
        dyn = img.u(">Q", size - 512 + 16)
        if dyn is not None and dyn < size:
            r.add("dynamic-header", dyn, 1024)
            bat = img.u(">Q", dyn + 16) or 0
            count = img.u(">I", dyn + 28) or 0
            r.add("bat", bat, min(count, 1 << 20) * 4)
    elif ext == "vhdx":
        r.add("header", 0, 4096)
        r.add("header", 64 << 10, 4096)
        r.add("header", 128 << 10, 4096)
        for table in (192 << 10, 256 << 10):
            r.add("region-table", table, 4096)
            count = min(img.u("<I", table + 8) or 0, 64)
            for e in range(count):
                at = table + 16 + 32 * e
                off = img.u("<Q", at + 16) or 0
                length = img.u("<I", at + 24) or 0
                r.add("region", off, min(length, 1 << 20))
    elif ext == "vmdk":
        if img.bytes(0, 4) == b"KDMV":
            r.add("header", 0, 512)
            r.add("footer", size - 1536, 1536)
            desc = img.u("<Q", 28) or 0
            desc_len = img.u("<Q", 36) or 0
            r.add("descriptor", desc * 512, min(desc_len, 64) * 512)
            per_gt = img.u("<I", 44) or 512
            for at in (48, 56):
                gd = img.u("<Q", at)
                if gd and gd != 0xFFFFFFFFFFFFFFFF and gd * 512 < size:
                    r.add("directory", gd * 512, 4096)
                    for e in range(1024):
                        gt = img.u("<I", gd * 512 + 4 * e)
                        if gt and gt * 512 < size:
                            r.add("table", gt * 512, min(per_gt, 4096) * 4)
        elif img.bytes(0, 4) == b"COWD":
            r.add("header", 0, 2048)
            gd = (img.u("<I", 20) or 0) * 512
            entries = min(img.u("<I", 24) or 0, 4096)
            r.add("directory", gd, entries * 4)
            for e in range(entries):
                gt = img.u("<I", gd + 4 * e)
                if gt and gt * 512 < size:
                    r.add("table", gt * 512, 4096 * 4)
        elif img.u("<Q", 0) == 0xCAFEBABE:
            r.add("header", 0, 512)
            r.add("header", 512, 512)  # the volatile header
            r.add("directory", (img.u("<Q", 128) or 0) * 512, min(img.u("<Q", 136) or 0, 64) * 512)
            r.add("table", (img.u("<Q", 144) or 0) * 512, min(img.u("<Q", 152) or 0, 256) * 512)
        else:
            r.add("descriptor", 0, size)
    elif img.bytes(0, 3) == b"EVF":
        r.add("header", 0, 13)
        at = 13
        for _ in range(100000):
            if at + 76 > size:
                break
            r.add("section", at, 76)
            kind = img.bytes(at, 16).rstrip(b"\0")
            nxt = img.u("<Q", at + 16) or 0
            length = max(0, (img.u("<Q", at + 24) or 0) - 76)
            data = at + 76
            if kind in (b"volume", b"disk", b"data"):
                r.add("volume", data, 1052 if length >= 1052 else 94)
            elif kind in (b"table", b"table2"):
                count = min(img.u("<I", data) or 0, 65536)
                r.add("table", data, 24 + count * 4 + 4)
            elif kind in (b"header", b"header2", b"hash", b"digest", b"error2"):
                r.add("descriptor", data, min(length, 4096))
            elif kind == b"sectors":
                r.add("map", data, min(length, size - data))
            if kind in (b"done", b"next") or nxt <= at:
                break
            at = nxt
    elif ext == "dmg":
        trailer = size - 512
        r.add("footer", trailer, 512)
        r.add("descriptor", img.u(">Q", trailer + 216) or 0, min(img.u(">Q", trailer + 224) or 0, 1 << 20))
        r.add("region", img.u(">Q", trailer + 40) or 0, min(img.u(">Q", trailer + 48) or 0, 1 << 20))
        r.add("map", 0, min(img.u(">Q", trailer + 32) or 0, size))
    elif ext in ("hdd", "hds"):
        r.add("header", 0, 64)
        r.add("bat", 64, min(img.u("<I", 32) or 0, 1 << 20) * 4)
    elif ext == "qcow2":
        r.add("header", 0, 512)
        cluster_bits = img.u(">I", 20) or 16
        cluster = 1 << cluster_bits if 9 <= cluster_bits <= 21 else 65536
        l1 = img.u(">Q", 40) or 0
        l1_size = min(img.u(">I", 36) or 0, 1 << 16)
        r.add("l1", l1, l1_size * 8)
        for e in range(l1_size):
            l2 = (img.u(">Q", l1 + 8 * e) or 0) & 0x00FFFFFFFFFFFE00
            if l2:
                r.add("l2", l2, cluster)
        ref = img.u(">Q", 48) or 0
        ref_clusters = min(img.u(">I", 56) or 0, 64)
        r.add("refcount", ref, ref_clusters * cluster)
        for e in range(min(ref_clusters * cluster // 8, 4096)):
            block = img.u(">Q", ref + 8 * e) or 0
            if block:
                r.add("refcount", block, cluster)
    return r, {"header": 25, "footer": 10, "map": 20, "dynamic-header": 10, "bat": 20,
               "region-table": 10, "region": 20, "descriptor": 15, "directory": 10,
               "table": 15, "l1": 15, "l2": 20, "refcount": 10}


def locate(target, img):
    if target.kind == "disk":
        return locate_disk(img)
    if target.kind == "container":
        return locate_container(img, file_name(target))
    return LOCATORS[target.kind](img, 0, img.size)


# ---------------------------------------------------------------------------------------
# Damage.

def odd_values(width, rng, img_size, old):
    top = (1 << (8 * width)) - 1
    past = [img_size, img_size + 1, img_size // 512, img_size // 512 + 1, img_size // 1024 + 1,
            img_size // 4096, img_size // 4096 + 1, img_size // 8 + 1]
    values = [0, 1, 2, top, top - 1, top >> 1, (top >> 1) + 1, 1 << rng.randrange(8 * width),
              (1 << rng.randrange(8 * width)) - 1, rng.choice(past), old + 1, old - 1,
              old * 2, old ^ ((top >> 1) + 1), old << 8, rng.getrandbits(8 * width)]
    return rng.choice(values) & top


def pick_region(rng, regions, weights):
    classes = [c for c in regions.classes if regions.classes[c]]
    w = [weights.get(c, 5) for c in classes]
    cls = rng.choices(classes, w)[0]
    return cls, rng.choice(regions.classes[cls])


def pick_offset(rng, regions, weights, size, width=1):
    if not regions.classes or rng.random() < 0.1:
        return rng.randrange(max(1, size - width + 1)), "anywhere"
    cls, (start, length) = pick_region(rng, regions, weights)
    if rng.random() < 0.5:
        length = min(length, 96)  # record and node headers hold most of what a parser trusts
    at = start + rng.randrange(max(1, length - width + 1))
    if width > 1 and rng.random() < 0.8:
        at -= (at - start) % width
    return min(at, max(0, size - width)), cls


def make_damage(rng, regions, weights, size, endian):
    """A list of edits [(kind, offset, payload-or-params, class)] for one copy."""
    count = rng.choices([1, 2, 3, 4, 6, 10, 16], [25, 20, 15, 12, 12, 10, 6])[0]
    edits = []
    for _ in range(count):
        op = rng.choices(["flip", "value", "burst", "zero", "copy", "fill"],
                         [20, 35, 15, 12, 10, 8])[0]
        if op == "burst" and regions.classes:
            # Several fields of one record or header at once: a parser often checks each
            # against the others, so one odd value alone is caught where two are not.
            cls, (start, length) = pick_region(rng, regions, weights)
            span = min(length, rng.choice([64, 128, 512]))
            for _ in range(rng.randrange(2, 6)):
                width = rng.choice([1, 2, 4, 4, 8])
                if span < width:
                    break
                at = start + rng.randrange(span - width + 1)
                at -= (at - start) % width
                edits.append({"op": "value", "at": at, "width": width, "order": endian,
                              "class": cls, "seed": rng.getrandbits(32)})
        elif op == "flip" or op == "burst":
            at, cls = pick_offset(rng, regions, weights, size)
            edits.append({"op": "flip", "at": at, "mask": 1 << rng.randrange(8) if rng.random() < 0.7
                          else rng.randrange(1, 256), "class": cls})
        elif op == "value":
            width = rng.choice([1, 2, 4, 4, 8])
            at, cls = pick_offset(rng, regions, weights, size, width)
            order = endian if rng.random() < 0.85 else ("<" if endian == ">" else ">")
            edits.append({"op": "value", "at": at, "width": width, "order": order, "class": cls,
                          "seed": rng.getrandbits(32)})
        elif op in ("zero", "fill"):
            at, cls = pick_offset(rng, regions, weights, size)
            length = rng.choice([2, 8, 16, 64, 512, 1024, 4096, rng.randrange(1, 8192)])
            edits.append({"op": op, "at": at, "length": min(length, size - at), "class": cls,
                          "byte": 0 if op == "zero" else rng.choice([0xFF, 0x20, 0x41, 0xE5])})
        else:
            at, cls = pick_offset(rng, regions, weights, size)
            src, _ = pick_offset(rng, regions, weights, size)
            length = rng.choice([4, 16, 32, 64, 512, 1024, 4096])
            length = min(length, size - at, size - src)
            edits.append({"op": "copy", "at": at, "from": src, "length": length, "class": cls})
    return edits


def apply_damage(f, edits, size):
    """Writes the edits into the open copy; returns what to write back to undo them."""
    undo = []
    for e in edits:
        at = e["at"]
        if e["op"] == "flip":
            f.seek(at)
            old = f.read(1)
            undo.append((at, old))
            f.seek(at)
            f.write(bytes([old[0] ^ e["mask"]]))
        elif e["op"] == "value":
            width, order = e["width"], e["order"]
            f.seek(at)
            old = f.read(width)
            undo.append((at, old))
            fmt = order + {1: "B", 2: "H", 4: "I", 8: "Q"}[width]
            value = odd_values(width, random.Random(e["seed"]), size, struct.unpack(fmt, old)[0])
            f.seek(at)
            f.write(struct.pack(fmt, value))
        elif e["op"] in ("zero", "fill"):
            f.seek(at)
            undo.append((at, f.read(e["length"])))
            f.seek(at)
            f.write(bytes([e["byte"]]) * e["length"])
        else:
            f.seek(e["from"])
            data = f.read(e["length"])
            f.seek(at)
            undo.append((at, f.read(e["length"])))
            f.seek(at)
            f.write(data)
    f.flush()
    return undo


def undo_damage(f, undo):
    for at, old in reversed(undo):
        f.seek(at)
        f.write(old)
    f.flush()


# ---------------------------------------------------------------------------------------
# Runs.

@dataclass
class Outcome:
    status: str          # ok, error, crash, hang
    code: int = 0
    seconds: float = 0.0
    signature: str = ""
    head: str = ""       # the first lines of the report or message


def sanitizer_env():
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join([
        "detect_leaks=1", "allocator_may_return_null=0", f"hard_rss_limit_mb={MEMORY_LIMIT_MB}",
        f"malloc_limit_mb={MEMORY_LIMIT_MB}", f"max_allocation_size_mb={MEMORY_LIMIT_MB}",
        f"exitcode={ASAN_EXIT}", "handle_abort=1", "handle_segv=1", "symbolize=1",
        "print_summary=1", "color=never"])
    env["UBSAN_OPTIONS"] = f"print_stacktrace=1:halt_on_error=1:exitcode={UBSAN_EXIT}:color=never"
    env["LSAN_OPTIONS"] = f"exitcode={ASAN_EXIT}"
    env.pop("TERM", None)
    return env


def _limit_child():
    os.setsid()
    resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_SIZE_LIMIT, FILE_SIZE_LIMIT))
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    # A write past the file-size limit then fails with EFBIG instead of killing the run.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)


def read_report(path, limit=1 << 20):
    size = path.stat().st_size
    with open(path, "rb") as f:
        if size <= limit:
            text = f.read()
        else:
            head = f.read(limit // 4)
            f.seek(size - 3 * limit // 4)
            text = head + b"\n[...]\n" + f.read()
    return text.decode("utf-8", "replace")


FRAME = re.compile(r"#(\d+) 0x[0-9a-f]+ in (.+?) (/\S+?):(\d+)")


def our_frame(text, root):
    """The first stack frame in this project's sources, as file:line and function."""
    for m in FRAME.finditer(text):
        func, path, line = m.group(2), m.group(3), m.group(4)
        if "/src/" in path and "/usr/" not in path:
            rel = path.split("/src/", 1)[1]
            return f"src/{rel}:{line}", short_function(func)
    return "", ""


def short_function(func):
    func = re.sub(r"\(.*", "", func)
    return func.replace("prendle::", "")


def classify(code, report, root):
    mark = next((m for m in SANITIZER_MARKS if m in report), None)
    if mark or code < 0 or code in (ASAN_EXIT, UBSAN_EXIT, 134, 137, 139):
        lines = report.splitlines()
        what = ""
        for line in lines:
            if "ERROR: AddressSanitizer" in line or "ERROR: LeakSanitizer" in line:
                what = re.sub(r".*ERROR: ", "", line)
                what = re.sub(r" on (unknown )?address.*| \(pc .*", "", what)
                break
            if "runtime error:" in line:
                what = "runtime error: " + line.split("runtime error:", 1)[1].strip()
                what = re.sub(r"\d{3,}", "N", what)
                break
            if "terminate called" in line:
                what = line.strip()
                break
        if not what:
            what = f"signal {-code}" if code < 0 else f"exit {code}"
        if "hard rss limit" in report or "malloc_limit" in report or "allocation-size-too-big" in what:
            what = "out of memory: " + what
        where, func = our_frame(report, root)
        if not where:
            m = re.search(r"(src/\S+?\.(?:cpp|h)):(\d+):\d+: runtime error", report)
            if m:
                where = f"{m.group(1)}:{m.group(2)}"
        head = "\n".join(l for l in lines if l.strip() and not l.startswith("prendle-cli: warning"))
        head = "\n".join(head.splitlines()[:25])
        sig = f"{what} at {where} in {func}" if where else what
        return "crash", sig, head
    if code == 0:
        return "ok", "", ""
    message = [l for l in report.splitlines() if l.startswith("prendle-cli:")
               and not l.startswith("prendle-cli: warning")]
    if not message:
        return "crash", f"exit {code} without a message", report[-2000:]
    return "error", "", message[-1][:300]


def hang_stack(pid):
    """What a run that does not end is doing: its threads' stacks, from gdb when present."""
    if not shutil.which("gdb"):
        return "", ""
    try:
        out = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "set pagination off",
                              "-ex", "thread apply all bt 40"], capture_output=True, text=True,
                             timeout=60).stdout
    except (subprocess.TimeoutExpired, OSError):
        return "", ""
    best = ""
    for thread in re.split(r"\nThread ", out):
        frames = re.findall(r"#\d+\s+(?:0x[0-9a-f]+ in )?(\S+) \(.*?\) at (\S+):(\d+)", thread)
        idle = re.search(r"#0 .*(futex|pthread_cond|__GI___poll|nanosleep|epoll_wait|clock_nanosleep)",
                         thread)
        for func, path, line in frames:
            if "/src/" in path:
                where = f"src/{path.split('/src/', 1)[1]}:{line} in {short_function(func)}"
                if not idle:
                    return where, out
                best = best or where
                break
    return best, out


def run_command(argv, cwd, timeout, report_path):
    started = time.monotonic()
    with open(report_path, "wb") as err:
        proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=err, env=sanitizer_env(), preexec_fn=_limit_child)
        try:
            code = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            where, stacks = hang_stack(proc.pid)
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
            return Outcome("hang", -9, time.monotonic() - started, where, stacks[-6000:])
    seconds = time.monotonic() - started
    status, sig, head = classify(code, read_report(report_path), ROOT)
    return Outcome(status, code, seconds, sig, head)


def volume_rows(cli, image, cwd, timeout):
    """The rows `volumes` finds on the undamaged disk: each gets a list run."""
    try:
        out = subprocess.run([cli, "volumes", "--json", image], cwd=cwd, capture_output=True,
                             text=True, timeout=timeout, env=sanitizer_env())
        return [row["index"] for row in json.loads(out.stdout)]
    except (subprocess.TimeoutExpired, ValueError, KeyError):
        return [0]


def commands(target, image, rows, out_dir, quick):
    """The runs for one copy: (name, argv after the program)."""
    if target.kind == "container":
        runs = [("info", ["info", image]), ("cat", ["cat", image])]
        if not quick:
            runs += [("volumes", ["volumes", image]),
                     ("volumes-advanced", ["volumes", "--advanced", image])]
        return runs
    # A bare volume's info reads only the container's header: the quick run leaves it out.
    runs = [] if quick else [("info", ["info", image]),
                             ("volumes-advanced", ["volumes", "--advanced", image])]
    if target.kind in ("disk", "apfs"):
        if not quick:
            runs.append(("volumes", ["volumes", image]))
        for row in rows:
            runs.append((f"list-v{row}", ["list", image, "--volume", str(row)]))
            # APFS volumes also read every block for older file-system nodes.
            if target.group == "apfs" and not quick:
                runs.append((f"list-deep-v{row}", ["list", image, "--volume", str(row),
                                                   "--mode", "deep"]))
        # The LVM disks list their logical volumes last: recover reads one of them.
        pick = (rows[-1] if target.group == "lvm" else rows[0]) if rows else 0
        runs.append(("recover", ["recover", image, "--volume", str(pick), "--out", out_dir]))
        # A carve of the volume's free space reads the file system's allocation record.
        if not quick:
            runs.append(("carve", ["carve", image, "--volume", str(pick), "--out",
                                   os.path.join(out_dir, "carve")]))
        return runs
    runs.append(("list-standard", ["list", image]))
    if not quick:
        for mode in target.modes:
            runs.append((f"list-{mode}-fs", ["list", image, "--fs", target.fs_name,
                                              "--mode", mode]))
    runs.append(("recover", ["recover", image, "--fs", target.fs_name, "--out", out_dir]))
    if not quick:
        # Analysts' outputs: every file read for its hashes, layouts for the byte runs, link
        # targets for the bodyfile, and a manifest of the save.
        runs.append(("list-dfxml-hash", ["list", image, "--fs", target.fs_name, "--format",
                                         "dfxml", "--hash", "md5,sha1,sha256"]))
        runs.append(("list-bodyfile", ["list", image, "--fs", target.fs_name, "--format",
                                       "bodyfile"]))
        runs.append(("recover-manifest", ["recover", image, "--fs", target.fs_name, "--out",
                                          os.path.join(out_dir, "manifest"), "--manifest",
                                          os.path.join(out_dir, "manifest.jsonl"), "--hash",
                                          "sha256"]))
    return runs


# ---------------------------------------------------------------------------------------
# Driver.

def extract(xz_path, dest):
    """Decompresses a fixture, leaving its zero runs as holes."""
    with lzma.open(xz_path) as src, open(dest, "wb") as out:
        zero = bytes(1 << 16)
        while True:
            chunk = src.read(1 << 16)
            if not chunk:
                break
            if chunk == zero[:len(chunk)]:
                out.seek(len(chunk), os.SEEK_CUR)
            else:
                out.write(chunk)
        out.truncate()


def save_case(case_dir, image_path, target, copy, seed, edits):
    if (case_dir / "image.xz").exists():
        return
    case_dir.mkdir(parents=True, exist_ok=True)
    with open(image_path, "rb") as src, lzma.open(case_dir / "image.xz", "wb", preset=1) as out:
        shutil.copyfileobj(src, out, 1 << 20)
    (case_dir / "damage.json").write_text(json.dumps(
        {"fixture": target.name, "copy": copy, "seed": seed, "edits": edits}, indent=1))


def prepare_companions(target, folder, pristine):
    for comp in target.companions:
        name = Path(comp).name[:-3]
        source = pristine / name
        if not source.exists():
            extract(FIXTURES / comp, source)
        link = folder / name
        if not link.exists():
            link.symlink_to(source)


@dataclass
class Tally:
    copies: int = 0
    runs: int = 0
    counts: dict = field(default_factory=lambda: {"ok": 0, "error": 0, "crash": 0, "hang": 0})
    seconds: float = 0.0


def run_target(target, copies, args, work, tallies, findings, log):
    """Damages `copies` copies of one fixture in turn; the copy is restored after each."""
    folder = work / "copy"
    pristine = work / "pristine"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    pristine.mkdir(parents=True, exist_ok=True)
    image_name = file_name(target)
    image_path = folder / image_name
    extract(FIXTURES / target.xz, image_path)
    prepare_companions(target, folder, pristine)
    with open(image_path, "rb") as f:
        img = Image(f.read())
    regions, weights = locate(target, img)
    size = img.size
    del img
    rows = [0]
    if target.kind in ("disk", "apfs"):
        rows = volume_rows(args.cli, image_name, folder, args.timeout)
    tally = tallies.setdefault(target.group, Tally())
    log(f"  {target.name}: {len(copies)} copies, {size} bytes, structures: " +
        ", ".join(f"{c} {len(s)}" for c, s in sorted(regions.classes.items())))
    out_dir = folder / "out"
    report_path = work / "report.txt"
    for copy in copies:
        rng = random.Random(f"{args.seed}/{target.name}/{copy}")
        edits = make_damage(rng, regions, weights, size, target.endian)
        stamp = os.stat(image_path)
        with open(image_path, "r+b") as f:
            undo = apply_damage(f, edits, size)
            if target.kind == "btrfs":
                undo += reseal_btrfs(f, edits, regions, rng)
            if target.kind == "apfs" or target.group == "apfs":
                undo += reseal_apfs(f, edits, regions, rng)
            stamp = os.stat(image_path)
            tally.copies += 1
            for name, argv in commands(target, image_name, rows, "out", args.quick):
                if name.startswith("recover"):
                    shutil.rmtree(out_dir, ignore_errors=True)
                    out_dir.mkdir()
                    (out_dir / "manifest").mkdir()
                outcome = run_command([args.cli] + argv, folder, args.timeout, report_path)
                shutil.rmtree(out_dir, ignore_errors=True)
                after = os.stat(image_path)
                if (after.st_mtime_ns, after.st_size) != (stamp.st_mtime_ns, stamp.st_size):
                    outcome = Outcome("crash", outcome.code, outcome.seconds,
                                      "the image was written", "")
                if outcome.status in ("ok", "error") and outcome.seconds > args.timeout / 3:
                    log(f"    slow: copy {copy} {name}: {outcome.seconds:.0f} s ({outcome.status})")
                tally.runs += 1
                tally.counts[outcome.status] += 1
                tally.seconds += outcome.seconds
                if outcome.status in ("crash", "hang"):
                    case_dir = work / "cases" / f"{target.name}-s{args.seed}-c{copy}"
                    save_case(case_dir, image_path, target, copy, args.seed, edits)
                    case = {"fixture": target.name, "group": target.group, "copy": copy,
                            "seed": args.seed, "run": name, "argv": argv,
                            "companions": list(target.companions), "image": image_name,
                            "status": outcome.status, "signature": outcome.signature,
                            "timeout": args.timeout, "head": outcome.head}
                    case_file = case_dir / f"{name}.json"
                    case_file.write_text(json.dumps(case, indent=1))
                    key = (outcome.status, outcome.signature or name)
                    if outcome.status == "hang" and not outcome.signature:
                        key = ("hang", f"{target.group} {name}")
                    entry = findings.setdefault(key, {"count": 0, "case": str(case_file),
                                                      "head": outcome.head, "fixtures": set()})
                    entry["count"] += 1
                    entry["fixtures"].add(target.name)
                    log(f"    {outcome.status}: copy {copy} {name}: {outcome.signature or '(no stack)'}")
            undo_damage(f, undo)
        if tally.copies % 50 == 0:
            c = tally.counts
            log(f"    {target.group}: {tally.copies} copies so far: ok {c['ok']}, error "
                f"{c['error']}, crash {c['crash']}, hang {c['hang']}")
        if os.stat(image_path).st_size != size:
            raise SystemExit(f"{image_path}: the copy changed size; stopping")
    shutil.rmtree(folder, ignore_errors=True)


def print_summary(tallies, findings, out, elapsed, args):
    lines = [f"damage harness: seed {args.seed}, timeout {args.timeout:g} s, "
             f"{elapsed / 60:.1f} min",
             f"{'file system':<12} {'copies':>6} {'runs':>6} {'ok':>6} {'error':>6} "
             f"{'crash':>6} {'hang':>6}"]
    for group, t in tallies.items():
        c = t.counts
        lines.append(f"{group:<12} {t.copies:>6} {t.runs:>6} {c['ok']:>6} {c['error']:>6} "
                     f"{c['crash']:>6} {c['hang']:>6}")
    if findings:
        lines.append("")
        lines.append("distinct faults (status, signature, count, fixtures, replay):")
        for (status, sig), entry in sorted(findings.items(), key=lambda kv: -kv[1]["count"]):
            lines.append(f"- {status}: {sig} x{entry['count']} "
                         f"[{', '.join(sorted(entry['fixtures']))}]")
            lines.append(f"    scripts/damage.sh --replay {entry['case']}")
    text = "\n".join(lines)
    print(text, file=out)
    return text


def replay(path, args):
    case = json.loads(Path(path).read_text())
    case_dir = Path(path).resolve().parent
    with tempfile.TemporaryDirectory(prefix="damage-replay-") as tmp:
        folder = Path(tmp)
        with lzma.open(case_dir / "image.xz") as src, open(folder / case["image"], "wb") as out:
            shutil.copyfileobj(src, out, 1 << 20)
        for comp in case.get("companions", []):
            extract(FIXTURES / comp, folder / Path(comp).name[:-3])
        (folder / "out").mkdir()
        (folder / "out" / "manifest").mkdir()
        argv = [args.cli] + case["argv"]
        print("in " + str(folder) + ": " + " ".join(argv), flush=True)
        timeout = args.timeout if args.timeout_given else case.get("timeout", args.timeout)
        outcome = run_command(argv, folder, timeout, folder / "report.txt")
        report = read_report(folder / "report.txt")
        print(report[-20000:] if outcome.status != "hang" else outcome.head)
        print(f"{outcome.status}: exit {outcome.code} after {outcome.seconds:.1f} s"
              + (f": {outcome.signature}" if outcome.signature else ""))
        return 1 if outcome.status in ("crash", "hang") else 0


def main():
    p = argparse.ArgumentParser(
        description="Damage the fixture volumes and run prendle-cli on every copy.")
    p.add_argument("--fs", default="all",
                   help="comma list of groups (" + ", ".join(GROUPS) + ") or fixture names; "
                        "default all")
    p.add_argument("--copies", type=int, default=40, help="copies per group (default 40)")
    p.add_argument("--timeout", type=float, default=None, help="seconds per run (default 60)")
    p.add_argument("--seed", type=int, default=1, help="seed of the damage (default 1)")
    p.add_argument("--cli", default=str(ROOT / "build/debug/bin/prendle-cli"),
                   help="prendle-cli to run (default build/debug/bin/prendle-cli)")
    p.add_argument("--work", default=str(ROOT / "build/damage"),
                   help="work folder (default build/damage)")
    p.add_argument("--quick", action="store_true",
                   help="the standard list and recover only (cat and info for containers): "
                        "no sector search, no advanced or deep modes")
    p.add_argument("--check", action="store_true",
                   help="exit 1 when any run crashed or hung (for the test command)")
    p.add_argument("--replay", metavar="FILE", help="run one saved case again")
    p.add_argument("--list", action="store_true", help="print the groups and fixtures")
    args = p.parse_args()
    args.timeout_given = args.timeout is not None
    if args.timeout is None:
        args.timeout = 60.0
    args.cli = str(Path(args.cli).resolve())
    if args.list:
        for t in TARGETS:
            print(f"{t.group:<11} {t.name:<20} {t.xz}")
        return 0
    if not os.access(args.cli, os.X_OK):
        print(f"damage: {args.cli} is not a program; build it first "
              "(cmake --build --preset debug --target prendle-cli)", file=sys.stderr)
        return 2
    if args.replay:
        return replay(args.replay, args)
    wanted = set(GROUPS) if args.fs == "all" else set(args.fs.split(","))
    unknown = wanted - set(GROUPS) - {t.name for t in TARGETS}
    if unknown:
        print(f"damage: unknown file system or fixture {', '.join(sorted(unknown))} "
              f"(see --list)", file=sys.stderr)
        return 2
    work = Path(args.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    log_file = open(work / "damage.log", "a")

    def log(text):
        print(text, flush=True)
        log_file.write(text + "\n")
        log_file.flush()

    started = time.monotonic()
    tallies, findings = {}, {}
    log(f"damage: seed {args.seed}, {args.copies} copies per group, timeout {args.timeout:g} s, "
        f"{args.cli}")
    for group in GROUPS:
        targets = [t for t in TARGETS if t.group == group and (group in wanted or t.name in wanted)]
        if not targets:
            continue
        log(f"== {group}")
        group_started = time.monotonic()
        for i, target in enumerate(targets):
            # Copy numbers are spread over the group's fixtures, so a copy is found again by
            # its fixture, seed and number alone.
            mine = list(range(i, args.copies, len(targets)))
            if mine:
                run_target(target, mine, args, work, tallies, findings, log)
        t = tallies.get(group)
        if t:
            c = t.counts
            log(f"  {group}: {t.copies} copies, {t.runs} runs: ok {c['ok']}, error {c['error']}, "
                f"crash {c['crash']}, hang {c['hang']} "
                f"({(time.monotonic() - group_started) / 60:.1f} min)")
    shutil.rmtree(work / "pristine", ignore_errors=True)
    text = print_summary(tallies, findings, sys.stdout, time.monotonic() - started, args)
    log_file.write(text + "\n")
    (work / "summary.txt").write_text(text + "\n")
    bad = sum(t.counts["crash"] + t.counts["hang"] for t in tallies.values())
    return 1 if args.check and bad else 0


if __name__ == "__main__":
    sys.exit(main())

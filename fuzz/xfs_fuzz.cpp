/*
 * Feeds fuzz input to the XFS structure decoders one by one, discarding every result so that only
 * crashes and sanitizer reports count. Two fixed superblocks, built once per process from hand-set
 * big-endian fields and decoded by the same decoder, give the geometry that folder blocks are
 * parsed against. The input itself is also tried as a superblock, group header, B-tree block,
 * extent, inode chunk, inode core of each size with its short-form folder, and folder block of
 * each size. Each decoder sees only as many leading bytes as it takes, and sizes beyond the input
 * are skipped.
 */
#include "xfs_fuzz.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "fs/xfs/xfs_structures.h"

namespace prendle::fuzz {

namespace {

using namespace xfs_format;

// Writes the low `bytes` bytes of value big-endian at `at`, so putBe(b, 4, 4096, 4) stores 00 00
// 10 00; at + bytes must lie within b.
void putBe(std::vector<uint8_t>& b, size_t at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        b[at + i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

// A sound superblock of 4 KiB blocks and 512-byte inodes in 4 groups of 20480 blocks: the
// geometry folder blocks are read against. Version 5 with file types, or version 4.
Superblock soundSuperblock(bool v5) {
    std::vector<uint8_t> b(512);
    putBe(b, 0, kSuperblockMagic, 4);
    putBe(b, 4, 4096, 4);
    // 81920 is the 4 groups × 20480 blocks of the stated geometry.
    putBe(b, 8, 81920, 8);
    putBe(b, 56, 128, 8);
    putBe(b, 84, 20480, 4);
    putBe(b, 88, 4, 4);
    putBe(b, 100, v5 ? 0xB4A5 : 0xB4A4, 2);
    putBe(b, 102, 512, 2);
    putBe(b, 104, 512, 2);
    putBe(b, 106, 8, 2);
    b[120] = 12;
    b[121] = 9;
    b[122] = 9;
    b[123] = 3;
    b[124] = 15;
    if (v5) putBe(b, 216, 0x1 | 0x2, 4);
    // The superblock is decoded through the same decoder the fuzz input goes through, so its
    // derived fields come from the parser itself.
    return decodeSuperblock(b).value();
}

void structures(const uint8_t* data, size_t size) {
    // As a static, this is built on the first input only and shared by all later ones.
    static const std::array<Superblock, 2> kSuperblocks = {soundSuperblock(true),
                                                           soundSuperblock(false)};
    const std::span<const uint8_t> bytes(data, size);
    (void)checksumHolds(bytes, kSuperblockCrcAt);
    if (auto sb = decodeSuperblock(bytes)) {
        const Superblock& s = sb.value();
        uint32_t group = 0, groupInode = 0;
        // Three inode numbers are tried: the root, the input size (a value that varies per input)
        // and all ones; the offset is computed only where the split succeeds.
        for (uint64_t inode : {s.rootInode, uint64_t{size}, ~uint64_t{0}})
            if (s.splitInode(inode, group, groupInode)) (void)s.inodeOffset(group, groupInode);
        uint64_t offset = 0;
        (void)s.blockOffset(size, offset);
        (void)s.blockRunFits(size, size);
        (void)s.inodeNumbersFit32();
    }
    (void)decodeAgf(bytes);
    for (bool freeTree : {false, true}) (void)decodeAgi(bytes, freeTree);
    for (bool longForm : {false, true})
        for (bool v5 : {false, true})
            if (auto block = decodeBtreeBlock(bytes, longForm, v5, kInodeBtreeMagic,
                                              kInodeBtreeMagicV5))
                (void)btreePointerOffset(size, block.value().headerBytes, 8, 8);
    // The extent and inode-chunk decoders take exactly 16 bytes, so shorter inputs skip them.
    if (size >= 16) {
        (void)decodeExtent(bytes.first(16));
        for (bool sparse : {false, true}) (void)decodeInodeChunk(bytes.first(16), sparse);
    }
    for (size_t inodeSize = 256; inodeSize <= 2048; inodeSize *= 2) {
        // Inode sizes run 256, 512, 1024 and 2048; the first one longer than the input ends the
        // loop, since every later one is longer still.
        if (size < inodeSize) break;
        for (bool v5 : {false, true}) {
            auto inode = decodeInode(bytes.first(inodeSize), v5);
            if (!inode) continue;
            std::string problem;
            for (bool fileTypes : {false, true})
                parseShortformDirectory(inode.value().dataFork, fileTypes,
                                        [](const DirectoryRecord&) {}, &problem);
        }
    }
    // Every folder block size a volume may have, over the input's start, on both versions.
    for (size_t blockSize = 512; blockSize <= 65536; blockSize *= 2) {
        // Blocks are clipped to the input, and the loop stops once a block covers it whole: for
        // 3000 bytes, sizes 512, 1024 and 2048 are tried, then 4096 gives all 3000 bytes and is
        // the last.
        const std::span<const uint8_t> block = bytes.first(std::min(size, blockSize));
        for (const Superblock& sb : kSuperblocks) {
            std::string problem;
            parseDirectoryBlock(block, sb, 0, true, [](const DirectoryRecord&) {}, &problem);
        }
        if (size <= blockSize) break;
    }
}

}  // namespace

// Only the kind "xfs_structures" does anything; any other kind returns 0.
int fuzzXfs(const std::string& kind, const uint8_t* data, size_t size) {
    if (kind == "xfs_structures") structures(data, size);
    return 0;
}

}  // namespace prendle::fuzz

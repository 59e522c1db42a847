/*
 * Decodes XFS on-disk structures from big-endian byte spans into plain structs and checks them
 * against the format's limits. decodeSuperblock comes first: the Superblock it returns supplies
 * the geometry for splitting inode numbers, turning block numbers into byte offsets and walking
 * folder blocks. Group headers, B-tree block headers, inode chunks, extents and inodes each decode
 * on their own, and checksumHolds checks a version 5 structure's CRC. The folder parsers pass each
 * name to a RecordSink callback and keep only the first problem they meet in *problem.
 */
#include "fs/xfs/xfs_structures.h"

#include <algorithm>
#include <array>
#include <bit>

#include "common/byte_reader.h"
#include "fs/common/file_time.h"

namespace prendle::xfs_format {

namespace {

// Each of these helpers builds a fresh reader over the whole span, so callers can read at any
// offset without keeping a cursor.
uint32_t be32At(std::span<const uint8_t> bytes, size_t at) {
    ByteReader reader(bytes);
    reader.seek(at);
    return reader.be32();
}

uint16_t be16At(std::span<const uint8_t> bytes, size_t at) {
    ByteReader reader(bytes);
    reader.seek(at);
    return reader.be16();
}

uint64_t be64At(std::span<const uint8_t> bytes, size_t at) {
    ByteReader reader(bytes);
    reader.seek(at);
    return reader.be64();
}

// Whether value is 2 to the power log; a damaged log of 32 or more is never a match.
bool isPowerOfTwoWithLog(uint64_t value, uint64_t log) {
    return log < 32 && value == uint64_t{1} << log;
}

// has_single_bit rejects zero and every non-power. For example, 4096 with the range [512, 65536]
// passes, and 3000 fails.
bool powerOfTwoBetween(uint64_t value, uint64_t low, uint64_t high) {
    return value >= low && value <= high && std::has_single_bit(value);
}

// Gives the smallest n with 2^n >= value. For 5, bit_width(4) is 3, since 8 >= 5. For 8,
// bit_width(7) is also 3. Both 0 and 1 give 0.
uint32_t log2Ceiling(uint64_t value) {
    return value <= 1 ? 0 : static_cast<uint32_t>(std::bit_width(value - 1));
}

// Always writes eight lowercase digits after "0x", so 255 becomes "0x000000ff".
std::string hex32(uint32_t value) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out = "0x";
    for (int shift = 28; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
    return out;
}

}  // namespace

bool checksumHolds(std::span<const uint8_t> bytes, size_t crcAt) {
    // The check is written as a subtraction so that a huge crcAt cannot wrap crcAt + 4 around.
    if (crcAt > bytes.size() || bytes.size() - crcAt < 4) return false;
    // The stored CRC is assembled byte by byte as little-endian, unlike every other field here.
    const uint32_t stored = uint32_t{bytes[crcAt]} | uint32_t{bytes[crcAt + 1]} << 8 |
                            uint32_t{bytes[crcAt + 2]} << 16 | uint32_t{bytes[crcAt + 3]} << 24;
    // The sum runs over the bytes before the field, four zeros, then the rest; a CRC is
    // a running value, so the pieces are fed one after another.
    static constexpr uint8_t kZeros[4] = {};
    // The sum is seeded with all ones and inverted at the end, as CRC32C requires.
    uint32_t crc = crc32cUpdate(0xFFFFFFFF, bytes.first(crcAt));
    crc = crc32cUpdate(crc, kZeros);
    crc = crc32cUpdate(crc, bytes.subspan(crcAt + 4));
    return (crc ^ 0xFFFFFFFF) == stored;
}

// ---------------------------------------------------------------------------------------
// Superblock

bool Superblock::inodeNumbersFit32() const {
    // An inode number puts its group above agInodeBits, and the group needs log2Ceiling(agCount)
    // bits. For example, 24 bits inside a group plus 4 groups (2 bits) gives 26 bits, which fits.
    return agInodeBits() + log2Ceiling(agCount) <= 32;
}

// Example: agBlockLog 16 and inodesPerBlockLog 4 give 20 bits. Inode (3 << 20) | 37 splits into
// group 3 and groupInode 37, which lies in block 37 >> 4 = 2 of that group.
bool Superblock::splitInode(uint64_t inode, uint32_t& group, uint32_t& groupInode) const {
    const uint32_t bits = agInodeBits();
    // The bound keeps the shifts below defined, even for a Superblock that decodeSuperblock did
    // not check.
    if (bits >= 64) return false;
    const uint64_t groupNumber = inode >> bits;
    if (groupNumber >= agCount) return false;
    const uint64_t inGroup = inode & ((uint64_t{1} << bits) - 1);
    const uint64_t block = inGroup >> inodesPerBlockLog;
    if (block >= agBlocks) return false;
    // The last group may be shorter than the others.
    if (groupNumber * agBlocks + block >= dataBlocks) return false;
    group = static_cast<uint32_t>(groupNumber);
    groupInode = static_cast<uint32_t>(inGroup);
    return true;
}

// A file-system block number reserves 2^agBlockLog slots per group, but a group holds only
// agBlocks blocks, so the linear block is rebuilt from both parts. With agBlocks 1000 and
// agBlockLog 10, fsBlock (2 << 10) | 5 becomes linear block 2005.
bool Superblock::blockOffset(uint64_t fsBlock, uint64_t& offset) const {
    const uint64_t group = fsBlock >> agBlockLog;
    const uint64_t block = fsBlock & ((uint64_t{1} << agBlockLog) - 1);
    if (group >= agCount || block >= agBlocks) return false;
    const uint64_t linear = group * agBlocks + block;
    if (linear >= dataBlocks) return false;
    offset = linear << blockLog;
    return true;
}

bool Superblock::blockRunFits(uint64_t fsBlock, uint64_t count) const {
    const uint64_t group = fsBlock >> agBlockLog;
    const uint64_t block = fsBlock & ((uint64_t{1} << agBlockLog) - 1);
    // The run is compared against the room left, agBlocks - block, so a huge count cannot
    // overflow. With agBlocks 1000, a run of 10 from block 990 fits and a run of 11 does not.
    if (group >= agCount || block >= agBlocks || count > agBlocks - block) return false;
    return group * agBlocks + block + count <= dataBlocks;
}

Result<Superblock> decodeSuperblock(std::span<const uint8_t> bytes) {
    ByteReader reader(bytes);
    if (reader.be32() != kSuperblockMagic || !reader.ok())
        return corruptError("no XFS superblock (magic XFSB missing)");
    Superblock sb;
    sb.blockSize = reader.be32();
    sb.dataBlocks = reader.be64();
    sb.realtimeBlocks = reader.be64();
    reader.seek(56);
    sb.rootInode = reader.be64();
    sb.realtimeBitmapInode = reader.be64();
    sb.realtimeSummaryInode = reader.be64();
    reader.seek(84);
    sb.agBlocks = reader.be32();
    sb.agCount = reader.be32();
    reader.seek(100);
    sb.versionNumber = reader.be16();
    sb.sectorSize = reader.be16();
    sb.inodeSize = reader.be16();
    sb.inodesPerBlock = reader.be16();
    reader.seek(120);
    sb.blockLog = reader.u8();
    const uint8_t sectorLog = reader.u8();
    sb.inodeLog = reader.u8();
    sb.inodesPerBlockLog = reader.u8();
    sb.agBlockLog = reader.u8();
    reader.seek(160);
    sb.userQuotaInode = reader.be64();
    sb.groupQuotaInode = reader.be64();
    reader.seek(192);
    sb.dirBlockLog = reader.u8();
    reader.seek(200);
    sb.features2 = reader.be32();
    if (!reader.ok()) return corruptError("XFS superblock: " + reader.error());
    // The version 5 fields are read only after the common part, because version() comes from
    // versionNumber. metadataDir() in turn depends on featuresIncompat, which is read just before
    // it.
    if (sb.v5()) {
        reader.seek(212);
        sb.featuresRoCompat = reader.be32();
        sb.featuresIncompat = reader.be32();
        reader.seek(232);
        sb.projectQuotaInode = reader.be64();
        if (sb.metadataDir()) {
            reader.seek(264);
            sb.metadataDirInode = reader.be64();
        }
        if (!reader.ok()) return corruptError("XFS superblock: " + reader.error());
    }

    auto bad = [](const std::string& what) { return corruptError("XFS superblock: " + what); };
    // An unknown version is reported as unsupported rather than corrupt.
    if (sb.version() != 4 && sb.version() != 5)
        return unsupportedError("XFS superblock of version " + std::to_string(sb.version()) +
                                " (versions 4 and 5 are read)");
    if (!powerOfTwoBetween(sb.blockSize, 512, 65536) || !isPowerOfTwoWithLog(sb.blockSize, sb.blockLog))
        return bad("block size " + std::to_string(sb.blockSize) + " (log " +
                   std::to_string(sb.blockLog) + ")");
    if (!powerOfTwoBetween(sb.sectorSize, 512, 32768) || !isPowerOfTwoWithLog(sb.sectorSize, sectorLog) ||
        sb.sectorSize > sb.blockSize)
        return bad("sector size " + std::to_string(sb.sectorSize));
    // Example: 4096-byte blocks with 512-byte inodes must state 8 inodes per block, with log 3.
    if (!powerOfTwoBetween(sb.inodeSize, 256, 2048) || !isPowerOfTwoWithLog(sb.inodeSize, sb.inodeLog) ||
        sb.inodeSize > sb.blockSize || sb.inodesPerBlock != sb.blockSize / sb.inodeSize ||
        !isPowerOfTwoWithLog(sb.inodesPerBlock, sb.inodesPerBlockLog))
        return bad("inode size " + std::to_string(sb.inodeSize) + " with " +
                   std::to_string(sb.inodesPerBlock) + " per block");
    // mkfs.xfs and the kernel refuse groups under 16 MiB; a count of tiny groups is damage
    // that would send the scan through billions of them.
    if (sb.agBlocks == 0 || sb.agBlockLog > 31 || sb.agBlockLog != log2Ceiling(sb.agBlocks) ||
        sb.agInodeBits() > 32 || (uint64_t{sb.agBlocks} << sb.blockLog) < (uint64_t{1} << 24))
        return bad("group of " + std::to_string(sb.agBlocks) + " blocks (log " +
                   std::to_string(sb.agBlockLog) + ")");
    // dataBlocks must end inside the last group. With 4 groups of 1000 blocks, only 3001 to 4000
    // blocks pass. agCount is tested for zero first so that agCount - 1 cannot wrap.
    if (sb.agCount == 0 || sb.dataBlocks == 0 ||
        sb.dataBlocks > uint64_t{sb.agCount} * sb.agBlocks ||
        sb.dataBlocks <= uint64_t{sb.agCount - 1} * sb.agBlocks)
        return bad(std::to_string(sb.agCount) + " groups of " + std::to_string(sb.agBlocks) +
                   " blocks for " + std::to_string(sb.dataBlocks) + " blocks");
    // A folder block may be at most 2^16 bytes.
    if (sb.blockLog + sb.dirBlockLog > 16)
        return bad("folder blocks of 2^" + std::to_string(sb.blockLog + sb.dirBlockLog) +
                   " bytes");
    // This keeps volumeBytes() inside 63 bits. blockLog is already known to be at most 16, so the
    // shift is defined.
    if (sb.dataBlocks > (uint64_t{1} << (63 - sb.blockLog)))
        return bad(std::to_string(sb.dataBlocks) + " blocks");
    if (!sb.validInode(sb.rootInode))
        return bad("root inode " + std::to_string(sb.rootInode) + " lies outside the volume");
    return sb;
}

// ---------------------------------------------------------------------------------------
// Group headers and B-tree blocks

Result<Agf> decodeAgf(std::span<const uint8_t> bytes) {
    ByteReader reader(bytes);
    // A short span fails the magic check through reader.ok(), not through a separate size check.
    if (reader.be32() != kAgfMagic || !reader.ok())
        return corruptError("no free-space header (magic XAGF missing)");
    Agf agf;
    reader.seek(8);
    agf.sequence = reader.be32();
    agf.length = reader.be32();
    agf.freeRoot = reader.be32();
    reader.seek(28);
    agf.freeLevels = reader.be32();
    reader.seek(52);
    agf.freeBlocks = reader.be32();
    if (!reader.ok()) return corruptError("free-space header: " + reader.error());
    return agf;
}

// The free-inode root and levels are read only when the caller says the volume has that tree;
// otherwise they stay 0.
Result<Agi> decodeAgi(std::span<const uint8_t> bytes, bool freeInodeBtree) {
    ByteReader reader(bytes);
    if (reader.be32() != kAgiMagic || !reader.ok())
        return corruptError("no inode header (magic XAGI missing)");
    Agi agi;
    reader.seek(8);
    agi.sequence = reader.be32();
    agi.length = reader.be32();
    agi.count = reader.be32();
    agi.root = reader.be32();
    agi.levels = reader.be32();
    if (freeInodeBtree) {
        reader.seek(328);
        agi.freeRoot = reader.be32();
        agi.freeLevels = reader.be32();
    }
    if (!reader.ok()) return corruptError("inode header: " + reader.error());
    return agi;
}

// The header size depends on both the form and the version, and the expected magic depends on the
// version alone. A level of kMaxBtreeLevels or more is rejected, which bounds any descent.
Result<BtreeBlock> decodeBtreeBlock(std::span<const uint8_t> block, bool longForm, bool v5,
                                    uint32_t magicV4, uint32_t magicV5) {
    ByteReader reader(block);
    BtreeBlock out;
    out.magic = reader.be32();
    out.level = reader.be16();
    out.recordCount = reader.be16();
    out.headerBytes = longForm ? (v5 ? kLongBtreeHeaderV5 : kLongBtreeHeader)
                               : (v5 ? kShortBtreeHeaderV5 : kShortBtreeHeader);
    if (!reader.ok() || block.size() < out.headerBytes)
        return corruptError("B-tree block of " + std::to_string(block.size()) + " bytes");
    const uint32_t want = v5 ? magicV5 : magicV4;
    if (out.magic != want)
        return corruptError("B-tree block with magic " + hex32(out.magic) + ", not " + hex32(want));
    if (out.level >= kMaxBtreeLevels)
        return corruptError("B-tree block of level " + std::to_string(out.level));
    return out;
}

// Example: a 4096-byte block with a 56-byte header, 8-byte keys and 4-byte pointers has room for
// 4040 / 12 = 336 pairs, so the pointers start at 56 + 336 * 8 = 2744. A header that fills the
// block yields blockBytes, which leaves no pointers.
size_t btreePointerOffset(size_t blockBytes, size_t headerBytes, size_t keyBytes,
                          size_t pointerBytes) {
    if (blockBytes <= headerBytes) return blockBytes;
    return headerBytes + (blockBytes - headerBytes) / (keyBytes + pointerBytes) * keyBytes;
}

// In a non-sparse record, count keeps its default of 64, and the 32-bit free count is clamped to
// 64 so that it fits the byte.
InodeChunk decodeInodeChunk(std::span<const uint8_t> record, bool sparse) {
    ByteReader reader(record);
    InodeChunk chunk;
    chunk.startInode = reader.be32();
    if (sparse) {
        chunk.holeMask = reader.be16();
        chunk.count = reader.u8();
        chunk.freeCount = reader.u8();
    } else {
        const uint32_t freeCount = reader.be32();
        chunk.freeCount = static_cast<uint8_t>(std::min<uint32_t>(freeCount, 64));
    }
    chunk.freeMask = reader.be64();
    return chunk;
}

// The 128-bit record is cut as follows: bit 63 of high is the flag, bits 9 to 62 are the file
// block, and the low 9 bits of high sit above the top 43 bits of low to give a 52-bit start. The
// low 21 bits are the length, at most 2097151 blocks.
Extent decodeExtent(std::span<const uint8_t> record) {
    ByteReader reader(record);
    const uint64_t high = reader.be64();
    const uint64_t low = reader.be64();
    Extent extent;
    extent.unwritten = (high >> 63) != 0;
    extent.fileBlock = (high & 0x7FFFFFFFFFFFFFFFull) >> 9;
    extent.startBlock = ((high & 0x1FF) << 43) | (low >> 21);
    extent.blockCount = static_cast<uint32_t>(low & 0x1FFFFF);
    return extent;
}

// ---------------------------------------------------------------------------------------
// Inodes

uint64_t timestampToFileTime(uint64_t raw, bool bigTime) {
    constexpr uint64_t kNanoseconds = 1000000000;
    int64_t seconds = 0;
    uint64_t nanoseconds = 0;
    if (bigTime) {
        // Nanoseconds since the smallest 32-bit time, 1901-12-13.
        seconds = static_cast<int64_t>(raw / kNanoseconds) - (int64_t{1} << 31);
        nanoseconds = raw % kNanoseconds;
    } else {
        seconds = static_cast<int32_t>(static_cast<uint32_t>(raw >> 32));
        nanoseconds = std::min<uint64_t>(raw & 0xFFFFFFFF, kNanoseconds - 1);
    }
    return unixTimeToFileTime(seconds, nanoseconds);
}

Result<Inode> decodeInode(std::span<const uint8_t> bytes, bool v5) {
    ByteReader reader(bytes);
    if (reader.be16() != kInodeMagic || !reader.ok())
        return corruptError("no inode (magic IN missing)");
    Inode inode;
    inode.mode = reader.be16();
    inode.version = reader.u8();
    inode.format = static_cast<ForkFormat>(reader.u8());
    const uint16_t oldLinks = reader.be16();
    // A version 5 volume must hold version 3 inodes, and a version 4 volume must hold version 1 or
    // 2.
    if (inode.version < 1 || inode.version > 3 || (v5 != (inode.version == 3)))
        return corruptError("inode of version " + std::to_string(inode.version) +
                            (v5 ? " on a version 5 volume" : " on a version 4 volume"));
    const size_t core = inode.version == 3 ? kInodeCoreV3 : kInodeCoreV2;
    // At least one byte must follow the core for the forks.
    if (bytes.size() <= core) return corruptError("inode of " + std::to_string(bytes.size()) + " bytes");
    reader.seek(16);
    // Version 1 keeps a 16-bit link count at byte 6; later versions keep a 32-bit one at byte 16.
    inode.linkCount = inode.version == 1 ? oldLinks : reader.be32();
    reader.seek(32);
    const uint64_t accessed = reader.be64();
    const uint64_t modified = reader.be64();
    const uint64_t changed = reader.be64();
    inode.size = reader.be64();
    inode.blockCount = reader.be64();
    reader.seek(76);
    inode.extentCount = reader.be32();
    reader.seek(82);
    inode.forkOffset = reader.u8();
    reader.seek(90);
    inode.flags = reader.be16();
    uint64_t created = 0;
    if (inode.version == 3) {
        reader.seek(120);
        inode.flags2 = reader.be64();
        reader.seek(144);
        created = reader.be64();
        inode.number = reader.be64();
        // With large extent counts, a 64-bit count at byte 24 replaces the 32-bit one read from
        // byte 76.
        if ((inode.flags2 & kInodeFlag2LargeExtentCounts) != 0) {
            reader.seek(24);
            inode.extentCount = reader.be64();
        }
    }
    if (!reader.ok()) return corruptError("inode: " + reader.error());
    // flags2 stays 0 on version 1 and 2 inodes, so they always use the legacy time form.
    const bool bigTime = (inode.flags2 & kInodeFlag2BigTime) != 0;
    inode.accessed = timestampToFileTime(accessed, bigTime);
    inode.modified = timestampToFileTime(modified, bigTime);
    inode.changed = timestampToFileTime(changed, bigTime);
    if (inode.version == 3) inode.created = timestampToFileTime(created, bigTime);
    const size_t literal = bytes.size() - core;
    size_t dataBytes = literal;
    // forkOffset counts 8-byte units from the end of the core. For example, 15 puts the attribute
    // fork 120 bytes in. An offset that reaches the end of the inode is refused.
    if (inode.forkOffset != 0) {
        dataBytes = size_t{inode.forkOffset} * 8;
        if (dataBytes >= literal)
            return corruptError("inode's attribute fork at byte " + std::to_string(core + dataBytes) +
                                " lies past its " + std::to_string(bytes.size()) + " bytes");
    }
    // dataFork is a view into bytes, not a copy.
    inode.dataFork = bytes.subspan(core, dataBytes);
    return inode;
}

// ---------------------------------------------------------------------------------------
// Folders

namespace {

// An empty name, or one with a NUL or a slash, is refused.
bool nameAllowed(std::span<const uint8_t> name) {
    if (name.empty()) return false;
    for (uint8_t c : name)
        if (c == 0 || c == '/') return false;
    return true;
}

// The view points into the block, so it is valid only while the block is.
std::string_view asText(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Example: a 5-byte name with file types needs 17 bytes, rounded up to 24. Without file types it
// needs 16, which stays 16.
size_t recordBytes(size_t nameLength, bool fileTypes) {
    // Inode number, name length, name, file type, tag; rounded up to 8 bytes.
    return (8 + 1 + nameLength + (fileTypes ? 1 : 0) + 2 + 7) & ~size_t{7};
}

// Removed records inside one free region [start, end) of a block. The kernel writes the
// region's own header (0xFFFF and its length) over the first four bytes of a record it
// frees alone, so a record there keeps only the low half of its inode number; its tag,
// the record's own offset in the last two bytes, is then the check that it is one.
void scanFreeRegion(std::span<const uint8_t> block, size_t start, size_t end,
                    const Superblock& sb, const RecordSink& onRecord) {
    const bool fileTypes = sb.fileTypes();
    // Records start on 8-byte boundaries and need at least 16 bytes, so the scan tries each
    // boundary that leaves room for one.
    for (size_t at = start; at + 16 <= end;) {
        const size_t nameLength = block[at + 8];
        const size_t bytes = recordBytes(nameLength, fileTypes);
        if (nameLength == 0 || bytes > end - at) {
            at += 8;
            continue;
        }
        const auto name = block.subspan(at + 9, nameLength);
        const uint8_t fileType = fileTypes ? block[at + 9 + nameLength] : 0;
        const bool tagHolds = be16At(block, at + bytes - 2) == at;
        const bool typeHolds = !fileTypes || (fileType >= 1 && fileType <= 7);
        const std::string_view text = asText(name);
        if (!nameAllowed(name) || !typeHolds || text == "." || text == "..") {
            at += 8;
            continue;
        }
        uint64_t inode = be64At(block, at);
        bool accepted = false;
        // When the first two bytes are 0xFFFF, only the low 32-bit half of the inode number
        // survives. That half is trusted only when every inode number fits 32 bits; otherwise 0 is
        // reported. Either way the tag must match.
        if (be16At(block, at) == 0xFFFF) {
            inode = sb.inodeNumbersFit32() ? be32At(block, at + 4) : 0;
            accepted = tagHolds && (inode == 0 || sb.validInode(inode));
        } else {
            // An intact record is accepted on its full inode number alone; its tag is not checked.
            accepted = sb.validInode(inode);
        }
        if (!accepted) {
            at += 8;
            continue;
        }
        onRecord({inode, fileType, true, text});
        // An accepted record skips its whole length; a rejected candidate moves on by 8 bytes
        // only.
        at += bytes;
    }
}

}  // namespace

void parseShortformDirectory(std::span<const uint8_t> fork, bool fileTypes,
                             const RecordSink& onRecord, std::string* problem) {
    ByteReader reader(fork);
    // The second byte, when non-zero, marks 8-byte inode numbers. The loop runs over the first
    // byte only.
    const uint8_t count = reader.u8();
    const uint8_t wideCount = reader.u8();
    const bool wide = wideCount != 0;
    reader.skip(wide ? 8 : 4);  // the parent folder
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t nameLength = reader.u8();
        reader.skip(2);  // the offset a larger form would give the record
        const auto name = reader.bytes(nameLength);
        const uint8_t fileType = fileTypes ? reader.u8() : 0;
        const uint64_t inode = wide ? reader.be64() : reader.be32();
        // A truncated fork ends the walk. Records already delivered stay delivered.
        if (!reader.ok()) {
            if (problem && problem->empty())
                *problem = "short-form folder ends inside record " + std::to_string(i) + " of " +
                           std::to_string(count);
            return;
        }
        // A record with a bad name is skipped but the walk goes on, since its length is known.
        if (!nameAllowed(name)) {
            if (problem && problem->empty())
                *problem = "short-form folder record " + std::to_string(i) + " has no usable name";
            continue;
        }
        onRecord({inode, fileType, false, asText(name)});
    }
}

void parseDirectoryBlock(std::span<const uint8_t> block, const Superblock& sb, uint64_t owner,
                         bool wantDeleted, const RecordSink& onRecord, std::string* problem) {
    // fail keeps only the first message. Each "return fail(...)" ends the walk at once.
    auto fail = [&](std::string text) {
        if (problem && problem->empty()) *problem = std::move(text);
    };
    const uint32_t magic = be32At(block, 0);
    const bool v5 = sb.v5();
    const size_t header = v5 ? kDirDataHeaderV5 : kDirDataHeader;
    // The block must hold the header plus one 8-byte unit and be a whole number of 8-byte units.
    if (block.size() < header + 8 || block.size() % 8 != 0)
        return fail("folder block of " + std::to_string(block.size()) + " bytes");
    size_t end = block.size();
    if (magic == (v5 ? kDirBlockMagicV5 : kDirBlockMagic)) {
        // A single-block folder: its hash index and an 8-byte tail close the block.
        const uint64_t leafCount = be32At(block, block.size() - 8);
        // Each index entry takes 8 bytes and must fit between the header and the tail. With a
        // 4096-byte block and 10 entries, records end at 4096 - 8 - 80 = 4008.
        if (leafCount > (block.size() - 8 - header) / 8)
            return fail("single-block folder claims " + std::to_string(leafCount) + " index entries");
        end = block.size() - 8 - static_cast<size_t>(leafCount) * 8;
    } else if (magic != (v5 ? kDirDataMagicV5 : kDirDataMagic)) {
        return fail("folder block with magic " + hex32(magic));
    }
    // The version 5 header: magic, CRC, block, LSN, UUID, then the owning inode at 40.
    if (v5 && owner != 0 && be64At(block, 40) != owner)
        return fail("folder block of inode " + std::to_string(be64At(block, 40)) + ", not " +
                    std::to_string(owner));
    const bool fileTypes = sb.fileTypes();
    for (size_t at = header; at < end;) {
        if (end - at < 8) return fail("folder block ends inside a record at byte " + std::to_string(at));
        // A free region starts with 0xFFFF, followed by its length in the next two bytes.
        if (be16At(block, at) == 0xFFFF) {
            const size_t length = be16At(block, at + 2);
            if (length < 8 || length % 8 != 0 || length > end - at)
                return fail("free region of " + std::to_string(length) + " bytes at byte " +
                            std::to_string(at));
            // Deleted records are looked for only inside this region, and the walk then skips the
            // region whole.
            if (wantDeleted) scanFreeRegion(block, at, at + length, sb, onRecord);
            at += length;
            continue;
        }
        if (end - at < 16) return fail("folder block ends inside a record at byte " + std::to_string(at));
        const uint64_t inode = be64At(block, at);
        const size_t nameLength = block[at + 8];
        const size_t bytes = recordBytes(nameLength, fileTypes);
        // A bad length leaves the next record's start unknown, so the walk stops here.
        if (nameLength == 0 || bytes > end - at)
            return fail("folder record at byte " + std::to_string(at) + " with a name of " +
                        std::to_string(nameLength) + " bytes");
        const auto name = block.subspan(at + 9, nameLength);
        const uint8_t fileType = fileTypes ? block[at + 9 + nameLength] : 0;
        // A bad name only records a problem; the walk continues with the next record.
        if (nameAllowed(name))
            onRecord({inode, fileType, false, asText(name)});
        else
            fail("folder record at byte " + std::to_string(at) + " has no usable name");
        at += bytes;
    }
}

}  // namespace prendle::xfs_format

/*
 * Decodes the little-endian ext2/3/4 on-disk structures from caller-supplied byte spans and checks
 * them: the superblock, where its copies lie and its checksum, group descriptors, inodes with
 * their timestamps, in-inode inline data, extent nodes and directory blocks. decodeSuperblock
 * validates the raw fields and derives blockSize and groupCount. copyOffset, groupHasSuperblock
 * and addressableBytes then read those, so they expect a Superblock it returned. The other
 * decoders keep no state, and inlineDataAttribute returns a view into the span it is given.
 * parseDirectoryBlock hands each record to a callback and, when asked, also scans each record's
 * unused tail for removed records.
 */
#include "fs/ext/ext_structures.h"

#include <array>
#include <cstring>
#include <iterator>

#include "common/byte_reader.h"
#include "common/checked.h"
#include "fs/common/file_time.h"

namespace prendle::ext_format {

namespace {

// Reads one 16-bit value at a fixed offset with a fresh reader, so fields can be picked out of
// order without moving a shared reader's position.
uint16_t le16At(std::span<const uint8_t> bytes, size_t offset) {
    ByteReader reader(bytes);
    reader.seek(offset);
    return reader.le16();
}

// True for 1, 2, 4 and so on; zero is excluded explicitly because 0 & (0 - 1) is also 0.
bool isPowerOfTwo(uint64_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// Divides out base while it divides evenly, and a power of base ends at 1. Example: 25 with base 5
// goes 25, 5, 1 and is true; 15 stops at 3 and is false; 0 never enters the loop and is false.
bool isPowerOf(uint64_t value, uint64_t base) {
    while (value > 1 && value % base == 0) value /= base;
    return value == 1;
}

// Rounds up to a multiple of 4: 13 becomes 16, and 16 stays 16.
constexpr size_t align4(size_t value) {
    return (value + 3) & ~size_t{3};
}

}  // namespace

Result<Superblock> decodeSuperblock(std::span<const uint8_t> bytes) {
    // Every later fixed-offset read ends inside 1024 bytes (the last field starts at 640, the
    // checksum at 1020), so this one size check covers them all.
    if (bytes.size() < kSuperblockBytes)
        return corruptError("superblock: " + std::to_string(bytes.size()) + " bytes, need 1024");
    ByteReader reader(bytes);
    Superblock out;
    out.inodeCount = reader.le32();
    const uint32_t blockCountLow = reader.le32();
    reader.seek(20);
    out.firstDataBlock = reader.le32();
    out.logBlockSize = reader.le32();
    reader.seek(32);
    out.blocksPerGroup = reader.le32();
    reader.seek(40);
    out.inodesPerGroup = reader.le32();
    reader.seek(56);
    out.magic = reader.le16();
    reader.seek(76);
    out.revisionLevel = reader.le32();
    reader.seek(84);
    const uint32_t firstInode = reader.le32();
    const uint16_t inodeSize = reader.le16();
    reader.seek(92);
    out.featureCompat = reader.le32();
    out.featureIncompat = reader.le32();
    out.featureRoCompat = reader.le32();
    out.blockGroupNumber = le16At(bytes, 90);
    const uint16_t descriptorSize = le16At(bytes, 254);
    out.firstMetaGroup = le32At(bytes, 260);
    out.reservedGdtBlocks = le16At(bytes, 206);
    const uint32_t blockCountHigh = le32At(bytes, 336);
    out.backupGroups[0] = le32At(bytes, 588);
    out.backupGroups[1] = le32At(bytes, 592);
    // Offsets of the six special-inode fields, in the order ownInodes lists them; the loop fills
    // exactly the array's six slots.
    constexpr size_t kOwnInodeOffsets[] = {224, 384, 576, 580, 620, 640};
    for (size_t i = 0; i < std::size(kOwnInodeOffsets); ++i)
        out.ownInodes[i] = le32At(bytes, kOwnInodeOffsets[i]);

    if (out.magic != kSuperblockMagic)
        return corruptError("superblock: magic " + std::to_string(out.magic) + ", expected 61267");
    // 64 KiB is the largest block the kernel and e2fsprogs make.
    if (out.logBlockSize > 6)
        return corruptError("superblock: block size 1024 << " + std::to_string(out.logBlockSize) +
                            " is above 64 KiB");
    // The limit of 6 keeps the shift in range: 0 gives 1024, 2 gives 4096 and 6 gives 65536.
    out.blockSize = 1024u << out.logBlockSize;
    // Revision 0 superblocks lack these two fields, so the struct's defaults of 11 and 128 stay.
    if (out.revisionLevel >= 1) {
        out.firstInode = firstInode;
        out.inodeSize = inodeSize;
    }
    // The upper bound is the block size, so a 1 KiB-block volume accepts only 128, 256, 512 or
    // 1024.
    if (out.inodeSize < 128 || !isPowerOfTwo(out.inodeSize) || out.inodeSize > out.blockSize)
        return corruptError("superblock: inode size " + std::to_string(out.inodeSize) +
                            " is not a power of two from 128 to the block size");
    const bool is64Bit = (out.featureIncompat & kIncompat64Bit) != 0;
    out.blockCount = blockCountLow;
    // Without the 64-bit feature the high count word and the stored descriptor size are ignored,
    // and descriptorBytes stays 32.
    if (is64Bit) {
        out.blockCount |= uint64_t{blockCountHigh} << 32;
        out.descriptorBytes = descriptorSize;
        // Accepted descriptor sizes are 32, 64, 128, 256, 512 and 1024.
        if (out.descriptorBytes < 32 || !isPowerOfTwo(out.descriptorBytes) ||
            out.descriptorBytes > 1024)
            return corruptError("superblock: group descriptor size " +
                                std::to_string(descriptorSize) + " on a 64-bit volume");
    }
    // Each group's block and inode bitmaps are one block, so neither count exceeds its bits.
    const uint64_t bitsPerBlock = uint64_t{out.blockSize} * 8;
    // With this flag set, the blocks per group are not capped by the bitmap's bits.
    const bool bigAlloc = (out.featureRoCompat & 0x0200) != 0;
    if (out.blocksPerGroup < 8 || (!bigAlloc && out.blocksPerGroup > bitsPerBlock))
        return corruptError("superblock: " + std::to_string(out.blocksPerGroup) +
                            " blocks per group, allowed 8 to " + std::to_string(bitsPerBlock));
    if (out.inodesPerGroup == 0 || out.inodesPerGroup > bitsPerBlock)
        return corruptError("superblock: " + std::to_string(out.inodesPerGroup) +
                            " inodes per group, allowed 1 to " + std::to_string(bitsPerBlock));
    // Requiring blocks past firstDataBlock keeps the subtraction below from wrapping and gives at
    // least one group.
    if (out.blockCount <= out.firstDataBlock)
        return corruptError("superblock: " + std::to_string(out.blockCount) +
                            " blocks, first data block " + std::to_string(out.firstDataBlock));
    // Example: 32768 blocks of 1 KiB with firstDataBlock 1 and 8192 blocks per group give
    // ceil(32767 / 8192) = 4 groups.
    const uint64_t groups =
        divideRoundingUp(out.blockCount - out.firstDataBlock, out.blocksPerGroup);
    if (groups > 0xFFFFFFFFu)
        return corruptError("superblock: " + std::to_string(groups) + " block groups");
    out.groupCount = static_cast<uint32_t>(groups);
    // Inodes live only in the groups' tables; a larger count names inodes that do not exist.
    const uint64_t tableInodes = groups * out.inodesPerGroup;
    // Example: 4 groups of 2048 inodes allow 8192, so a stated count of 10000 becomes 8192. The
    // cast is exact because it only runs when tableInodes is below a 32-bit count.
    if (out.inodeCount > tableInodes) out.inodeCount = static_cast<uint32_t>(tableInodes);
    if (out.inodeCount < kRootInode)
        return corruptError("superblock: " + std::to_string(out.inodeCount) +
                            " inodes, too few for a root folder");
    // A first non-reserved inode at or below the root, or past the last inode, is replaced by 11.
    if (out.firstInode <= kRootInode || out.firstInode > out.inodeCount) out.firstInode = 11;
    return out;
}

// Example: 1 KiB blocks, firstDataBlock 1 and 8192 blocks per group put group 1's copy at block
// 8193, byte 8389632. Group 0 is always byte 1024, whatever the block size.
uint64_t Superblock::copyOffset(uint64_t group) const {
    if (group == 0) return kSuperblockBytes;
    const auto start = checkedMul(group, blocksPerGroup);
    const auto block = start ? checkedAdd(*start, firstDataBlock) : std::nullopt;
    const auto offset = block ? checkedMul(*block, blockSize) : std::nullopt;
    // Overflow at any step gives all ones, an offset past any volume.
    return offset.value_or(~uint64_t{0});
}

// sparse_super2 is tested first: when set, only its two listed groups hold backups, whatever
// sparse_super says.
bool groupHasSuperblock(const Superblock& superblock, uint64_t group) {
    if (group == 0) return true;
    if ((superblock.featureCompat & kCompatSparseSuper2) != 0)
        return group == superblock.backupGroups[0] || group == superblock.backupGroups[1];
    if ((superblock.featureRoCompat & kRoCompatSparseSuper) == 0) return true;
    // Example: groups 1, 3, 5, 7, 9, 25, 27 and 49 hold copies, while 2, 4, 6 and 10 do not.
    return group == 1 || isPowerOf(group, 3) || isPowerOf(group, 5) || isPowerOf(group, 7);
}

bool superblockChecksumHolds(std::span<const uint8_t> bytes) {
    if (bytes.size() < kSuperblockBytes) return false;
    // The read-only feature word is read straight from offset 100, so this works without
    // decodeSuperblock; volumes without the metadata-checksum flag pass.
    if ((le32At(bytes, 100) & kRoCompatMetadataChecksum) == 0) return true;
    // CRC32C of the first 1020 bytes, seeded with all ones and not inverted at the end.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> out{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t value = i;
            // Each entry is its byte value run through eight shift-and-conditional-xor steps, so
            // the loop below can consume a whole byte per step.
            for (int bit = 0; bit < 8; ++bit) value = (value >> 1) ^ ((value & 1) ? 0x82F63B78 : 0);
            out[i] = value;
        }
        return out;
    }();
    uint32_t crc = 0xFFFFFFFF;
    // Covers bytes 0 to 1019, since the stored checksum in the last four bytes is not part of its
    // own input.
    for (size_t i = 0; i < kSuperblockBytes - 4; ++i)
        crc = (crc >> 8) ^ table[(crc ^ bytes[i]) & 0xFF];
    return crc == le32At(bytes, kSuperblockBytes - 4);
}

uint64_t addressableBytes(const Superblock& superblock, bool extents) {
    const uint64_t blockSize = superblock.blockSize;
    // Extent logical block numbers are 32-bit. Example: 4 KiB blocks give 2^44 bytes.
    if (extents) return (uint64_t{1} << 32) * blockSize;
    const uint64_t perBlock = blockSize / 4;
    // At most 2^48 blocks for 64 KiB blocks: the sum and product stay far below 2^64.
    const uint64_t blocks = 12 + perBlock + perBlock * perBlock + perBlock * perBlock * perBlock;
    return blocks * blockSize;
}

// High halves are added only when descriptors are 64 bytes or more and the span really holds 64. A
// 32-byte descriptor yields 32-bit block numbers and a 16-bit unused count.
GroupDescriptor decodeGroupDescriptor(std::span<const uint8_t> bytes, uint32_t descriptorBytes) {
    GroupDescriptor out;
    ByteReader reader(bytes);
    out.blockBitmapBlock = reader.le32();
    out.inodeBitmapBlock = reader.le32();
    out.inodeTableBlock = reader.le32();
    reader.seek(18);
    out.flags = reader.le16();
    reader.seek(28);
    out.unusedInodes = reader.le16();
    if (descriptorBytes >= 64 && bytes.size() >= 64) {
        out.blockBitmapBlock |= uint64_t{le32At(bytes, 32)} << 32;
        out.inodeBitmapBlock |= uint64_t{le32At(bytes, 36)} << 32;
        out.inodeTableBlock |= uint64_t{le32At(bytes, 40)} << 32;
        out.unusedInodes |= uint32_t{le16At(bytes, 50)} << 16;
    }
    return out;
}

uint64_t extTimeToFileTime(uint32_t seconds, bool hasExtra, uint32_t extra) {
    // Seconds are signed 32-bit, so values from 0x80000000 up fall before 1970 unless epoch bits
    // move them.
    int64_t unixSeconds = static_cast<int32_t>(seconds);
    uint32_t nanoseconds = 0;
    if (hasExtra) {
        // Example: seconds 0x80000000 (-2^31) with epoch bits 1 become 2^31, a time in 2038 rather
        // than 1901.
        unixSeconds += static_cast<int64_t>(extra & 3) << 32;
        nanoseconds = extra >> 2;
        // A nanosecond value of one billion or more is not valid, and it becomes zero rather than
        // being carried into the seconds.
        if (nanoseconds >= 1000000000u) nanoseconds = 0;
    }
    return unixTimeToFileTime(unixSeconds, nanoseconds);
}

Inode decodeInode(std::span<const uint8_t> bytes) {
    Inode out;
    ByteReader reader(bytes);
    out.mode = reader.le16();
    out.userId = reader.le16();
    const uint32_t sizeLow = reader.le32();
    const uint32_t accessed = reader.le32();
    const uint32_t changed = reader.le32();
    const uint32_t modified = reader.le32();
    out.deletionTime = reader.le32();
    out.groupId = reader.le16();
    out.linkCount = reader.le16();
    reader.seek(32);
    out.flags = reader.le32();
    reader.seek(40);
    out.blockArea = reader.bytes(60);
    reader.seek(108);
    // The size joins the low word at offset 4 with the high word at offset 108.
    out.size = sizeLow | uint64_t{reader.le32()} << 32;
    reader.seek(120);
    // The ids take their high 16 bits from offsets 120 and 122, over the low halves read at 2 and
    // 24.
    out.userId |= uint32_t{reader.le16()} << 16;
    out.groupId |= uint32_t{reader.le16()} << 16;

    // The extra fields exist when the inode is large and i_extra_isize covers them.
    size_t extraEnd = 128;
    // The extra size is read only when the span reaches past it. If the stated size runs past the
    // span, extraEnd stays 128 and no extra field is used. Example: a 256-byte inode with
    // extraSize 32 gets extraEnd 160.
    if (bytes.size() > 130) {
        out.extraSize = le16At(bytes, 128);
        if (128u + out.extraSize <= bytes.size()) extraEnd = 128u + out.extraSize;
    }
    // Yields a 32-bit field only when its four bytes end by extraEnd. With extraSize 4, extraEnd
    // is 132 and no time extra is used.
    auto extraAt = [&](size_t offset, uint32_t& value) {
        if (offset + 4 > extraEnd) return false;
        value = le32At(bytes, offset);
        return true;
    };
    uint32_t extra = 0;
    bool has = extraAt(140, extra);
    out.accessed = extTimeToFileTime(accessed, has, has ? extra : 0);
    has = extraAt(132, extra);
    out.changed = extTimeToFileTime(changed, has, has ? extra : 0);
    has = extraAt(136, extra);
    out.modified = extTimeToFileTime(modified, has, has ? extra : 0);
    uint32_t created = 0;
    // Creation time exists only when its seconds at 144 are covered; otherwise created stays 0.
    // Its extra at 148 is separate: extraSize 20 gives extraEnd 148, so the seconds are read but
    // not the nanoseconds.
    if (extraAt(144, created)) {
        has = extraAt(148, extra);
        out.created = extTimeToFileTime(created, has, has ? extra : 0);
    }
    return out;
}

std::span<const uint8_t> inlineDataAttribute(std::span<const uint8_t> inodeBytes) {
    if (inodeBytes.size() <= 132) return {};
    // Attributes start right after the inode's extra fields. Their first four bytes must equal the
    // fixed header value, or the inode has no in-inode attributes.
    const size_t start = 128u + le16At(inodeBytes, 128);
    if (start + 4 > inodeBytes.size() || le32At(inodeBytes, start) != 0xEA020000u) return {};
    const size_t base = start + 4;  // value offsets count from the first entry
    size_t position = base;
    // Each entry is a 16-byte fixed part followed by its name. A zero first word marks the end of
    // the entries, and a name running past the span stops the walk through reader.ok().
    while (position + 16 <= inodeBytes.size()) {
        if (le32At(inodeBytes, position) == 0) break;
        ByteReader reader(inodeBytes);
        reader.seek(position);
        const uint8_t nameLength = reader.u8();
        const uint8_t nameIndex = reader.u8();
        const uint16_t valueOffset = reader.le16();
        const uint32_t valueInode = reader.le32();
        const uint32_t valueSize = reader.le32();
        reader.skip(4);
        auto name = reader.bytes(nameLength);
        if (!reader.ok()) break;
        constexpr uint8_t kSystemNamespace = 7;
        // Only an attribute in namespace 7, whose value lies in the inode (valueInode 0) and whose
        // name is the four bytes "data", is taken.
        if (nameIndex == kSystemNamespace && valueInode == 0 && name.size() == 4 &&
            std::string_view(reinterpret_cast<const char*>(name.data()), 4) == "data") {
            const size_t valueStart = base + valueOffset;
            // The bounds are tested without adding valueStart and valueSize, so a huge size cannot
            // wrap.
            if (valueStart > inodeBytes.size() || valueSize > inodeBytes.size() - valueStart)
                return {};
            return inodeBytes.subspan(valueStart, valueSize);
        }
        // Example: a 4-byte name makes a 20-byte entry, already a multiple of 4, while a 5-byte
        // name makes 21, rounded up to 24.
        position += align4(16u + nameLength);
    }
    return {};
}

Result<std::vector<ExtentEntry>> decodeExtentNode(std::span<const uint8_t> node,
                                                  ExtentHeader& header) {
    if (node.size() < 12)
        return corruptError("extent node of " + std::to_string(node.size()) + " bytes");
    ByteReader reader(node);
    header.magic = reader.le16();
    header.entries = reader.le16();
    header.maximum = reader.le16();
    header.depth = reader.le16();
    if (!reader.ok())
        return corruptError("extent node of " + std::to_string(node.size()) + " bytes");
    if (header.magic != kExtentMagic)
        return corruptError("extent node magic " + std::to_string(header.magic) +
                            ", expected 62218");
    // The kernel never builds a tree deeper than 5 levels.
    if (header.depth > 5)
        return corruptError("extent tree depth " + std::to_string(header.depth) + ", at most 5");
    // The header and each entry are 12 bytes. Example: the 60-byte root in an inode's block area
    // has room for (60 - 12) / 12 = 4 entries.
    const size_t room = (node.size() - 12) / 12;
    if (header.entries > room)
        return corruptError("extent node holds " + std::to_string(header.entries) +
                            " entries, room for " + std::to_string(room));
    std::vector<ExtentEntry> entries(header.entries);
    for (size_t i = 0; i < header.entries; ++i) {
        reader.seek(12 + 12 * i);
        ExtentEntry& entry = entries[i];
        entry.logicalBlock = reader.le32();
        // Depth 0 nodes hold extents with a 48-bit start block; deeper nodes hold index entries
        // naming the next level's block.
        if (header.depth == 0) {
            const uint16_t length = reader.le16();
            const uint16_t startHigh = reader.le16();
            const uint32_t startLow = reader.le32();
            // Lengths above 32768 mark an unwritten extent of length - 32768 blocks.
            entry.unwritten = length > 32768;
            // Example: a length of 32770 is an unwritten extent of 2 blocks, while exactly 32768
            // counts as 32768 written blocks.
            entry.blockCount = entry.unwritten ? length - 32768u : length;
            entry.physicalBlock = uint64_t{startHigh} << 32 | startLow;
        } else {
            // Index entries keep the child block's low 32 bits at offset 4 and its high 16 bits at
            // 8, the reverse of a leaf's order.
            const uint32_t leafLow = reader.le32();
            const uint16_t leafHigh = reader.le16();
            entry.physicalBlock = uint64_t{leafHigh} << 32 | leafLow;
        }
    }
    return entries;
}

void parseDirectoryBlock(std::span<const uint8_t> block, bool typed, uint32_t inodeCount,
                         bool wantDeleted,
                         const std::function<void(const DirectoryRecord&)>& onRecord,
                         std::string* problem) {
    // Only the first problem is kept and a null pointer is ignored, so one string can collect
    // across several blocks.
    auto report = [&](std::string text) {
        if (problem != nullptr && problem->empty()) *problem = std::move(text);
    };
    struct Header {
        uint32_t inode;
        size_t recordLength;
        size_t nameLength;
        uint8_t fileType;
    };
    // Typed volumes split the name-length word into an 8-bit length and a file type. Untyped ones
    // use all 16 bits and leave fileType at 0.
    auto headerAt = [&](size_t offset) {
        ByteReader reader(block);
        reader.seek(offset);
        Header header{};
        header.inode = reader.le32();
        header.recordLength = reader.le16();
        if (typed) {
            header.nameLength = reader.u8();
            header.fileType = reader.u8();
        } else {
            header.nameLength = reader.le16();
        }
        // A 64 KiB block stores a whole-block record length as 65535 or 0.
        if (block.size() == 65536 && (header.recordLength == 65535 || header.recordLength == 0))
            header.recordLength = 65536;
        return header;
    };
    // The name starts 8 bytes into the record; callers check that it lies inside the block first.
    auto nameAt = [&](size_t offset, size_t length) {
        return std::string_view(reinterpret_cast<const char*>(block.data() + offset + 8), length);
    };
    // Rejects empty names and names holding a NUL or '/', which a Linux name cannot contain.
    auto plausibleName = [](std::string_view name) {
        return !name.empty() && name.find('\0') == std::string_view::npos &&
               name.find('/') == std::string_view::npos;
    };

    // Removed records in [from, to): each starts 4-aligned, names an inode that exists or
    // none (ext2 clears the number of every record it removes) and ends inside the
    // slack. Anything else is leftover bytes and skipped 4 at a time.
    auto scanSlack = [&](size_t from, size_t to) {
        // Each step needs 12 bytes, the size of the smallest record with a name.
        size_t at = from;
        while (at + 12 <= to) {
            // Most slack is zeros or cannot hold a record length: such places are passed
            // by looking at the length's two bytes alone, a zero run at once. A folder's
            // last block is mostly slack, and a volume has a hundred thousand folders.
            const size_t length = block[at + 4] | size_t{block[at + 5]} << 8;
            if (length == 0) {
                size_t nonzero = at + 6;
                // The zero run is passed 8 bytes at a time, with memcpy avoiding unaligned loads,
                // and then byte by byte up to the first non-zero byte.
                for (uint64_t word = 0; nonzero + 8 <= to; nonzero += 8) {
                    std::memcpy(&word, block.data() + nonzero, 8);
                    if (word != 0) break;
                }
                while (nonzero < to && block[nonzero] == 0) ++nonzero;
                // Slack that is zero to its end holds nothing more. Example: at 0 with the first
                // non-zero byte at 21 restarts at (21 - 4) & ~3 = 16, whose length bytes are 20
                // and 21.
                if (nonzero >= to) return;
                // The first place whose length bytes reach the non-zero byte.
                at = std::max(at + 4, (nonzero - 4) & ~size_t{3});
                continue;
            }
            // A length that could not be a record inside the slack moves on one 4-byte step.
            if (length < 12 || length % 4 != 0 || length > to - at) {
                at += 4;
                continue;
            }
            const Header candidate = headerAt(at);
            // minimum is the record's real size, the 8-byte header plus the name rounded up: a
            // 5-byte name needs 16.
            const size_t minimum = align4(8 + candidate.nameLength);
            const bool sound = candidate.inode <= inodeCount && candidate.nameLength > 0 &&
                               candidate.nameLength <= 255 && candidate.recordLength % 4 == 0 &&
                               candidate.recordLength >= minimum && minimum <= to - at &&
                               candidate.recordLength <= to - at && candidate.fileType <= 7;
            if (sound) {
                const std::string_view name = nameAt(at, candidate.nameLength);
                if (plausibleName(name)) {
                    if (name != "." && name != "..")
                        onRecord({candidate.inode, candidate.fileType, true, name});
                    // Advancing by the record's own size rather than its stored length lets
                    // records packed after it, within that length, be found too.
                    at += minimum;
                    continue;
                }
            }
            at += 4;
        }
    };

    size_t offset = 0;
    while (offset + 8 <= block.size()) {
        const Header header = headerAt(offset);
        // A record must cover its 8-byte header, be 4-aligned, stay inside the block and hold its
        // name. Any breach ends the walk, because the next offset cannot be trusted.
        if (header.recordLength < 8 || header.recordLength % 4 != 0 ||
            header.recordLength > block.size() - offset ||
            header.nameLength + 8 > header.recordLength || header.nameLength > 255) {
            report("directory record at offset " + std::to_string(offset) + " has length " +
                   std::to_string(header.recordLength) + " and name length " +
                   std::to_string(header.nameLength) + " in a " + std::to_string(block.size()) +
                   "-byte block");
            return;
        }
        // Records without a name are passed over whole, along with their slack.
        if (header.nameLength > 0) {
            const std::string_view name = nameAt(offset, header.nameLength);
            if (header.inode != 0) {
                // "." and ".." are passed on here like any live record.
                if (header.inode <= inodeCount)
                    onRecord({header.inode, header.fileType, false, name});
                else
                    report("directory record \"" + std::string(name) + "\" names inode " +
                           std::to_string(header.inode) + " of " + std::to_string(inodeCount));
            } else if (wantDeleted && plausibleName(name) && name != "." && name != "..") {
                // The first record of a block is removed by clearing its inode number.
                onRecord({0, header.fileType, true, name});
            }
            // Slack runs from the end of this record's name, rounded to 4, to its stored length.
            // Example: a record at 0 with a 5-byte name and length 4096 scans bytes 16 to 4096.
            if (wantDeleted)
                scanSlack(offset + align4(8 + header.nameLength), offset + header.recordLength);
        }
        // Lengths of at least 8 were enforced above, so each step moves forward.
        offset += header.recordLength;
    }
}

}  // namespace prendle::ext_format

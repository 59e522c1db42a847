/*
 * Decodes APFS objects from the raw bytes of one block. Each decoder reads little-endian fields at
 * fixed offsets through a ByteReader, checks a magic value, size or object kind, and returns a
 * Result holding a corrupt error on the first check or read that fails. The checksum functions
 * stand apart from the decoders, so callers pair them as needed. B-tree records come back as spans
 * into the caller's block, so that block must outlive the decoded node; childOid then reads a
 * child id out of an index record.
 */
#include "volumes/apfs/apfs_objects.h"

#include "common/byte_reader.h"

namespace prendle::apfs {

namespace {

// A power of two has a single bit set, so bytes & (bytes - 1) is zero: 8192 & 8191 is 0, while
// 12288 & 12287 is 0x2000, which is rejected.
bool blockSizeValid(uint32_t bytes) {
    return bytes >= kMinBlockBytes && bytes <= kMaxBlockBytes && (bytes & (bytes - 1)) == 0;
}

// A fresh reader per call, whose ok() is never consulted, so callers keep offset plus 8 inside the
// span: the volume slots at 184 + 8*i end by 984 in a block of at least 1400 bytes.
uint64_t le64At(std::span<const uint8_t> bytes, size_t offset) {
    ByteReader reader(bytes);
    reader.seek(offset);
    return reader.le64();
}

uint16_t le16At(std::span<const uint8_t> bytes, size_t offset) {
    ByteReader reader(bytes);
    reader.seek(offset);
    return reader.le16();
}

}  // namespace

// Sums 32-bit little-endian words from byte 8 on, leaving the stored checksum out: sum1 adds each
// word and sum2 adds each running sum1, both modulo 2^32-1. A tail shorter than four bytes is not
// summed.
uint64_t fletcher64(std::span<const uint8_t> object) {
    constexpr uint64_t kModulus = 0xFFFFFFFF;
    uint64_t sum1 = 0;
    uint64_t sum2 = 0;
    // The sums are reduced every 64 KiB of words so sum2 never overflows 64 bits.
    size_t sinceReduce = 0;
    for (size_t at = 8; at + 4 <= object.size(); at += 4) {
        const uint64_t word = uint64_t{object[at]} | uint64_t{object[at + 1]} << 8 |
                              uint64_t{object[at + 2]} << 16 | uint64_t{object[at + 3]} << 24;
        sum1 += word;
        sum2 += sum1;
        // After a reduction sum1 is below 2^32, so 16384 more words keep it below about 2^46 and
        // sum2 below about 2^60.
        if (++sinceReduce == 16384) {
            sum1 %= kModulus;
            sum2 %= kModulus;
            sinceReduce = 0;
        }
    }
    sum1 %= kModulus;
    sum2 %= kModulus;
    // The two check words are chosen so that running the sums on through them would bring both to
    // zero. Example: sum1 1 and sum2 2 give check1 = M-3 and check2 = M-((M-2)%M) = 2, so the
    // result is (2<<32)|(M-3).
    const uint64_t check1 = kModulus - ((sum1 + sum2) % kModulus);
    const uint64_t check2 = kModulus - ((sum1 + check1) % kModulus);
    return (check2 << 32) | check1;
}

// An object shorter than the 32-byte header is rejected before any byte is read; otherwise the
// first 8 bytes are compared with the computed sum.
bool checksumOk(std::span<const uint8_t> object) {
    if (object.size() < kObjectHeaderBytes) return false;
    // A zeroed block fails: the checksum of zeros is all ones.
    return le64At(object, 0) == fletcher64(object);
}

ObjectHeader decodeObjectHeader(std::span<const uint8_t> object) {
    ByteReader reader(object);
    ObjectHeader header;
    header.checksum = reader.le64();
    header.oid = reader.le64();
    header.xid = reader.le64();
    header.type = reader.le32();
    header.subtype = reader.le32();
    return header;
}

// 1400 bytes covers every fixed offset read below, the last being the keylocker pair at
// 1296..1311. The magic is checked before any size, and the block size is validated before
// anything uses it.
Result<ContainerSuperblock> decodeContainerSuperblock(std::span<const uint8_t> block) {
    if (block.size() < 1400) return corruptError("container superblock: block too small");
    ContainerSuperblock sb;
    sb.header = decodeObjectHeader(block);
    ByteReader reader(block);
    reader.seek(32);
    if (reader.le32() != kContainerMagic) return corruptError("no container superblock (NXSB)");
    sb.blockBytes = reader.le32();
    sb.blockCount = reader.le64();
    if (!blockSizeValid(sb.blockBytes))
        return corruptError("container superblock: block size " + std::to_string(sb.blockBytes) +
                            " is not a power of two from 4096 to 65536");
    if (sb.blockCount < 2)
        return corruptError("container superblock: " + std::to_string(sb.blockCount) + " blocks");
    reader.seek(64);
    sb.incompatibleFeatures = reader.le64();
    reader.seek(96);
    sb.nextXid = reader.le64();
    // The four area fields lie back to back from offset 104, following nextXid.
    sb.descBlocks = reader.le32();
    sb.dataBlocks = reader.le32();
    sb.descBase = reader.le64();
    sb.dataBase = reader.le64();
    reader.seek(136);
    sb.descIndex = reader.le32();
    sb.descLength = reader.le32();
    reader.seek(152);
    sb.spacemanOid = reader.le64();
    sb.omapOid = reader.le64();
    reader.seek(180);
    sb.maxFileSystems = reader.le32();
    // Slots are clamped to kMaxFileSystems so a damaged count cannot read beyond the array. A
    // count of 4000 reads 100 slots, the last at offset 976. Zero ids are kept so that an index
    // stays a slot number.
    const size_t slots = std::min<size_t>(sb.maxFileSystems, kMaxFileSystems);
    for (size_t i = 0; i < slots; ++i) sb.volumeOids.push_back(le64At(block, 184 + 8 * i));
    reader.seek(1296);
    sb.keylockerStart = reader.le64();
    sb.keylockerBlocks = reader.le64();
    if (!reader.ok()) return corruptError("container superblock: " + reader.error());
    return sb;
}

// Roles up to 0x20 are single bits; from 1<<6 on, a number is shifted left by six, so 2<<6 (128)
// is Baseband. Zero yields an empty string and any unlisted value yields its number, e.g. 3 gives
// "role 3".
std::string volumeRoleName(uint16_t role) {
    switch (role) {
        case 0x0000: return "";
        case 0x0001: return "System";
        case 0x0002: return "User";
        case 0x0004: return "Recovery";
        case 0x0008: return "VM";
        case 0x0010: return "Preboot";
        case 0x0020: return "Installer";
        case 1 << 6: return "Data";
        case 2 << 6: return "Baseband";
        case 3 << 6: return "Update";
        case 4 << 6: return "xART";
        case 5 << 6: return "Hardware";
        case 6 << 6: return "Backup";
        case 9 << 6: return "Enterprise";
        case 11 << 6: return "Prelogin";
        default: return "role " + std::to_string(role);
    }
}

// 1048 bytes covers the last fields read, the extent tree pair at 1032..1043, as well as the name
// at 704..959 and the role at 964.
Result<VolumeSuperblock> decodeVolumeSuperblock(std::span<const uint8_t> block) {
    if (block.size() < 1048) return corruptError("volume superblock: block too small");
    VolumeSuperblock sb;
    sb.header = decodeObjectHeader(block);
    ByteReader reader(block);
    reader.seek(32);
    if (reader.le32() != kVolumeMagic) return corruptError("no volume superblock (APSB)");
    sb.fsIndex = reader.le32();
    reader.seek(56);
    sb.incompatibleFeatures = reader.le64();
    reader.seek(88);
    sb.allocatedBlocks = reader.le64();
    reader.seek(116);
    sb.rootTreeType = reader.le32();
    reader.skip(4);
    sb.snapMetaTreeType = reader.le32();
    sb.omapOid = reader.le64();
    sb.rootTreeOid = reader.le64();
    reader.skip(8);  // the extent-reference tree
    sb.snapMetaTreeOid = reader.le64();
    reader.seek(184);
    sb.numFiles = reader.le64();
    sb.numDirectories = reader.le64();
    sb.numSymlinks = reader.le64();
    reader.skip(8);
    sb.numSnapshots = reader.le64();
    reader.seek(264);
    sb.flags = reader.le64();
    // The name ends at its first zero byte; with no zero, all 256 bytes are kept. Bytes are copied
    // as they stand, with no encoding check.
    const auto name = block.subspan(704, 256);
    size_t length = 0;
    while (length < name.size() && name[length] != 0) ++length;
    sb.name.assign(reinterpret_cast<const char*>(name.data()), length);
    sb.role = le16At(block, 964);
    reader.seek(1032);
    sb.fextTreeOid = reader.le64();
    sb.fextTreeType = reader.le32();
    if (!reader.ok()) return corruptError("volume superblock: " + reader.error());
    return sb;
}

// The kind masks off the storage flags, so an omap object is accepted however it is stored. The
// fields from 32 to 63 are read in order and checked together by ok().
Result<ObjectMapInfo> decodeObjectMap(std::span<const uint8_t> block) {
    ObjectMapInfo map;
    map.header = decodeObjectHeader(block);
    if (map.header.kind() != kTypeOmap)
        return corruptError("object map: block of type " + std::to_string(map.header.kind()));
    ByteReader reader(block);
    reader.seek(32);
    map.flags = reader.le32();
    map.snapshotCount = reader.le32();
    map.treeType = reader.le32();
    reader.skip(4);
    map.treeOid = reader.le64();
    map.snapshotTreeOid = reader.le64();
    if (!reader.ok()) return corruptError("object map: " + reader.error());
    return map;
}

// Layout: a 56-byte header, then the table of contents, then keys growing forward from keyStart;
// values are addressed backward from valueEnd, which is the block's end, or 40 bytes short of it
// in a root. Checks run in order, so the most basic damage is the one reported.
Result<BTreeNode> decodeBTreeNode(std::span<const uint8_t> block,
                                  const std::optional<TreeInfo>& fixedSizes) {
    BTreeNode node;
    node.header = decodeObjectHeader(block);
    const uint32_t kind = node.header.kind();
    if (kind != kTypeBTree && kind != kTypeBTreeNode)
        return corruptError("B-tree node: block of type " + std::to_string(kind));
    ByteReader reader(block);
    reader.seek(32);
    node.flags = reader.le16();
    node.level = reader.le16();
    const uint32_t keyCount = reader.le32();
    const uint16_t tocOffset = reader.le16();
    const uint16_t tocLength = reader.le16();
    if (!reader.ok()) return corruptError("B-tree node: " + reader.error());
    // Capping the level bounds how deep any walk that trusts it can descend.
    if (node.level > kMaxTreeLevel)
        return corruptError("B-tree node at level " + std::to_string(node.level));
    if (node.leaf() != (node.level == 0))
        return corruptError("B-tree node: leaf flag and level " + std::to_string(node.level) +
                            " disagree");
    size_t valueEnd = block.size();
    // The root's footer is its last kTreeInfoBytes: four 32-bit sizes, 8 skipped bytes, then the
    // key and node counts, 40 bytes in all.
    if (node.root()) {
        if (block.size() < kNodeHeaderBytes + kTreeInfoBytes)
            return corruptError("B-tree root: block too small");
        valueEnd -= kTreeInfoBytes;
        ByteReader info(block.subspan(valueEnd));
        TreeInfo tree;
        tree.flags = info.le32();
        tree.nodeBytes = info.le32();
        tree.keyBytes = info.le32();
        tree.valueBytes = info.le32();
        info.skip(8);
        tree.keyCount = info.le64();
        tree.nodeCount = info.le64();
        node.info = tree;
    }
    // The TOC offset counts from the end of the header: tocOffset 0 and tocLength 56 put keyStart
    // at 112.
    const size_t tocStart = kNodeHeaderBytes + tocOffset;
    const size_t keyStart = tocStart + tocLength;
    if (keyStart > valueEnd) return corruptError("B-tree node: table of contents past its end");
    const bool fixed = (node.flags & kNodeFixed) != 0;
    const size_t entryBytes = fixed ? 4 : 8;
    // A fixed entry is two 16-bit offsets (4 bytes) and a variable one adds two lengths (8 bytes),
    // so a 64-byte TOC holds at most 16 or 8 entries. This bound also keeps every toc read below
    // inside its span.
    if (keyCount > tocLength / entryBytes)
        return corruptError("B-tree node: " + std::to_string(keyCount) +
                            " keys do not fit its table of contents");
    // A root uses its own footer; any other node uses the sizes the caller passed from its tree's
    // root.
    const TreeInfo* sizes = node.info ? &*node.info : fixedSizes ? &*fixedSizes : nullptr;
    if (fixed && (sizes == nullptr || sizes->keyBytes == 0 || sizes->valueBytes == 0))
        return corruptError("B-tree node: fixed-size entries of unknown size");
    // Fixed-size records each take their own bytes: a count that could only be met by
    // records sharing bytes is damage (and would multiply what a small image yields).
    if (fixed) {
        // An index record's value is an 8-byte child id. For example, in a 4096-byte root with
        // keyStart 112, keys and values of 16 bytes make 32 bytes a record, and 200 keys need 6400
        // bytes against 3944 available, so the node fails.
        const uint64_t recordBytes =
            uint64_t{sizes->keyBytes} + (node.leaf() ? sizes->valueBytes : 8);
        if (uint64_t{keyCount} * recordBytes > valueEnd - keyStart)
            return corruptError("B-tree node: " + std::to_string(keyCount) +
                                " fixed-size records do not fit the node");
    }
    node.records.reserve(keyCount);
    ByteReader toc(block.subspan(tocStart, tocLength));
    for (uint32_t i = 0; i < keyCount; ++i) {
        size_t keyOffset = 0, keyLength = 0, valueOffset = 0, valueLength = 0;
        if (fixed) {
            keyOffset = toc.le16();
            valueOffset = toc.le16();
            keyLength = sizes->keyBytes;
            valueLength = node.leaf() ? sizes->valueBytes : 8;
        } else {
            keyOffset = toc.le16();
            keyLength = toc.le16();
            valueOffset = toc.le16();
            valueLength = toc.le16();
        }
        NodeRecord record;
        // Key offsets count from keyStart, and the whole key must end at or before valueEnd.
        if (keyStart + keyOffset + keyLength > valueEnd)
            return corruptError("B-tree node: key " + std::to_string(i) + " past its key area");
        record.key = block.subspan(keyStart + keyOffset, keyLength);
        // An offset of 0xFFFF marks a ghost: a key with no value.
        if (valueOffset != 0xFFFF) {
            // A value occupies valueLength bytes at valueEnd - valueOffset, so valueLength ≤
            // valueOffset keeps it ending by valueEnd, and valueOffset ≤ valueEnd - keyStart keeps
            // its start at or after keyStart. For example, offset 16 and length 16 with valueEnd
            // 4056 cover bytes 4040..4055.
            if (valueOffset > valueEnd - keyStart || valueLength > valueOffset)
                return corruptError("B-tree node: value " + std::to_string(i) +
                                    " outside its value area");
            record.value = block.subspan(valueEnd - valueOffset, valueLength);
        }
        node.records.push_back(record);
    }
    return node;
}

// Values shorter than 8 bytes give nullopt; this includes a ghost's empty value.
std::optional<uint64_t> childOid(const NodeRecord& record) {
    if (record.value.size() < 8) return std::nullopt;
    return le64At(record.value, 0);
}

}  // namespace prendle::apfs

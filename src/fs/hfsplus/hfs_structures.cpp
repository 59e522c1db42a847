/*
 * Decodes HFS+ on-disk structures: the volume header and its fork records, the journal info block
 * and journal header, B-tree node descriptors and header nodes, each node's record offset table,
 * and catalog, extents-overflow and attribute records, plus the conversion of catalog names to
 * UTF-8. All fields are big-endian, except a journal header that may be written little-endian.
 * Each decoder reads its fields through a ByteReader and checks ok() afterwards, so a single check
 * covers every read that ran past the span. Failures become corrupt errors, except that
 * decodeForkData and decodeNodeDescriptor return a default value.
 */
#include "fs/hfsplus/hfs_structures.h"

#include <algorithm>

#include "common/byte_reader.h"
#include "common/utf16.h"

namespace prendle::hfs_format {

namespace {

// Zero is excluded explicitly. For 4096, 4096 & 4095 is 0; for 3000, 3000 & 2999 is not.
bool isPowerOfTwo(uint64_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

HfsExtent readExtent(ByteReader& reader) {
    HfsExtent extent;
    extent.startBlock = reader.be32();
    extent.blockCount = reader.be32();
    return extent;
}

}  // namespace

// The layout is an 8-byte logical size, a 4-byte clump size and a 4-byte block count, followed by
// the extents. A span too short for all of these yields a default ForkData instead of an error.
ForkData decodeForkData(std::span<const uint8_t> bytes) {
    ByteReader reader(bytes);
    ForkData fork;
    fork.logicalSize = reader.be64();
    fork.clumpSize = reader.be32();
    fork.totalBlocks = reader.be32();
    for (HfsExtent& extent : fork.extents) extent = readExtent(reader);
    if (!reader.ok()) return ForkData{};
    return fork;
}

Result<VolumeHeader> decodeVolumeHeader(std::span<const uint8_t> bytes) {
    // The size check comes first so that the fixed subspans below, the last of which ends at byte
    // 432, stay inside bytes.
    if (bytes.size() < kVolumeHeaderBytes)
        return corruptError("HFS+ volume header: " + std::to_string(bytes.size()) +
                            " bytes, need 512");
    ByteReader reader(bytes);
    VolumeHeader header;
    header.signature = reader.be16();
    header.version = reader.be16();
    header.attributes = reader.be32();
    reader.skip(4);
    header.journalInfoBlock = reader.be32();
    header.createDate = reader.be32();
    header.modifyDate = reader.be32();
    // The seeks pass over fields not decoded here; nextCatalogID sits at 64 and the four fork
    // records at 112, 192, 272 and 352, 80 bytes each.
    reader.seek(32);
    header.fileCount = reader.be32();
    header.folderCount = reader.be32();
    header.blockSize = reader.be32();
    header.totalBlocks = reader.be32();
    header.freeBlocks = reader.be32();
    reader.seek(64);
    header.nextCatalogID = reader.be32();
    header.allocationFile = decodeForkData(bytes.subspan(112, 80));
    header.extentsFile = decodeForkData(bytes.subspan(192, 80));
    header.catalogFile = decodeForkData(bytes.subspan(272, 80));
    header.attributesFile = decodeForkData(bytes.subspan(352, 80));
    if (header.signature != kSignatureHfsPlus && header.signature != kSignatureHfsX)
        return corruptError("HFS+ volume header: signature " + std::to_string(header.signature) +
                            " is neither H+ (18475) nor HX (18520)");
    // Block sizes are powers of two of at least one sector; anything else is not a header.
    if (!isPowerOfTwo(header.blockSize) || header.blockSize < 512)
        return corruptError("HFS+ volume header: block size " + std::to_string(header.blockSize) +
                            " is not a power of two from 512");
    if (header.totalBlocks == 0) return corruptError("HFS+ volume header: 0 blocks");
    return header;
}

// The flags are read from the block's start, and the journal's offset and size from bytes 36 and
// 44.
Result<JournalInfo> decodeJournalInfo(std::span<const uint8_t> block) {
    ByteReader reader(block);
    JournalInfo info;
    info.flags = reader.be32();
    reader.seek(36);
    info.offset = reader.be64();
    info.size = reader.be64();
    if (!reader.ok()) return corruptError("journal info block: " + reader.error());
    return info;
}

// The magic and the endian mark are tried big-endian, then little-endian, and both must match in
// the same byte order. start, end and size at bytes 8, 16 and 24 are then read in the byte order
// that matched.
Result<JournalHeader> decodeJournalHeader(std::span<const uint8_t> bytes) {
    ByteReader big(bytes);
    const uint32_t magicBig = big.be32();
    const uint32_t markBig = big.be32();
    if (!big.ok()) return corruptError("journal header: " + big.error());
    bool bigEndian = true;
    if (magicBig != kJournalMagic || markBig != kJournalEndianMark) {
        ByteReader little(bytes);
        if (little.le32() != kJournalMagic || little.le32() != kJournalEndianMark)
            return corruptError("journal header: no JNLx magic");
        bigEndian = false;
    }
    ByteReader reader(bytes);
    reader.seek(8);
    JournalHeader header;
    header.start = bigEndian ? reader.be64() : reader.le64();
    header.end = bigEndian ? reader.be64() : reader.le64();
    header.size = bigEndian ? reader.be64() : reader.le64();
    if (!reader.ok()) return corruptError("journal header: " + reader.error());
    return header;
}

// A node shorter than its 12 descriptor bytes gives a default descriptor rather than an error.
NodeDescriptor decodeNodeDescriptor(std::span<const uint8_t> node) {
    ByteReader reader(node);
    NodeDescriptor descriptor;
    descriptor.fLink = reader.be32();
    descriptor.bLink = reader.be32();
    descriptor.kind = static_cast<int8_t>(reader.u8());
    descriptor.height = reader.u8();
    descriptor.numRecords = reader.be16();
    if (!reader.ok()) return NodeDescriptor{};
    return descriptor;
}

// The header record follows the node descriptor. The descriptor is decoded again from the same
// node to confirm it is a header node, and nodeSize must be a power of two in the allowed range,
// such as 4096.
Result<BTreeHeader> decodeBTreeHeader(std::span<const uint8_t> headerNode) {
    ByteReader reader(headerNode);
    reader.seek(kNodeDescriptorBytes);
    BTreeHeader header;
    header.treeDepth = reader.be16();
    header.rootNode = reader.be32();
    header.leafRecords = reader.be32();
    header.firstLeafNode = reader.be32();
    header.lastLeafNode = reader.be32();
    header.nodeSize = reader.be16();
    header.maxKeyLength = reader.be16();
    header.totalNodes = reader.be32();
    header.freeNodes = reader.be32();
    if (!reader.ok()) return corruptError("B-tree header node: " + reader.error());
    const NodeDescriptor descriptor = decodeNodeDescriptor(headerNode);
    if (descriptor.kind != kHeaderNode)
        return corruptError("B-tree header node: kind " + std::to_string(descriptor.kind) +
                            ", expected 1");
    if (!isPowerOfTwo(header.nodeSize) || header.nodeSize < kMinNodeBytes ||
        header.nodeSize > kMaxNodeBytes)
        return corruptError("B-tree header node: node size " + std::to_string(header.nodeSize) +
                            " is not a power of two in 512..32768");
    if (header.totalNodes == 0) return corruptError("B-tree header node: 0 nodes");
    return header;
}

// Finds each record's byte range from the offset table at the node's end, where offset i sits at
// nodeBytes - 2(i + 1). When freeSpace is given, it gets the final offset if that lies between the
// descriptor and the table, and the descriptor size otherwise. A record whose start falls outside
// that range is left out, so an index into the result need not match the record number.
std::vector<RecordSpan> recordSpans(std::span<const uint8_t> node, uint16_t numRecords,
                                    uint32_t* freeSpace) {
    std::vector<RecordSpan> spans;
    if (freeSpace != nullptr) *freeSpace = static_cast<uint32_t>(kNodeDescriptorBytes);
    const size_t nodeBytes = node.size();
    if (nodeBytes < kNodeDescriptorBytes + 2) return spans;
    // The table holds numRecords + 1 offsets (the last one is the free space); a count
    // whose table would reach into the descriptor is cut to what fits.
    const size_t maxRecords = (nodeBytes - kNodeDescriptorBytes) / 2 - 1;
    const size_t count = std::min<size_t>(numRecords, maxRecords);
    const size_t tableStart = nodeBytes - 2 * (count + 1);
    auto offsetAt = [&](size_t index) -> uint32_t {
        ByteReader reader(node);
        reader.seek(nodeBytes - 2 * (index + 1));
        return reader.be16();
    };
    std::vector<uint32_t> offsets(count + 1);
    for (size_t i = 0; i <= count; ++i) offsets[i] = offsetAt(i);
    if (freeSpace != nullptr && offsets[count] >= kNodeDescriptorBytes &&
        offsets[count] <= tableStart)
        *freeSpace = offsets[count];
    spans.reserve(count);
    // A record ends where the next one starts; when the table is out of order, at the
    // nearest later offset, and at the table at the latest. The offsets are looked up
    // sorted: a 32 KiB node holds 16 000 of them, too many to compare each with each.
    std::vector<uint32_t> sorted(offsets);
    std::sort(sorted.begin(), sorted.end());
    // Example: offsets 400 and 200 with free space at 600 give record 0 as 400..600 and record 1
    // as 200..400, provided both start past the descriptor. Duplicate offsets give records with
    // the same span, since upper_bound finds only a strictly greater offset.
    for (size_t i = 0; i < count; ++i) {
        const uint32_t start = offsets[i];
        if (start < kNodeDescriptorBytes || start >= tableStart) continue;
        size_t end = tableStart;
        const auto next = std::upper_bound(sorted.begin(), sorted.end(), start);
        if (next != sorted.end() && *next < end) end = *next;
        spans.push_back({start, static_cast<uint32_t>(end - start)});
    }
    return spans;
}

// Gives the span that recordSpans gives for record 0, without sorting: it scans every later
// offset, the free-space one included, for the nearest one above the start.
std::optional<RecordSpan> firstRecordSpan(std::span<const uint8_t> node, uint16_t numRecords) {
    const size_t nodeBytes = node.size();
    if (nodeBytes < kNodeDescriptorBytes + 2) return std::nullopt;
    const size_t maxRecords = (nodeBytes - kNodeDescriptorBytes) / 2 - 1;
    const size_t count = std::min<size_t>(numRecords, maxRecords);
    if (count == 0) return std::nullopt;
    const size_t tableStart = nodeBytes - 2 * (count + 1);
    auto offsetAt = [&](size_t index) -> uint32_t {
        return uint32_t{node[nodeBytes - 2 * (index + 1)]} << 8 | node[nodeBytes - 2 * index - 1];
    };
    const uint32_t start = offsetAt(0);
    if (start < kNodeDescriptorBytes || start >= tableStart) return std::nullopt;
    size_t end = tableStart;
    for (size_t i = 1; i <= count; ++i) {
        const uint32_t offset = offsetAt(i);
        if (offset > start && offset < end) end = offset;
    }
    return RecordSpan{start, static_cast<uint32_t>(end - start)};
}

// keyLength counts the bytes after itself, so the record must hold keyLength + 2; the 6 covers the
// parent ID and the name length. Example: a two-unit name needs a keyLength of at least 10. The
// name is read only after both checks.
Result<CatalogKey> decodeCatalogKey(std::span<const uint8_t> record) {
    ByteReader reader(record);
    CatalogKey key;
    key.keyLength = reader.be16();
    key.parentId = reader.be32();
    const uint16_t nameLength = reader.be16();
    if (!reader.ok()) return corruptError("catalog key: " + reader.error());
    if (key.keyLength < 6 || size_t{key.keyLength} + 2 > record.size())
        return corruptError("catalog key: length " + std::to_string(key.keyLength) + " in a " +
                            std::to_string(record.size()) + "-byte record");
    // HFS+ names are at most 255 units and must lie inside the key.
    if (nameLength > 255 || 6 + 2 * size_t{nameLength} > key.keyLength)
        return corruptError("catalog key: name of " + std::to_string(nameLength) +
                            " units in a key of " + std::to_string(key.keyLength) + " bytes");
    key.name.resize(nameLength);
    for (uint16_t& unit : key.name) unit = reader.be16();
    return key;
}

// Thread records are refused as unsupported rather than corrupt, which keeps them apart from
// damage. Folder and file records must reach their full fixed size before the other fields are
// read, and only file records carry the fork records at 88 and 168.
Result<CatalogRecord> decodeCatalogRecord(std::span<const uint8_t> data) {
    ByteReader reader(data);
    CatalogRecord record;
    record.recordType = reader.be16();
    if (!reader.ok()) return corruptError("catalog record: no record type");
    if (record.recordType == kFolderThreadRecord || record.recordType == kFileThreadRecord)
        return unsupportedError("catalog thread record");
    const size_t need = record.recordType == kFolderRecord ? kFolderRecordBytes
                        : record.recordType == kFileRecord ? kFileRecordBytes
                                                           : 0;
    if (need == 0) return corruptError("catalog record: type " + std::to_string(record.recordType));
    if (data.size() < need)
        return corruptError("catalog record of type " + std::to_string(record.recordType) + ": " +
                            std::to_string(data.size()) + " bytes, need " + std::to_string(need));
    record.flags = reader.be16();
    reader.seek(8);
    record.id = reader.be32();
    record.createDate = reader.be32();
    record.contentModDate = reader.be32();
    record.attributeModDate = reader.be32();
    record.accessDate = reader.be32();
    reader.seek(32);
    record.ownerId = reader.be32();
    record.groupId = reader.be32();
    record.adminFlags = reader.u8();
    record.ownerFlags = reader.u8();
    record.fileMode = reader.be16();
    record.special = reader.be32();
    if (record.recordType == kFileRecord) {
        record.fileType = reader.be32();
        record.creator = reader.be32();
        record.dataFork = decodeForkData(data.subspan(88, 80));
        record.resourceFork = decodeForkData(data.subspan(168, 80));
    }
    return record;
}

// The key holds the fork type, a pad byte, the file ID and the start block, and its length must be
// 10. The extents are read before the length check, so a short record is reported as short even
// when its key length is also wrong.
Result<ExtentsRecord> decodeExtentsRecord(std::span<const uint8_t> record) {
    ByteReader reader(record);
    const uint16_t keyLength = reader.be16();
    ExtentsRecord out;
    out.forkType = reader.u8();
    reader.skip(1);
    out.fileId = reader.be32();
    out.startBlock = reader.be32();
    for (HfsExtent& extent : out.extents) extent = readExtent(reader);
    if (!reader.ok()) return corruptError("extents-overflow record: " + reader.error());
    if (keyLength != 10)
        return corruptError("extents-overflow record: key length " + std::to_string(keyLength) +
                            ", expected 10");
    return out;
}

// The key holds a pad, the file ID, four skipped bytes and a name of at most 127 units. The data
// starts at keyLength + 2 with a 4-byte record type, which the record must also hold. Only
// inline-data records carry bytes: their size sits 12 bytes into the data, and the bytes follow it
// and must fit in the rest of the record.
Result<AttributeRecord> decodeAttributeRecord(std::span<const uint8_t> record) {
    ByteReader reader(record);
    const uint16_t keyLength = reader.be16();
    reader.skip(2);
    AttributeRecord out;
    out.fileId = reader.be32();
    reader.skip(4);
    const uint16_t nameLength = reader.be16();
    if (!reader.ok()) return corruptError("attribute key: " + reader.error());
    if (nameLength > 127 || 12 + 2 * size_t{nameLength} > keyLength ||
        size_t{keyLength} + 2 + 4 > record.size())
        return corruptError("attribute key: length " + std::to_string(keyLength) + ", name of " +
                            std::to_string(nameLength) + " units");
    out.name.resize(nameLength);
    for (uint16_t& unit : out.name) unit = reader.be16();
    // Seeking by keyLength rather than by the name's end passes over any bytes in the key after
    // the name.
    reader.seek(size_t{keyLength} + 2);
    const size_t dataStart = reader.position();
    out.recordType = reader.be32();
    if (out.recordType == kAttributeInlineData) {
        reader.seek(dataStart + 12);
        const uint32_t attrSize = reader.be32();
        if (!reader.ok() || attrSize > reader.remaining())
            return corruptError("inline attribute of " + std::to_string(attrSize) +
                                " bytes runs past its record");
        out.inlineData = reader.bytes(attrSize);
    }
    if (!reader.ok()) return corruptError("attribute record: " + reader.error());
    return out;
}

// Control units and DEL become '^', and '/' becomes ':'; a ':' in the catalog passes through
// unchanged.
std::string hfsNameToUtf8(std::span<const uint16_t> units) {
    return utf16UnitsToUtf8(units, [](uint32_t unit) -> uint32_t {
        if (unit < 0x20 || unit == 0x7F) return '^';
        // The catalog keeps a POSIX ':' as '/', the Finder's separator the other way round.
        return unit == '/' ? ':' : unit;
    });
}

}  // namespace prendle::hfs_format

/*
 * Decodes HFS+ file compression: the decmpfs attribute header, the block table at the head of a
 * compressed resource fork, the block locations that table lists, and each unit's bytes, whether
 * kept as they are or zlib-compressed. The calls chain: the header gives the type and size,
 * decodeDecmpfsTable turns the fork's first bytes into a table, decodeDecmpfsBlocks turns that
 * table's entries into fork ranges, and storedDecmpfsUnit or inflateDecmpfsUnit turns each range
 * into plain bytes. Bad input comes back as a corrupt error or a problem text.
 */
#include "fs/hfsplus/decmpfs.h"

#include <zlib.h>

#include <string>

#include "common/byte_reader.h"
#include "common/checked.h"

namespace prendle::hfs_format {

// All three fields are read before ok() is checked, so a short attribute is reported by its size
// before the magic is looked at. Anything after the 16 header bytes stays a view into the
// attribute as inlineData.
Result<DecmpfsHeader> decodeDecmpfsHeader(std::span<const uint8_t> attribute) {
    ByteReader reader(attribute);
    const uint32_t magic = reader.le32();
    DecmpfsHeader header;
    header.compressionType = reader.le32();
    header.uncompressedSize = reader.le64();
    if (!reader.ok())
        return corruptError("decmpfs header: " + std::to_string(attribute.size()) +
                            " bytes, need 16");
    if (magic != kDecmpfsMagic) return corruptError("decmpfs header: no fpmc magic");
    header.inlineData = attribute.subspan(16);
    return header;
}

// Type 14 counts as a resource-fork kind along with the named constants; decmpfsKindName files it
// with 13 under LZBITMAP.
bool decmpfsUsesResourceFork(uint32_t compressionType) {
    return compressionType == kDecmpfsZlibResource || compressionType == kDecmpfsLzvnResource ||
           compressionType == kDecmpfsStoredResource || compressionType == kDecmpfsLzfseResource ||
           compressionType == 14;
}

bool decmpfsStored(uint32_t compressionType) {
    return compressionType == kDecmpfsStoredInline || compressionType == kDecmpfsRawInline ||
           compressionType == kDecmpfsStoredResource;
}

// The inline and resource-fork variants of one method share a label.
const char* decmpfsKindName(uint32_t compressionType) {
    switch (compressionType) {
        case kDecmpfsStoredInline:
        case kDecmpfsRawInline:
        case kDecmpfsStoredResource:
            return "stored";
        case kDecmpfsZlibInline:
        case kDecmpfsZlibResource:
            return "zlib";
        case kDecmpfsLzvnInline:
        case kDecmpfsLzvnResource:
            return "LZVN";
        case kDecmpfsLzfseInline:
        case kDecmpfsLzfseResource:
            return "LZFSE";
        case 13:
        case 14:
            return "LZBITMAP";
        default:
            return "unknown";
    }
}

// Inflates in a single call with Z_FINISH, so the whole output buffer is sized to maxOut before
// the call. An empty unit yields no bytes.
Result<std::vector<uint8_t>> inflateDecmpfsUnit(std::span<const uint8_t> unit, size_t maxOut) {
    if (unit.empty()) return std::vector<uint8_t>{};
    // macOS stores a unit that would not shrink as a marker byte and the plain bytes.
    if ((unit[0] & 0x0F) == 0x0F) {
        // Example: a unit 0xFF a b c d with maxOut 3 gives a b c; the marker byte is dropped and
        // the rest is cut to maxOut.
        const auto plain = unit.subspan(1, std::min(unit.size() - 1, maxOut));
        return std::vector<uint8_t>(plain.begin(), plain.end());
    }
    std::vector<uint8_t> out(maxOut);
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return ioError("zlib: cannot start inflate");
    stream.next_in = const_cast<Bytef*>(unit.data());
    stream.avail_in = static_cast<uInt>(std::min<size_t>(unit.size(), UINT32_MAX));
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(std::min<size_t>(out.size(), UINT32_MAX));
    const int result = inflate(&stream, Z_FINISH);
    // total_out is read before inflateEnd releases the stream.
    const size_t produced = stream.total_out;
    inflateEnd(&stream);
    // Z_BUF_ERROR with a full output is a stream longer than the file says: keep what fits.
    if (result != Z_STREAM_END && !(result == Z_BUF_ERROR && produced == maxOut))
        return corruptError("zlib data of " + std::to_string(unit.size()) +
                            " bytes does not inflate (zlib code " + std::to_string(result) + ")");
    out.resize(produced);
    return out;
}

// Returns exactly expected bytes. With expected 4: a 5-byte unit loses its first byte, a 4-byte
// unit is taken whole, a 6-byte unit gives its first four bytes with the leading byte included,
// and a 3-byte unit is an error.
Result<std::vector<uint8_t>> storedDecmpfsUnit(std::span<const uint8_t> unit, size_t expected) {
    // The newer kinds mark a unit kept as it is with one leading byte, as zlib units do.
    if (unit.size() == expected + 1) unit = unit.subspan(1);
    if (unit.size() < expected)
        return corruptError("stored unit of " + std::to_string(unit.size()) + " bytes for " +
                            std::to_string(expected));
    const auto plain = unit.first(expected);
    return std::vector<uint8_t>(plain.begin(), plain.end());
}

Result<DecmpfsTable> decodeDecmpfsTable(uint32_t compressionType, std::span<const uint8_t> head,
                                        uint64_t forkBytes, uint64_t uncompressedSize) {
    // Bytes past the fork's end are cut off, so no table is read from beyond it.
    head = head.first(std::min<uint64_t>(head.size(), forkBytes));
    // Every block yields at most 64 KiB, so the file's size sets the count.
    const uint64_t blocksForSize = divideRoundingUp(uncompressedSize, kDecmpfsBlockBytes);
    DecmpfsTable table;
    ByteReader reader(head);
    const uint32_t firstLittle = reader.le32();
    if (!reader.ok())
        return corruptError("compressed resource fork of " + std::to_string(forkBytes) +
                            " bytes holds no block table");
    // The offset array starts with its own size: (blocks + 1) x 4.
    const bool arrayKind = compressionType != kDecmpfsZlibResource;
    // Example: with 4 blocks the offset array opens with 20. A first word that does not match
    // falls through to the other layout, which is the only one used for zlib-resource files.
    if (arrayKind && blocksForSize < (uint64_t{1} << 30) &&
        firstLittle == 4 * (blocksForSize + 1)) {
        table.offsetArray = true;
        table.count = blocksForSize;
        if (table.entriesBytes(table.count) > forkBytes)
            return corruptError("compressed resource fork: table of " +
                                std::to_string(table.count) + " blocks runs past the fork of " +
                                std::to_string(forkBytes) + " bytes");
        return table;
    }
    // The other layout: a big-endian offset at the fork's start points to the data area, whose
    // second word is a little-endian block count; the entries follow, holding offsets relative to
    // base. When that offset lies outside head, the seek fails and so does ok().
    reader.seek(0);
    const uint32_t dataOffset = reader.be32();
    reader.seek(dataOffset);
    reader.skip(4);
    const uint32_t blockCount = reader.le32();
    if (!reader.ok())
        return corruptError("compressed resource fork: data offset " + std::to_string(dataOffset) +
                            " beyond its first " + std::to_string(head.size()) + " bytes");
    table.base = uint64_t{dataOffset} + 4;
    table.entriesOffset = table.base + 4;
    table.count = blockCount;
    if (blockCount > blocksForSize + 1)
        return corruptError("compressed resource fork: " + std::to_string(blockCount) +
                            " blocks for " + std::to_string(uncompressedSize) + " bytes");
    if (table.entriesOffset + table.entriesBytes(blockCount) > forkBytes)
        return corruptError("compressed resource fork: table of " + std::to_string(blockCount) +
                            " blocks runs past the fork of " + std::to_string(forkBytes) +
                            " bytes");
    return table;
}

// Turns the entries for blocks from index first onward into fork ranges. In an offset array each
// word after the first ends one block and starts the next; otherwise each block takes 8 bytes, an
// offset from base and a length. Blocks must lie inside the fork and rise from notBefore without
// overlapping. Decoding stops at the first block that does not, keeping the blocks before it along
// with a problem text. out.end is where the last kept block ends, ready to pass as notBefore for
// the next batch.
DecmpfsBlocks decodeDecmpfsBlocks(const DecmpfsTable& table, std::span<const uint8_t> entries,
                                  uint64_t first, uint64_t forkBytes, uint64_t notBefore) {
    DecmpfsBlocks out;
    out.end = notBefore;
    ByteReader reader(entries);
    uint64_t available = entries.size() / 8;
    if (table.offsetArray) available = entries.size() >= 4 ? (entries.size() - 4) / 4 : 0;
    const uint64_t n = std::min(available, table.count > first ? table.count - first : 0);
    out.blocks.reserve(static_cast<size_t>(n));
    // Example: the words 20, 100, 150 give the blocks (20, 80) and (100, 50), with end 150.
    uint64_t start = table.offsetArray ? reader.le32() : 0;
    for (uint64_t i = 0; i < n; ++i) {
        DecmpfsBlock block;
        uint64_t length = 0;
        if (table.offsetArray) {
            const uint64_t end = reader.le32();
            block.forkOffset = start;
            // An end below its start gets the all-ones length, which fails the check below and
            // selects the "ends before it starts" text.
            length = end >= start ? end - start : ~uint64_t{0};
            start = end;
        } else {
            block.forkOffset = table.base + reader.le32();
            length = reader.le32();
        }
        // The offset is compared with forkBytes before the subtraction, so forkBytes - forkOffset
        // cannot wrap.
        if (length > kDecmpfsMaxUnitBytes || block.forkOffset > forkBytes ||
            length > forkBytes - block.forkOffset) {
            out.problem = "block " + std::to_string(first + i) + " at fork offset " +
                          std::to_string(block.forkOffset) +
                          (length == ~uint64_t{0} ? " ends before it starts"
                                                  : " of " + std::to_string(length) +
                                                        " bytes does not lie inside the fork of " +
                                                        std::to_string(forkBytes) + " bytes");
            return out;
        }
        if (block.forkOffset < out.end) {
            out.problem = "block " + std::to_string(first + i) + " at fork offset " +
                          std::to_string(block.forkOffset) + " starts inside the block before it";
            return out;
        }
        block.length = static_cast<uint32_t>(length);
        out.end = block.forkOffset + length;
        out.blocks.push_back(block);
    }
    return out;
}

}  // namespace prendle::hfs_format

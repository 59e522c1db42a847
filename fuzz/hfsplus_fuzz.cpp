/*
 * Two HFS+ targets share one span. One treats the input as a B-tree node and tries every record
 * against each record decoder. The other splits the input into a decmpfs attribute and a resource
 * fork and decodes the file block by block, as extraction does. Results are discarded, so only the
 * decoders' own checks are exercised.
 */
#include "hfsplus_fuzz.h"

#include <algorithm>
#include <span>

#include "fs/common/decmpfs.h"
#include "fs/hfsplus/hfs_structures.h"

namespace prendle::fuzz {

namespace {

using namespace hfs_format;
using namespace decmpfs;

// The input is one node: its descriptor, record offsets and each record read as every
// kind of record a tree holds, and the header, volume header and journal decoders.
void node(std::span<const uint8_t> bytes) {
    const NodeDescriptor descriptor = decodeNodeDescriptor(bytes);
    uint32_t freeSpace = 0;
    for (const RecordSpan& span : recordSpans(bytes, descriptor.numRecords, &freeSpace)) {
        const auto record = bytes.subspan(span.offset, span.length);
        if (auto key = decodeCatalogKey(record)) {
            (void)hfsNameToUtf8(key.value().name);
            (void)decodeCatalogRecord(record.subspan(size_t{key.value().keyLength} + 2));
        }
        (void)decodeExtentsRecord(record);
        if (auto attribute = decodeAttributeRecord(record))
            (void)decodeDecmpfsHeader(attribute.value().inlineData);
    }
    (void)decodeBTreeHeader(bytes);
    (void)decodeVolumeHeader(bytes);
    (void)decodeJournalInfo(bytes);
    (void)decodeJournalHeader(bytes);
}

// The input is a 2-byte little-endian attribute length, the com.apple.decmpfs attribute
// and the resource fork: the file is decoded as extraction decodes it, unit by unit.
void decmpfs(std::span<const uint8_t> bytes) {
    if (bytes.size() < 2) return;
    // Bytes 0x10 0x00 give a 16-byte attribute. A length past the input is cut to what is left,
    // and the rest of the input is the fork.
    const size_t attributeBytes = std::min<size_t>(bytes[0] | bytes[1] << 8, bytes.size() - 2);
    const auto attribute = bytes.subspan(2, attributeBytes);
    const auto fork = bytes.subspan(2 + attributeBytes);
    auto header = decodeDecmpfsHeader(attribute);
    if (!header) return;
    const uint32_t type = header.value().compressionType;
    const uint64_t size = header.value().uncompressedSize;
    if (!decmpfsUsesResourceFork(type)) {
        // Inline data is decoded once, with its expected size capped at 1 MiB.
        const size_t expected = static_cast<size_t>(std::min<uint64_t>(size, 1 << 20));
        (void)decodeDecmpfsUnit(type, header.value().inlineData, expected);
        return;
    }
    // The table is read from at most the fork's first 4096 bytes, but it is checked against the
    // fork's whole size and the uncompressed size.
    auto table = decodeDecmpfsTable(type, fork.first(std::min<size_t>(fork.size(), 4096)),
                                    fork.size(), size);
    if (!table) return;
    uint64_t offset = 0;
    uint64_t blocksEnd = 0;
    constexpr uint64_t kBatch = 64;
    // Entries go in batches of 64, so 130 entries give batches at 0, 64 and 128, the last holding
    // 2. blocksEnd carries over from one batch to the next.
    for (uint64_t first = 0; first < table.value().count && offset < size; first += kBatch) {
        const uint64_t n = std::min(kBatch, table.value().count - first);
        const uint64_t at = table.value().entriesAt(first);
        const uint64_t length = table.value().entriesBytes(n);
        if (at > fork.size() || length > fork.size() - at) return;
        const DecmpfsBlocks blocks = decodeDecmpfsBlocks(
            table.value(), fork.subspan(static_cast<size_t>(at), static_cast<size_t>(length)),
            first, fork.size(), blocksEnd);
        blocksEnd = blocks.end;
        for (const DecmpfsBlock& block : blocks.blocks) {
            if (offset >= size) break;
            // Each block yields a full block except the last, which yields what remains of the
            // uncompressed size.
            const size_t expected =
                static_cast<size_t>(std::min<uint64_t>(kDecmpfsBlockBytes, size - offset));
            const auto unit = fork.subspan(static_cast<size_t>(block.forkOffset), block.length);
            (void)decodeDecmpfsUnit(type, unit, expected);
            offset += expected;
        }
        // A problem reported for a batch ends the decode after that batch's blocks are done.
        if (!blocks.problem.empty()) return;
    }
}

}  // namespace

int fuzzHfsPlus(const std::string& kind, const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    if (kind == "hfsplus_node")
        node(bytes);
    else if (kind == "hfsplus_decmpfs")
        decmpfs(bytes);
    return 0;
}

}  // namespace prendle::fuzz

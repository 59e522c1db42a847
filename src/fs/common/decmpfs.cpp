/*
 * Turns a macOS decmpfs-compressed file back into its plain bytes. decodeDecmpfsHeader reads the
 * 16-byte header from the attribute. writeDecmpfsFile then either writes the inline data, stored
 * as it is or as one compressed unit, or handles the resource fork: it reads the block table with
 * decodeDecmpfsTable, decodes its entries in batches with decodeDecmpfsBlocks, and turns each
 * block into up to 64 KiB of the file through decodeDecmpfsUnit. decodeDecmpfsUnit picks the
 * stored, zlib, LZVN or LZFSE decoder by kind. Damage stops the write at the first bad unit: the
 * bytes before it stay in the output, and the error says how many were written.
 */
#include "fs/common/decmpfs.h"

#include <zlib.h>

#include <string>

#include "common/byte_reader.h"
#include "common/checked.h"
#include "disk/apple_compression.h"

namespace prendle::decmpfs {

// All three fields are read before any check, so an attribute under 16 bytes fails on its length
// before its magic is looked at. inlineData views the attribute's own bytes from offset 16, and is
// empty when the attribute is exactly 16 bytes long, so the attribute must outlive the header.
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

// This says only where the data lives; whether a fork kind can be decoded is checked apart from
// this, in writeDecmpfsFile.
bool decmpfsUsesResourceFork(uint32_t compressionType) {
    return compressionType == kDecmpfsZlibResource || compressionType == kDecmpfsLzvnResource ||
           compressionType == kDecmpfsStoredResource || compressionType == kDecmpfsLzfseResource ||
           compressionType == 14;
}

// decodeDecmpfsUnit asks this first, so these kinds never reach a decompressor.
bool decmpfsStored(uint32_t compressionType) {
    return compressionType == kDecmpfsStoredInline || compressionType == kDecmpfsRawInline ||
           compressionType == kDecmpfsStoredResource;
}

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

Result<std::vector<uint8_t>> inflateDecmpfsUnit(std::span<const uint8_t> unit, size_t maxOut) {
    if (unit.empty()) return std::vector<uint8_t>{};
    // macOS stores a unit that would not shrink as a marker byte and the plain bytes.
    if ((unit[0] & 0x0F) == 0x0F) {
        // At most maxOut bytes are copied; a unit shorter than that gives fewer, which the caller
        // reports as a short block.
        const auto plain = unit.subspan(1, std::min(unit.size() - 1, maxOut));
        return std::vector<uint8_t>(plain.begin(), plain.end());
    }
    // One call inflates the whole unit into a buffer of maxOut bytes, because Z_FINISH asks zlib
    // to complete the stream in that call.
    std::vector<uint8_t> out(maxOut);
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return ioError("zlib: cannot start inflate");
    stream.next_in = const_cast<Bytef*>(unit.data());
    // uInt is 32 bits wide, hence the caps; total_out is read before inflateEnd releases the
    // stream.
    stream.avail_in = static_cast<uInt>(std::min<size_t>(unit.size(), UINT32_MAX));
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(std::min<size_t>(out.size(), UINT32_MAX));
    const int result = inflate(&stream, Z_FINISH);
    const size_t produced = stream.total_out;
    inflateEnd(&stream);
    // Z_BUF_ERROR with a full output is a stream longer than the file says: keep what fits.
    if (result != Z_STREAM_END && !(result == Z_BUF_ERROR && produced == maxOut))
        return corruptError("zlib data of " + std::to_string(unit.size()) +
                            " bytes does not inflate (zlib code " + std::to_string(result) + ")");
    // A stream that ends early leaves out shorter than maxOut; writeDecmpfsFile turns that into a
    // short-block error.
    out.resize(produced);
    return out;
}

// With expected 65536, a unit of 65537 bytes loses its first byte, a unit of 65536 bytes or more
// is cut to its first 65536, and a unit of 65535 bytes is Corrupt.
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
    // The table may only be looked for in bytes the fork really holds.
    head = head.first(std::min<uint64_t>(head.size(), forkBytes));
    // Every block yields at most 64 KiB, so the file's size sets the count.
    const uint64_t blocksForSize = divideRoundingUp(uncompressedSize, kDecmpfsBlockBytes);
    DecmpfsTable table;
    ByteReader reader(head);
    // A head under 4 bytes holds neither table form.
    const uint32_t firstLittle = reader.le32();
    if (!reader.ok())
        return corruptError("compressed resource fork of " + std::to_string(forkBytes) +
                            " bytes holds no block table");
    // The offset array starts with its own size: (blocks + 1) x 4.
    const bool arrayKind = compressionType != kDecmpfsZlibResource;
    // With 4 blocks, the array's first offset must be 20. Counts of 2^30 and up are passed over
    // because 4 x (2^30 + 1) no longer fits the 32-bit first word.
    if (arrayKind && blocksForSize < (uint64_t{1} << 30) &&
        firstLittle == 4 * (blocksForSize + 1)) {
        table.offsetArray = true;
        table.count = blocksForSize;
        // The array starts at fork offset 0, so its count + 1 offsets must fit inside the fork.
        if (table.entriesBytes(table.count) > forkBytes)
            return corruptError("compressed resource fork: table of " +
                                std::to_string(table.count) + " blocks runs past the fork of " +
                                std::to_string(forkBytes) + " bytes");
        return table;
    }
    // For example, a data offset of 256 puts the big-endian length at 256 and the count at 260;
    // the pairs start at 264 and count their offsets from 260. A data offset that puts the count
    // beyond head's bytes fails reader.ok.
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
    // One block more than the file's size needs is let through; blocks past the size are skipped
    // when the file is written.
    if (blockCount > blocksForSize + 1)
        return corruptError("compressed resource fork: " + std::to_string(blockCount) +
                            " blocks for " + std::to_string(uncompressedSize) + " bytes");
    // The sum cannot wrap, since both terms come from 32-bit values.
    if (table.entriesOffset + table.entriesBytes(blockCount) > forkBytes)
        return corruptError("compressed resource fork: table of " + std::to_string(blockCount) +
                            " blocks runs past the fork of " + std::to_string(forkBytes) +
                            " bytes");
    return table;
}

DecmpfsBlocks decodeDecmpfsBlocks(const DecmpfsTable& table, std::span<const uint8_t> entries,
                                  uint64_t first, uint64_t forkBytes, uint64_t notBefore) {
    DecmpfsBlocks out;
    out.end = notBefore;
    ByteReader reader(entries);
    // The array form needs one offset more than it has blocks, so a buffer of k bytes holds (k -
    // 4) / 4 blocks; pairs take 8 bytes each.
    uint64_t available = entries.size() / 8;
    if (table.offsetArray) available = entries.size() >= 4 ? (entries.size() - 4) / 4 : 0;
    // The count is bounded both by the bytes given and by the blocks left after first; a first at
    // or past count gives none.
    const uint64_t n = std::min(available, table.count > first ? table.count - first : 0);
    out.blocks.reserve(static_cast<size_t>(n));
    // In the array form each block ends where the next starts, so the offset of block first is
    // read before the loop. Consecutive batches laid out by entriesAt and entriesBytes share that
    // one boundary offset.
    uint64_t start = table.offsetArray ? reader.le32() : 0;
    for (uint64_t i = 0; i < n; ++i) {
        DecmpfsBlock block;
        uint64_t length = 0;
        if (table.offsetArray) {
            const uint64_t end = reader.le32();
            block.forkOffset = start;
            // An end below its start becomes all ones, which fails the bound check below and
            // selects the "ends before it starts" message.
            length = end >= start ? end - start : ~uint64_t{0};
            start = end;
        } else {
            // Pair offsets count from base, the position of the map's count.
            block.forkOffset = table.base + reader.le32();
            length = reader.le32();
        }
        // forkOffset is tested against forkBytes first, so forkBytes - forkOffset cannot wrap. For
        // example, with a fork of 100000 bytes, a block at 90000 of 20000 bytes fails because
        // 20000 > 10000, and the scan ends here.
        if (length > kDecmpfsMaxUnitBytes || block.forkOffset > forkBytes ||
            length > forkBytes - block.forkOffset) {
            // The blocks already in out stay, so the caller can still write them before reporting
            // this.
            out.problem = "block " + std::to_string(first + i) + " at fork offset " +
                          std::to_string(block.forkOffset) +
                          (length == ~uint64_t{0} ? " ends before it starts"
                                                  : " of " + std::to_string(length) +
                                                        " bytes does not lie inside the fork of " +
                                                        std::to_string(forkBytes) + " bytes");
            return out;
        }
        // out.end starts at notBefore, so the check carries across batches; a block may start
        // exactly where the previous one ends, and a zero-length block passes.
        if (block.forkOffset < out.end) {
            out.problem = "block " + std::to_string(first + i) + " at fork offset " +
                          std::to_string(block.forkOffset) + " starts inside the block before it";
            return out;
        }
        // length is at most kDecmpfsMaxUnitBytes here, so it fits 32 bits.
        block.length = static_cast<uint32_t>(length);
        out.end = block.forkOffset + length;
        out.blocks.push_back(block);
    }
    return out;
}

}  // namespace prendle::decmpfs

namespace prendle::decmpfs {

namespace {

bool lzvnKind(uint32_t type) {
    return type == kDecmpfsLzvnInline || type == kDecmpfsLzvnResource;
}
bool lzfseKind(uint32_t type) {
    return type == kDecmpfsLzfseInline || type == kDecmpfsLzfseResource;
}

}  // namespace

// The order matters: stored kinds go first, then LZVN and LZFSE with their own marker bytes, then
// zlib, whose marker inflateDecmpfsUnit checks itself.
Result<std::vector<uint8_t>> decodeDecmpfsUnit(uint32_t compressionType,
                                               std::span<const uint8_t> unit, size_t expected) {
    if (decmpfsStored(compressionType)) return storedDecmpfsUnit(unit, expected);
    const bool lzvn = lzvnKind(compressionType);
    if (lzvn || lzfseKind(compressionType)) {
        if (!unit.empty() && unit[0] == (lzvn ? 0x06 : 0xFF)) {
            // unit is non-empty here, so size() - 1 cannot wrap; bytes past expected are ignored.
            if (unit.size() - 1 < expected)
                return corruptError("a stored unit holds " + std::to_string(unit.size() - 1) +
                                    " of its " + std::to_string(expected) + " bytes");
            return std::vector<uint8_t>(unit.begin() + 1,
                                        unit.begin() + 1 + static_cast<std::ptrdiff_t>(expected));
        }
        // The decoder writes into exactly expected bytes and reports how many it produced; a
        // shorter result is returned as it is for writeDecmpfsFile to judge.
        std::vector<uint8_t> plain(expected);
        auto produced = lzvn ? decodeLzvn(unit, plain) : decodeLzfse(unit, plain);
        if (!produced)
            return corruptError(std::string(lzvn ? "LZVN" : "LZFSE") + ": " +
                                produced.error().message);
        plain.resize(produced.value());
        return plain;
    }
    if (compressionType == kDecmpfsZlibInline || compressionType == kDecmpfsZlibResource)
        return inflateDecmpfsUnit(unit, expected);
    // Any other kind, including those decmpfsKindName calls LZBITMAP, is Unsupported rather than
    // Corrupt.
    return unsupportedError(std::string("compressed with ") + decmpfsKindName(compressionType) +
                            " (kind " + std::to_string(compressionType) +
                            "), which is not decompressed");
}

Status writeDecmpfsFile(std::span<const uint8_t> attribute, const ForkReader& fork,
                        const std::string& what, const FileHandle& out, Progress& progress) {
    auto decoded = decodeDecmpfsHeader(attribute);
    // Errors keep their kind and gain the file's name.
    if (!decoded) return Error{decoded.error().kind, what + ": " + decoded.error().message};
    const DecmpfsHeader& header = decoded.value();
    const uint32_t type = header.compressionType;
    const uint64_t size = header.uncompressedSize;
    // One unit of the file's bytes at offset: `expected` of them, or the reason why not.
    auto writeUnit = [&](uint64_t offset, std::span<const uint8_t> unit,
                         uint64_t expected) -> Status {
        // There is nothing to decode or write; this keeps an empty unit for an empty file away
        // from the decoders.
        if (unit.empty() && expected == 0) return {};
        auto plain = decodeDecmpfsUnit(type, unit, static_cast<size_t>(expected));
        if (!plain) return Error{plain.error().kind, what + ": " + plain.error().message};
        // Bytes are written before their count is checked, so a short block still lands in the
        // file ahead of the error.
        if (auto written = out.writeAt(offset, plain.value()); !written) return written.error();
        if (plain.value().size() != expected)
            return corruptError(what + ": block at " + std::to_string(offset) + " decodes to " +
                                std::to_string(plain.value().size()) + " of " +
                                std::to_string(expected) + " bytes");
        return {};
    };
    // Stored inline kinds are written directly, never through writeUnit. For example, with size
    // 100, kind 9 with 101 inline bytes skips the marker and writes 100; kind 1 with 101 writes
    // the first 100; 80 inline bytes are written and then reported as 80 of 100.
    if (type == kDecmpfsStoredInline || type == kDecmpfsRawInline) {
        const auto plain =
            header.inlineData.first(std::min<size_t>(header.inlineData.size(), size));
        // Kind 9 may keep a marker byte in front, as the other kinds mark stored units.
        const bool marked = type == kDecmpfsRawInline && header.inlineData.size() == size + 1;
        const auto bytes = marked ? header.inlineData.subspan(1) : plain;
        if (auto written = out.writeAt(0, bytes); !written) return written.error();
        if (bytes.size() != size)
            return corruptError(what + ": " + std::to_string(bytes.size()) + " of " +
                                std::to_string(size) + " stored bytes in its attribute");
        return {};
    }
    if (!decmpfsUsesResourceFork(type)) {
        // Inline data is one unit of at most a block; a larger claim is damage.
        if (size > kDecmpfsBlockBytes * 16)
            return corruptError(what + ": inline data claims " + std::to_string(size) + " bytes");
        // The whole inline data is one unit at file offset 0.
        return writeUnit(0, header.inlineData, size);
    }
    // Fork kinds with no decoder are turned away before any of the fork is read.
    if (type != kDecmpfsZlibResource && type != kDecmpfsStoredResource && !lzvnKind(type) &&
        !lzfseKind(type))
        return unsupportedError(what + " is compressed with " + decmpfsKindName(type) +
                                " (kind " + std::to_string(type) + "), which is not decompressed");

    // The resource fork's block table, then each block in turn. Only what the fork holds can
    // be read: that, not the sizes the records claim, bounds the table and every block.
    const uint64_t forkBytes = fork.bytes;
    std::vector<uint8_t> head(static_cast<size_t>(std::min<uint64_t>(forkBytes, 4096)));
    // A failed read does not stop the table decode; it is mentioned only if the table fails to
    // decode.
    const bool headRead = fork.read(0, head);
    auto table = decodeDecmpfsTable(type, head, forkBytes, size);
    if (!table)
        return corruptError(what + ": " + table.error().message +
                            (headRead ? "" : "; the start of its resource fork is unreadable"));
    // A non-empty problem ends both loops. offset counts the file bytes written, and blocksEnd
    // carries where the last block ended from one batch to the next.
    std::string problem;
    std::vector<uint8_t> entries;
    std::vector<uint8_t> unit;
    uint64_t offset = 0;
    uint64_t blocksEnd = 0;
    // 8192 entries are at most 64 KiB of pair table per read, or 4 x 8193 bytes in the array form.
    constexpr uint64_t kEntriesPerRead = 8192;
    // The loop also ends once offset reaches the size, so a table with more blocks than the size
    // needs is not read further.
    for (uint64_t first = 0; first < table.value().count && offset < size && problem.empty();
         first += kEntriesPerRead) {
        // This is checked once per batch; on a stop, the bytes written so far stay in out.
        if (!progress.checkpoint()) return Error{ErrorKind::Stopped, "stopped"};
        const uint64_t n = std::min(kEntriesPerRead, table.value().count - first);
        entries.resize(static_cast<size_t>(table.value().entriesBytes(n)));
        if (!fork.read(table.value().entriesAt(first), entries)) {
            problem = "block table entries from " + std::to_string(first) + " unreadable";
            break;
        }
        const DecmpfsBlocks decodedBlocks =
            decodeDecmpfsBlocks(table.value(), entries, first, forkBytes, blocksEnd);
        blocksEnd = decodedBlocks.end;
        // The first bad block ends the file: what comes after it cannot be placed.
        for (const DecmpfsBlock& block : decodedBlocks.blocks) {
            if (offset >= size) break;
            // Every block is 64 KiB of the file except the last; for example, a 200000-byte file
            // gives 3 x 65536 bytes, then 3392.
            const uint64_t expected = std::min<uint64_t>(kDecmpfsBlockBytes, size - offset);
            // Each block is read whole, at most kDecmpfsMaxUnitBytes, into a buffer reused across
            // blocks.
            unit.resize(block.length);
            if (!fork.read(block.forkOffset, unit)) {
                problem =
                    "resource fork block at " + std::to_string(block.forkOffset) + " unreadable";
                break;
            }
            if (auto written = writeUnit(offset, unit, expected); !written) {
                problem = written.error().message;
                break;
            }
            // offset grows only after a block is written in full.
            offset += expected;
        }
        // A decode problem is taken up only after the blocks before it are written, and only when
        // writing raised none.
        if (problem.empty()) problem = decodedBlocks.problem;
    }
    // A short table is damage: what it covers is written and the rest reported, never a
    // size taken on trust.
    if (problem.empty() && offset < size)
        problem = "block table covers " + std::to_string(offset) + " of " + std::to_string(size) +
                  " bytes";
    // The message tells how far the file got, so a partial output can be told from a whole one.
    if (!problem.empty())
        return corruptError(what + ": " + problem + "; " + std::to_string(offset) + " of " +
                            std::to_string(size) + " bytes written");
    return {};
}

}  // namespace prendle::decmpfs

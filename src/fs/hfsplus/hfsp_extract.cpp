// Writing HFS+ files out: data forks through their extents, decmpfs-compressed files
// (inline or in the resource fork) and resource forks as AppleDouble files.
#include <algorithm>

#include "fs/hfsplus/decmpfs.h"
#include "fs/hfsplus/hfsp.h"

using namespace prendle;
using namespace prendle::hfs_format;
using prendle::fs::EntryId;
using prendle::fs::ParseSummary;

// --- extraction ----------------------------------------------------------------------

Status HFSP::writeFork(const HfsEntry& file, uint8_t forkType, const ForkData& fork,
                       uint64_t outOffset, const FileHandle& out, Progress& progress) const {
    const ResolvedFork resolved = resolveFork(file.cnid, forkType, fork);
    std::string problem = resolved.problem;
    std::vector<uint8_t> piece(
        std::min<uint64_t>(kReadPieceBytes, std::max<uint64_t>(fork.logicalSize, 1)));
    // A logical size beyond the fork's blocks is damage: only what the blocks hold is written.
    const uint64_t total = forkReadableBytes(fork.logicalSize, fork.totalBlocks);
    if (total < fork.logicalSize && problem.empty())
        problem = "file " + std::to_string(file.cnid) + ": logical size " +
                  std::to_string(fork.logicalSize) + " exceeds its " +
                  std::to_string(fork.totalBlocks) + " blocks; " + std::to_string(total) +
                  " bytes written";
    for (uint64_t offset = 0; offset < total; offset += piece.size()) {
        if (!progress.checkpoint()) return Error{ErrorKind::Stopped, "stopped"};
        const uint64_t length = std::min<uint64_t>(piece.size(), total - offset);
        std::span<uint8_t> bytes(piece.data(), length);
        // Unreadable or unmapped bytes are written as zeros in their place, never shifted.
        if (!readFork(resolved.extents, offset, bytes) && problem.empty())
            problem = "file " + std::to_string(file.cnid) + ": bytes from " +
                      std::to_string(offset) +
                      " unreadable or outside the volume, written as zeros";
        if (auto written = out.writeAt(outOffset + offset, bytes); !written) return written.error();
    }
    if (!problem.empty()) return ioError(problem);
    return {};
}

Status HFSP::writeCompressed(const HfsEntry& file, std::span<const uint8_t> attribute,
                             const FileHandle& out, Progress& progress) const {
    auto decoded = decodeDecmpfsHeader(attribute);
    if (!decoded) return decoded.error();
    const DecmpfsHeader& header = decoded.value();
    const uint32_t type = header.compressionType;
    const uint64_t size = header.uncompressedSize;
    const std::string what = "file " + std::to_string(file.cnid);
    const bool stored = decmpfsStored(type);
    // One unit of the file's bytes at offset: `expected` of them, or the reason why not.
    auto writeUnit = [&](uint64_t offset, std::span<const uint8_t> unit,
                         uint64_t expected) -> Status {
        if (unit.empty() && expected == 0) return {};
        auto plain = stored ? storedDecmpfsUnit(unit, static_cast<size_t>(expected))
                            : inflateDecmpfsUnit(unit, static_cast<size_t>(expected));
        if (!plain) return plain.error();
        if (auto written = out.writeAt(offset, plain.value()); !written) return written.error();
        if (plain.value().size() != expected)
            return corruptError(what + ": block at " + std::to_string(offset) + " inflates to " +
                                std::to_string(plain.value().size()) + " of " +
                                std::to_string(expected) + " bytes");
        return {};
    };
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
    if (type == kDecmpfsZlibInline) {
        if (size > kDecmpfsBlockBytes * 16)
            return corruptError(what + ": inline data claims " + std::to_string(size) + " bytes");
        return writeUnit(0, header.inlineData, size);
    }
    if (type != kDecmpfsZlibResource && type != kDecmpfsStoredResource)
        return unsupportedError(what + " is compressed with " + decmpfsKindName(type) + " (kind " +
                                std::to_string(type) + "), which is not decompressed");

    // The resource fork's block table, then each block in turn. Only what the fork's blocks
    // and the volume hold can be read: that, not the sizes the records claim, bounds the
    // table and every block.
    const ResolvedFork resource = resolveFork(file.cnid, kResourceFork, resourceForkOf(file));
    const uint64_t forkBytes =
        forkReadableBytes(resourceForkOf(file).logicalSize, resourceForkOf(file).totalBlocks);
    std::vector<uint8_t> head(static_cast<size_t>(std::min<uint64_t>(forkBytes, 4096)));
    const bool headRead = readFork(resource.extents, 0, head);
    auto table = decodeDecmpfsTable(type, head, forkBytes, size);
    if (!table)
        return corruptError(what + ": " + table.error().message +
                            (headRead ? "" : "; the start of its resource fork is unreadable"));
    std::string problem;
    std::vector<uint8_t> entries;
    std::vector<uint8_t> unit;
    uint64_t offset = 0;
    uint64_t blocksEnd = 0;
    constexpr uint64_t kEntriesPerRead = 8192;
    for (uint64_t first = 0; first < table.value().count && offset < size && problem.empty();
         first += kEntriesPerRead) {
        if (!progress.checkpoint()) return Error{ErrorKind::Stopped, "stopped"};
        const uint64_t n = std::min(kEntriesPerRead, table.value().count - first);
        entries.resize(static_cast<size_t>(table.value().entriesBytes(n)));
        if (!readFork(resource.extents, table.value().entriesAt(first), entries)) {
            problem = "block table entries from " + std::to_string(first) + " unreadable";
            break;
        }
        const DecmpfsBlocks decodedBlocks =
            decodeDecmpfsBlocks(table.value(), entries, first, forkBytes, blocksEnd);
        blocksEnd = decodedBlocks.end;
        // The first bad block ends the file: what comes after it cannot be placed.
        for (const DecmpfsBlock& block : decodedBlocks.blocks) {
            if (offset >= size) break;
            const uint64_t expected = std::min<uint64_t>(kDecmpfsBlockBytes, size - offset);
            unit.resize(block.length);
            if (!readFork(resource.extents, block.forkOffset, unit)) {
                problem =
                    "resource fork block at " + std::to_string(block.forkOffset) + " unreadable";
                break;
            }
            if (auto written = writeUnit(offset, unit, expected); !written) {
                problem = written.error().message;
                break;
            }
            offset += expected;
        }
        if (problem.empty()) problem = decodedBlocks.problem;
    }
    // A short table is damage: what it covers is written and the rest reported, never a
    // size taken on trust.
    if (problem.empty() && offset < size)
        problem = "block table covers " + std::to_string(offset) + " of " + std::to_string(size) +
                  " bytes";
    if (!problem.empty())
        return corruptError(what + ": " + problem + "; " + std::to_string(offset) + " of " +
                            std::to_string(size) + " bytes written");
    return {};
}

Status HFSP::writeAppleDouble(const HfsEntry& file, const FileHandle& out,
                              Progress& progress) const {
    std::vector<uint8_t> header(kAppleDoubleHeaderBytes, 0);
    auto put32 = [&](size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i) header[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    };
    put32(0, 0x00051607);  // AppleDouble magic
    put32(4, 0x00020000);  // version 2
    header[25] = 2;        // two entries
    put32(26, 9);          // Finder info
    put32(30, 50);
    put32(34, 32);
    put32(38, 2);  // resource fork
    put32(42, static_cast<uint32_t>(kAppleDoubleHeaderBytes));
    // The length of what follows: a damaged fork's logical size can claim more.
    const ForkData fork = resourceForkOf(file);
    put32(46, static_cast<uint32_t>(forkReadableBytes(fork.logicalSize, fork.totalBlocks)));
    put32(50, file.fileType);
    put32(54, file.creator);
    if (auto written = out.writeAt(0, header); !written) return written.error();
    return writeFork(file, kResourceFork, fork, kAppleDoubleHeaderBytes, out,
                     progress);
}

Status HFSP::extractHfsEntry(EntryId id, const FileHandle& out, Progress& progress) const {
    if (id >= entries_.size()) return corruptError("no entry " + std::to_string(id));
    const HfsEntry& file = dataSource(id);
    if (file.kind != 2) return corruptError("entry " + std::to_string(id) + " is a folder");
    if (file.resourceForkOf < entries_.size()) return writeAppleDouble(file, out, progress);
    if ((file.ownerFlags & kOwnerFlagCompressed) != 0) {
        auto found = compressionHeaders_.find(file.cnid);
        if (found != compressionHeaders_.end())
            return writeCompressed(file, found->second, out, progress);
        // A flag without its attribute: the data fork is all there is.
        if (file.size == 0)
            return corruptError("file " + std::to_string(file.cnid) +
                                " is marked compressed but has no com.apple.decmpfs attribute");
    }
    return writeFork(file, kDataFork, dataForkOf(file), 0, out, progress);
}

// Writing HFS+ files out: data forks through their extents, decmpfs-compressed files
// (inline or in the resource fork) and resource forks as AppleDouble files.
#include <algorithm>

#include "fs/common/decmpfs.h"
#include "fs/hfsplus/hfsp.h"

using namespace prendle;
using namespace prendle::hfs_format;
using namespace prendle::decmpfs;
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
    // Only what the fork's blocks and the volume hold can be read.
    const ForkData forkData = resourceForkOf(file);
    const ResolvedFork resource = resolveFork(file.cnid, kResourceFork, forkData);
    decmpfs::ForkReader fork;
    fork.bytes = forkReadableBytes(forkData.logicalSize, forkData.totalBlocks);
    fork.read = [&](uint64_t offset, std::span<uint8_t> bytes) {
        return readFork(resource.extents, offset, bytes);
    };
    return decmpfs::writeDecmpfsFile(attribute, fork, "file " + std::to_string(file.cnid), out,
                                     progress);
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

std::optional<fs::DataLayout> HFSP::layout(EntryId id, std::span<const uint8_t>) const {
    if (id >= entries_.size() || blockSize == 0) return std::nullopt;
    const HfsEntry& file = dataSource(id);  // a hard link's target
    if (file.kind != 2 || file.resourceForkOf < entries_.size() ||
        (file.ownerFlags & kOwnerFlagCompressed) != 0)
        return std::nullopt;
    const ForkData fork = dataForkOf(file);
    const ResolvedFork resolved = resolveFork(file.cnid, kDataFork, fork);
    const uint64_t total = forkReadableBytes(fork.logicalSize, fork.totalBlocks);
    // Missing extents or a size past the blocks: extract() writes zeros or less and says why.
    if (!resolved.problem.empty() || total < fork.logicalSize) return std::nullopt;
    fs::DataLayout layout;
    layout.size = total;
    const uint64_t volumeEnd = volumeBytes() / blockSize * blockSize;
    uint64_t placed = 0;
    for (const HfsExtent& extent : resolved.extents) {
        if (placed == total) break;
        const uint64_t bytes =
            std::min<uint64_t>(uint64_t{extent.blockCount} * blockSize, total - placed);
        const uint64_t at = uint64_t{extent.startBlock} * blockSize;
        // Blocks past the volume's end read as zeros in extract(), which reports them.
        if (at > volumeEnd || bytes > volumeEnd - at) return std::nullopt;
        if (!layout.pieces.empty() &&
            layout.pieces.back().volumeOffset + layout.pieces.back().length == at)
            layout.pieces.back().length += bytes;
        else
            layout.pieces.push_back({at, bytes});
        placed += bytes;
    }
    if (placed < total) return std::nullopt;
    return layout;
}

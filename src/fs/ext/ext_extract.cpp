// Writing an ext entry's data out: extraction through the block map or extent tree, inline
// data and symbolic links, and the save's planned layout of the same pieces.
#include <algorithm>

#include "common/checked.h"
#include "fs/ext/ext2_class.h"

using prendle::divideRoundingUp;
using prendle::Error;
using prendle::ErrorKind;
using prendle::Progress;
using prendle::Status;
using prendle::fs::EntryId;
namespace format = prendle::ext_format;

namespace {

// A fast symbolic link keeps its target in i_block; those bytes are no block numbers.
bool isFastSymlink(const format::Inode& inode) {
    if (!inode.isSymlink() || inode.size >= 60) return false;
    if ((inode.flags & format::kInodeInlineData) != 0) return false;
    // e2fsprogs may give a short target an extent tree of its own.
    if ((inode.flags & format::kInodeExtents) != 0 && inode.blockArea.size() >= 2 &&
        (inode.blockArea[0] | inode.blockArea[1] << 8) == format::kExtentMagic)
        return false;
    return true;
}

}  // namespace

Status ext2Class::extract(EntryId id, const prendle::FileHandle& out, Progress& progress) {
    if (id >= entries_.size())
        return prendle::corruptError("entry " + std::to_string(id) + " does not exist");
    const ExtEntry& entry = entries_[id];
    const std::string name(nameOf(entry));
    if (entry.isFolder()) return prendle::unsupportedError("\"" + name + "\" is a folder");
    if (entry.inode == 0)
        return prendle::corruptError("\"" + name + "\" lost its inode number when it was removed");
    auto bytes = readInode(entry.inode);
    if (!bytes) return bytes.error();
    const format::Inode inode = format::decodeInode(bytes.value());
    const uint64_t size = inode.size;
    const auto& sb = superblock_;

    // Symbolic links are saved as small files holding the target.
    if (isFastSymlink(inode)) {
        if (Status written = out.writeAt(0, inode.blockArea.first(size)); !written) return written;
        return out.truncate(size);
    }
    if ((inode.flags & format::kInodeInlineData) != 0) {
        if (size > sb.volumeBytes())
            return prendle::corruptError("inode " + std::to_string(entry.inode) + " claims " +
                                         std::to_string(size) + " inline bytes on a " +
                                         std::to_string(sb.volumeBytes()) + "-byte volume");
        const auto head = inode.blockArea.first(std::min<uint64_t>(size, inode.blockArea.size()));
        if (Status written = out.writeAt(0, head); !written) return written;
        if (size > head.size()) {
            const auto tail = format::inlineDataAttribute(bytes.value());
            const auto used = tail.first(std::min<uint64_t>(tail.size(), size - head.size()));
            if (Status written = out.writeAt(head.size(), used); !written) return written;
        }
        // Bytes past the inline data read as zeros, as the kernel and e2fsck take them.
        return out.truncate(size);
    }

    const uint64_t blockLimit = divideRoundingUp(size, sb.blockSize);
    std::vector<uint8_t> buffer;
    uint64_t unreadable = 0;
    uint64_t mappedBlocks = 0;
    uint64_t mappedEnd = 0;  // the end of the last mapped block, in bytes
    Status mapped = forEachRun(inode, blockLimit, [&](const Run& run) -> Status {
        mappedEnd =
            std::max(mappedEnd, std::min(size, (run.logicalBlock + run.blockCount) * sb.blockSize));
        if (run.unwritten) return {};  // reads as zeros: left to the final length
        mappedBlocks += run.blockCount;
        const uint64_t firstByte = run.logicalBlock * sb.blockSize;
        const uint64_t length = std::min(run.blockCount * sb.blockSize, size - firstByte);
        for (uint64_t done = 0; done < length;) {
            if (!progress.checkpoint()) return Error{ErrorKind::Stopped, "stopped"};
            buffer.assign(std::min(ext2Class::kReadPiece, length - done), 0);
            if (!volumeView().readAt(run.physicalBlock * sb.blockSize + done, buffer)) {
                // Zeros stand in for what cannot be read; every later byte keeps its place.
                unreadable += buffer.size();
                std::fill(buffer.begin(), buffer.end(), uint8_t{0});
            }
            if (Status written = out.writeAt(firstByte + done, buffer); !written) return written;
            done += buffer.size();
        }
        return {};
    });
    if (!mapped && mapped.error().kind != ErrorKind::Corrupt) return mapped;
    // A sparse file may be far larger than its volume: its holes are zeros. Only a size
    // beyond what the inode's map can address at all is damage; the file then ends with
    // its last mapped block.
    const bool extents = (inode.flags & format::kInodeExtents) != 0;
    if (size > format::addressableBytes(sb, extents)) {
        if (Status cut = out.truncate(mappedEnd); !cut) return cut;
        return prendle::corruptError("inode " + std::to_string(entry.inode) + " claims " +
                                     std::to_string(size) + " bytes, more than its " +
                                     (extents ? "extents" : "block map") +
                                     " can address; written up to its last mapped block (" +
                                     std::to_string(mappedEnd) + " bytes)");
    }
    if (Status cut = out.truncate(size); !cut) return cut;
    if (!mapped)
        return prendle::corruptError("inode " + std::to_string(entry.inode) + ": " +
                                     mapped.error().message + "; those blocks are left as zeros");
    if (unreadable > 0)
        return prendle::ioError("inode " + std::to_string(entry.inode) + ": " +
                                std::to_string(unreadable) +
                                " bytes could not be read and are left as zeros");
    if (entry.deleted && mappedBlocks == 0 && size > 0)
        return prendle::corruptError("removed inode " + std::to_string(entry.inode) +
                                     " keeps no block map; its data cannot be located");
    return {};
}

std::optional<prendle::fs::ByteRange> ext2Class::layoutSource(EntryId id) const {
    if (id >= entries_.size() || entries_[id].isFolder() || entries_[id].inode == 0)
        return std::nullopt;
    auto at = inodeOffset(entries_[id].inode);
    if (!at) return std::nullopt;
    return prendle::fs::ByteRange{at.value(), superblock_.inodeSize};
}

std::optional<prendle::fs::DataLayout> ext2Class::layout(EntryId id,
                                                         std::span<const uint8_t> source) const {
    // Inline data, damage and maps with gaps out of order are extract()'s to write and report.
    if (!layoutSource(id) || source.size() != superblock_.inodeSize) return std::nullopt;
    const format::Inode inode = format::decodeInode(source);
    const auto& sb = superblock_;
    const uint64_t size = inode.size;
    prendle::fs::DataLayout layout;
    layout.size = size;
    if (isFastSymlink(inode)) {
        const auto target = inode.blockArea.first(size);
        layout.inlineBytes.assign(target.begin(), target.end());
        return layout;
    }
    if ((inode.flags & format::kInodeInlineData) != 0 || size > sb.volumeBytes())
        return std::nullopt;
    uint64_t position = 0;
    bool ordered = true;
    Status mapped = forEachRun(inode, divideRoundingUp(size, sb.blockSize), [&](const Run& run) {
        const uint64_t firstByte = run.logicalBlock * sb.blockSize;
        if (firstByte < position) {
            ordered = false;
            return Status{};
        }
        if (run.unwritten) return Status{};  // reads as zeros: a hole
        const uint64_t length = std::min(run.blockCount * sb.blockSize, size - firstByte);
        if (firstByte > position)
            layout.pieces.push_back({prendle::fs::kHole, firstByte - position});
        layout.pieces.push_back({run.physicalBlock * sb.blockSize, length});
        position = firstByte + length;
        return Status{};
    });
    if (!mapped || !ordered) return std::nullopt;
    if (entries_[id].deleted && layout.pieces.empty() && size > 0) return std::nullopt;
    return layout;
}


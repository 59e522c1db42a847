// The XFS parse: the superblock (or a copy), the inode B-trees and chunks, the folders'
// records, the free space and the removed inodes that still hold their data.
#include "fs/xfs/xfs_file_system.h"

#include <algorithm>
#include <cstdio>
#include <deque>

#include "common/checked.h"
#include "common/linux_names.h"
#include "volumes/boot_sector.h"

namespace prendle::fs {

namespace format = xfs_format;
using format::Superblock;

namespace {

// Pieces read at once: inode chunks and folder blocks.
constexpr uint64_t kReadPiece = 1 << 20;
// Folder records kept in all; beyond it the volume is taken as damaged.
constexpr uint64_t kMaxRecords = 50'000'000;
// A metadata file of the volume (newer volumes keep quotas and realtime maps in a
// metadata folder of their own).
constexpr uint64_t kInodeFlag2Metadata = uint64_t{1} << 63;

}  // namespace

XfsFileSystem::XfsFileSystem(const VolumeView& view, VolumeInfo volume)
    : FileSystem(view), volume_(std::move(volume)) {}

// ---------------------------------------------------------------------------------------
// Superblock

Status XfsFileSystem::findSuperblock(Progress& progress, ParseSummary& summary) {
    // Shared by the primary read and both lambdas; decodeAt resets it on each use.
    std::vector<uint8_t> bytes(512);
    // Decodes a superblock from the first 512 bytes. On version 5 the whole sector is read again
    // and must pass its checksum, or the place gives nothing.
    auto decodeAt = [&](uint64_t offset) -> std::optional<Superblock> {
        bytes.assign(512, 0);
        if (!view().readAt(offset, bytes)) return std::nullopt;
        auto decoded = format::decodeSuperblock(bytes);
        if (!decoded) return std::nullopt;
        if (decoded.value().v5()) {
            bytes.resize(decoded.value().sectorSize);
            if (!view().readAt(offset, bytes) ||
                !format::checksumHolds(bytes, format::kSuperblockCrcAt))
                return std::nullopt;
        }
        return decoded.value();
    };
    // A copy counts only where its own geometry puts a group's start.
    auto secondaryAt = [&](uint64_t offset) -> std::optional<Superblock> {
        auto copy = decodeAt(offset);
        if (!copy) return std::nullopt;
        // The group size comes from the copy's own fields. For example, agBlocks 65536 and
        // blockLog 12 give 256 MiB, so a copy at byte 536870912 counts as group 2 when it claims
        // more than 2 groups.
        const uint64_t groupBytes = uint64_t{copy->agBlocks} << copy->blockLog;
        // Offset 0 is the primary's place, not a copy's, and an offset past the copy's own group
        // count cannot be one of its groups.
        if (offset == 0 || offset % groupBytes != 0 || offset / groupBytes >= copy->agCount)
            return std::nullopt;
        return copy;
    };

    if (!view().readAt(0, bytes))
        return ioError("the XFS superblock at byte 0 is unreadable");
    auto primary = format::decodeSuperblock(bytes);
    std::string firstProblem;
    if (primary) {
        sb_ = primary.value();
        superblockOffset_ = 0;
        // Version 4 superblocks carry no checksum, so a primary that decodes is used as it stands.
        if (!sb_.v5()) return {};
        bytes.resize(sb_.sectorSize);
        // The full sector is read again because the checksum covers the whole sector, not only the
        // first 512 bytes.
        if (view().readAt(0, bytes) && format::checksumHolds(bytes, format::kSuperblockCrcAt))
            return {};
        // A primary whose checksum fails is damaged: the copy at group 1 serves if it holds.
        const uint64_t groupBytes = uint64_t{sb_.agBlocks} << sb_.blockLog;
        // Group 1's copy exists only when the volume has more than one group.
        if (sb_.agCount > 1)
            if (auto copy = secondaryAt(groupBytes)) {
                sb_ = *copy;
                superblockOffset_ = groupBytes;
                superblockIsCopy_ = true;
                summary.warn("the primary superblock's checksum fails; the copy of group 1 at "
                             "byte " + std::to_string(groupBytes) + " was used");
                return {};
            }
        // The primary's decoded values stay in sb_ and are used despite the failed checksum.
        summary.warn("the superblock's checksum fails and no copy holds; its values are used");
        return {};
    }
    // An unsupported volume stops here. Searching for copies is only for damage.
    if (primary.error().kind == ErrorKind::Unsupported) return primary.error();
    firstProblem = primary.error().message;
    // The primary is unusable: look for a group's copy, sector by sector, in large reads.
    progress.status("searching for a copy of the superblock....");
    // One progress step per 1 MiB window, with one extra so a final partial window still counts.
    progress.progressRange(0, view().length / kReadPiece + 1);
    std::vector<uint8_t> window(kReadPiece);
    for (uint64_t start = 0; start < view().length; start += kReadPiece) {
        if (!progress.checkpoint()) return Error{ErrorKind::Stopped, "stopped"};
        progress.progressPos(start / kReadPiece + 1);
        const uint64_t length = std::min<uint64_t>(window.size(), view().length - start);
        std::span<uint8_t> piece(window.data(), length);
        (void)view().readAt(start, piece);
        // Only sector starts at 512-byte steps are tried. The first window skips byte 0, the
        // primary that already failed, and each try needs four bytes for the signature.
        for (uint64_t at = start == 0 ? 512 : 0; at + 4 <= length; at += 512) {
            // The four signature bytes must open the sector before the costlier decode and
            // checksum are tried.
            if (piece[at] != 'X' || piece[at + 1] != 'F' || piece[at + 2] != 'S' ||
                piece[at + 3] != 'B')
                continue;
            if (auto copy = secondaryAt(start + at)) {
                sb_ = *copy;
                superblockOffset_ = start + at;
                superblockIsCopy_ = true;
                summary.warn("the primary superblock is damaged (" + firstProblem +
                             "); the copy at byte " + std::to_string(start + at) + " was used");
                return {};
            }
        }
    }
    // No copy was found anywhere, so the primary's own problem is what the caller sees.
    return corruptError(firstProblem);
}

// Groups are counted by rounding up, so a last group cut short by the disk still counts. For
// example, a 1 GiB disk with 256 MiB groups and a claim of 1000 gives 4.
uint32_t XfsFileSystem::groupsOnDisk() const {
    // A damaged count may claim billions of groups; those past the disk hold nothing to read.
    const uint64_t groupBytes = uint64_t{sb_.agBlocks} << sb_.blockLog;
    return static_cast<uint32_t>(
        std::min<uint64_t>(sb_.agCount, (view().length + groupBytes - 1) / groupBytes));
}

// ---------------------------------------------------------------------------------------
// Inode B-trees and inode chunks

template <class OnLeaf>
void XfsFileSystem::walkGroupTree(uint32_t group, uint32_t root, uint32_t levels,
                                  uint32_t magicV4, uint32_t magicV5, size_t recordBytes,
                                  size_t keyBytes, const OnLeaf& onLeaf,
                                  std::string& problem) const {
    // As in forkExtents, only the first problem is kept, and the walk goes on past damage.
    auto fail = [&](std::string text) {
        if (problem.empty()) problem = std::move(text);
    };
    // The multiply binds before the shift, so this is the group's first block turned into bytes.
    const uint64_t groupStart = uint64_t{group} * sb_.agBlocks << sb_.blockLog;
    // The last group may be shorter than agBlocks; its real size is what remains of dataBlocks.
    const uint64_t groupBlocks =
        std::min<uint64_t>(sb_.agBlocks, sb_.dataBlocks - uint64_t{group} * sb_.agBlocks);
    if (levels == 0 || levels > format::kMaxBtreeLevels)
        return fail("a B-tree of " + std::to_string(levels) + " levels");
    struct Pending {
        uint32_t block;
        uint32_t level;
    };
    // The root is read first and must show level levels-1. Each step down expects one level less.
    std::vector<Pending> stack{{root, levels - 1}};
    std::vector<uint32_t> visited;
    std::vector<uint8_t> block(sb_.blockSize);
    // Pointers in these group trees are 4-byte, group-relative block numbers.
    const size_t pointerBytes = 4;
    while (!stack.empty()) {
        const Pending at = stack.back();
        stack.pop_back();
        // Block 0 holds the group's headers, so no tree block can be there. Blocks past the
        // group's end are refused too.
        if (at.block == 0 || at.block >= groupBlocks) {
            fail("B-tree block " + std::to_string(at.block) + " lies outside the group");
            continue;
        }
        // A sound tree names each block once; a repeat would loop or count twice.
        auto place = std::lower_bound(visited.begin(), visited.end(), at.block);
        if (place != visited.end() && *place == at.block) {
            fail("B-tree block " + std::to_string(at.block) + " is used twice");
            continue;
        }
        visited.insert(place, at.block);
        // The group-relative block number is turned into a byte offset from the group's start.
        if (!view().readAt(groupStart + (uint64_t{at.block} << sb_.blockLog), block)) {
            fail("B-tree block " + std::to_string(at.block) + " is unreadable");
            continue;
        }
        auto header = format::decodeBtreeBlock(block, false, sb_.v5(), magicV4, magicV5);
        if (!header) {
            fail("B-tree block " + std::to_string(at.block) + ": " + header.error().message);
            continue;
        }
        if (header.value().level != at.level) {
            fail("B-tree block " + std::to_string(at.block) + " of level " +
                 std::to_string(header.value().level) + " where level " +
                 std::to_string(at.level) + " belongs");
            continue;
        }
        const size_t headerBytes = header.value().headerBytes;
        size_t count = header.value().recordCount;
        // A leaf's records go to onLeaf as one span, with the count cut to what fits in the block.
        if (at.level == 0) {
            const size_t room = (block.size() - headerBytes) / recordBytes;
            if (count > room) {
                fail("B-tree leaf " + std::to_string(at.block) + " claims " +
                     std::to_string(count) + " records");
                count = room;
            }
            onLeaf(std::span<const uint8_t>(block).subspan(headerBytes, count * recordBytes),
                   count);
            continue;
        }
        // Node slots hold a key and a 4-byte pointer; keyBytes differs between the inode and
        // free-space trees.
        const size_t room = (block.size() - headerBytes) / (keyBytes + pointerBytes);
        if (count > room) {
            fail("B-tree node " + std::to_string(at.block) + " claims " + std::to_string(count) +
                 " pointers");
            count = room;
        }
        const size_t pointers =
            format::btreePointerOffset(block.size(), headerBytes, keyBytes, pointerBytes);
        // Reverse order makes the leftmost child pop first. Each child number is read as
        // big-endian 32-bit.
        for (size_t i = count; i-- > 0;) {
            const size_t p = pointers + i * pointerBytes;
            const uint32_t child = uint32_t{block[p]} << 24 | uint32_t{block[p + 1]} << 16 |
                                   uint32_t{block[p + 2]} << 8 | block[p + 3];
            stack.push_back({child, at.level - 1});
        }
    }
}

void XfsFileSystem::scanGroups(Progress& progress, ParseSummary& summary) {
    const uint32_t groups = groupsOnDisk();
    // Groups past the disk are reported once and not read.
    if (groups < sb_.agCount)
        summary.warn("groups " + std::to_string(groups) + " to " + std::to_string(sb_.agCount - 1) +
                     " lie past the end of the disk");
    progress.progressRange(0, groups);
    std::vector<uint8_t> sector(sb_.sectorSize);
    std::vector<format::InodeChunk> chunks;
    for (uint32_t group = 0; group < groups; ++group) {
        if (!progress.checkpoint()) {
            summary.stopped = true;
            return;
        }
        progress.status(countText("reading allocation group %llu of %llu ", group + 1, groups));
        progress.progressPos(group + 1);
        const uint64_t groupStart = uint64_t{group} * sb_.agBlocks << sb_.blockLog;
        const std::string where = "group " + std::to_string(group);
        // The inode header is read from the group's third sector.
        if (!view().readAt(groupStart + 2 * uint64_t{sb_.sectorSize}, sector)) {
            summary.warn(where + ": the inode header at byte " +
                         std::to_string(groupStart + 2 * uint64_t{sb_.sectorSize}) +
                         " is unreadable");
            continue;
        }
        auto agi = format::decodeAgi(sector, sb_.freeInodeBtree());
        if (!agi) {
            summary.warn(where + ": " + agi.error().message);
            continue;
        }
        // A failed checksum is only reported; the header is still used.
        if (sb_.v5() && !format::checksumHolds(sector, format::kAgiCrcAt))
            summary.warn(where + ": the inode header's checksum fails");
        // A header naming another group is reported, but its tree is still walked as this group's.
        if (agi.value().sequence != group)
            summary.warn(where + ": the inode header names group " +
                         std::to_string(agi.value().sequence));
        chunks.clear();
        const bool sparse = sb_.sparseInodes();
        // Both tree walks append to the same list, so the main tree's records come before the
        // free-inode tree's.
        auto collect = [&](std::span<const uint8_t> records, size_t count) {
            for (size_t i = 0; i < count; ++i)
                chunks.push_back(format::decodeInodeChunk(records.subspan(i * 16, 16), sparse));
        };
        std::string problem;
        // An empty group has no tree to walk.
        if (agi.value().count > 0)
            walkGroupTree(group, agi.value().root, agi.value().levels, format::kInodeBtreeMagic,
                          format::kInodeBtreeMagicV5, 16, 4, collect, problem);
        if (!problem.empty()) summary.warn(where + ": inode B-tree: " + problem);
        // The free-inode tree lists the chunks with free inodes again: where the main
        // tree is damaged, its records still lead to them.
        if (sb_.freeInodeBtree() && agi.value().freeLevels > 0) {
            std::string freeProblem;
            walkGroupTree(group, agi.value().freeRoot, agi.value().freeLevels,
                          format::kFreeInodeMagic, format::kFreeInodeMagicV5, 16, 4, collect,
                          freeProblem);
            if (!freeProblem.empty())
                summary.warn(where + ": free-inode B-tree: " + freeProblem);
        }
        // Duplicates from the two trees are removed inside scanChunks.
        scanChunks(group, chunks, summary);
    }
}

void XfsFileSystem::scanChunks(uint32_t group, std::vector<format::InodeChunk>& chunks,
                               ParseSummary& summary) {
    // Both trees may list a chunk; the main tree's record comes first and is kept.
    std::stable_sort(chunks.begin(), chunks.end(),
                     [](const auto& a, const auto& b) { return a.startInode < b.startInode; });
    chunks.erase(std::unique(chunks.begin(), chunks.end(),
                             [](const auto& a, const auto& b) {
                                 return a.startInode == b.startInode;
                             }),
                 chunks.end());
    const uint64_t groupBlocks =
        std::min<uint64_t>(sb_.agBlocks, sb_.dataBlocks - uint64_t{group} * sb_.agBlocks);
    // The number of inode slots the group's blocks can hold; a chunk reaching past it lies outside
    // the group.
    const uint64_t groupInodes = groupBlocks << sb_.inodesPerBlockLog;
    const uint64_t inodeSize = sb_.inodeSize;
    std::vector<uint8_t> buffer;
    uint64_t outside = 0;
    for (size_t first = 0; first < chunks.size();) {
        // Chunks close together on the disk are read at once.
        size_t last = first;
        const uint64_t start = chunks[first].startInode;
        uint64_t end = start;
        while (last < chunks.size()) {
            const uint64_t chunkStart = chunks[last].startInode;
            // A chunk past the group's end ends the batch. When it is the first chunk of a batch,
            // it is counted as outside below.
            if (chunkStart + format::kInodesPerChunk > groupInodes) break;
            // A batch also ends when the gap to the next chunk is over 65536 bytes, or when the
            // whole span would pass kReadPiece. The first chunk of a batch is always taken.
            if (last > first && ((chunkStart - end) * inodeSize > 65536 ||
                                 (chunkStart + format::kInodesPerChunk - start) * inodeSize >
                                     kReadPiece))
                break;
            end = chunkStart + format::kInodesPerChunk;
            ++last;
        }
        if (last == first) {
            ++outside;
            ++first;
            continue;
        }
        // Byte offset of the batch's first inode. The buffer covers every inode from there to the
        // end of its last chunk, gaps included.
        const uint64_t at = sb_.inodeOffset(group, static_cast<uint32_t>(start));
        buffer.assign((end - start) * inodeSize, 0);
        // When the batch read fails, each chunk is read on its own below.
        bool whole = view().readAt(at, buffer);
        for (size_t c = first; c < last; ++c) {
            const format::InodeChunk& chunk = chunks[c];
            const uint64_t chunkAt = (chunk.startInode - start) * inodeSize;
            if (!whole) {
                // Read again chunk by chunk, so one bad sector costs only its own inodes.
                std::span<uint8_t> own(buffer.data() + chunkAt, format::kInodesPerChunk * inodeSize);
                if (!view().readAt(at + chunkAt, own)) {
                    summary.warn("group " + std::to_string(group) + ": the inode chunk at inode " +
                                 std::to_string(chunk.startInode) + " is unreadable");
                    continue;
                }
            }
            for (uint32_t i = 0; i < format::kInodesPerChunk; ++i) {
                // Inodes the chunk record marks as not present are skipped.
                if (!chunk.present(i)) continue;
                // The group number sits in the bits above agInodeBits and the group-relative inode
                // number below it.
                const uint64_t number =
                    (uint64_t{group} << sb_.agInodeBits()) | (chunk.startInode + i);
                // The free flag from the chunk record decides whether the inode is taken as live
                // or kept as a removal candidate.
                takeInode(number,
                          std::span<const uint8_t>(buffer).subspan(chunkAt + i * inodeSize,
                                                                   inodeSize),
                          chunk.free(i), summary);
            }
        }
        first = last;
    }
    if (outside > 0)
        summary.warn("group " + std::to_string(group) + ": " + std::to_string(outside) +
                     " inode chunks lie outside the group");
}

void XfsFileSystem::takeInode(uint64_t number, std::span<const uint8_t> bytes, bool free,
                              ParseSummary& summary) {
    auto decoded = format::decodeInode(bytes, sb_.v5());
    if (free) {
        // A free inode may still keep what it held: a core whose extents were never
        // cleared (the log not yet written back), or extents left in its literal area.
        if (!decoded) return;
        const format::Inode& inode = decoded.value();
        // A free inode that still has its mode, a non-realtime extent or B-tree fork, and a
        // non-zero extent count may still map its old data.
        const bool keepsFork = inode.mode != 0 && !inode.realtime() &&
                               (inode.format == format::ForkFormat::Extents ||
                                inode.format == format::ForkFormat::Btree) &&
                               inode.extentCount > 0;
        // A cleared inode qualifies only when keptExtents reads at least one record from its
        // literal area.
        const bool keepsLiteral = inode.mode == 0 && inode.format == format::ForkFormat::Extents &&
                                  !keptExtents(inode.dataFork).empty();
        if (keepsFork || keepsLiteral)
            candidates_.push_back({number, 0, std::vector<uint8_t>(bytes.begin(), bytes.end())});
        return;
    }
    // A live inode that fails to decode, or names another number, is only counted and reported in
    // the parse's summary.
    if (!decoded || (sb_.v5() && decoded.value().number != number)) {
        ++unreadableInodes_;
        return;
    }
    const format::Inode& inode = decoded.value();
    if (inode.mode == 0) return;  // allocated but not yet set up
    InodeRecord record;
    record.number = number;
    record.mode = inode.mode;
    record.state = InodeState::Live;
    record.size = inode.size;
    // Only version 3 inodes carry a creation time; older ones use the change time instead.
    record.created = inode.version == 3 ? inode.created : inode.changed;
    record.modified = inode.modified;
    record.accessed = inode.accessed;
    record.volumeOwn = (inode.flags2 & kInodeFlag2Metadata) != 0 ||
                       number == sb_.realtimeBitmapInode || number == sb_.realtimeSummaryInode ||
                       number == sb_.userQuotaInode || number == sb_.groupQuotaInode ||
                       number == sb_.projectQuotaInode || number == sb_.metadataDirInode ||
                       // mkfs writes the groups' copies before it makes the realtime maps,
                       // so a copy names none of them: the volume's own files are the ones
                       // made with a bare regular mode and no permission bits.
                       (superblockIsCopy_ && inode.mode == format::kModeRegular);
    inodes_.push_back(record);
    // Only folders go on, and none once more than kMaxRecords records are held.
    if (!inode.isDirectory() || records_.size() > kMaxRecords) return;
    if (inode.format == format::ForkFormat::Local) {
        // A short-form folder is read at once: its records are in the bytes at hand.
        std::string problem;
        const uint64_t first = records_.size();
        // Records are taken exactly as parsed, with removed ones not asked for.
        readFolder(number, inode, false,
                   [&](const format::DirectoryRecord& found) {
                       if (auto name = addStoredName(names_, found.name, summary))
                           records_.push_back({found.inode, *name, found.fileType, false});
                   },
                   problem);
        if (!problem.empty())
            summary.warn("folder inode " + std::to_string(number) + ": " + problem);
        // The folder is stored as its inode, the index of its first record, and its record count.
        folders_.push_back({number, first, records_.size() - first});
        return;
    }
    // The sort key for readFolders. Folders with no extent in the inode, such as B-tree forks, get
    // the largest value and are read last.
    uint64_t firstBlock = ~uint64_t{0};
    if (inode.format == format::ForkFormat::Extents && inode.dataFork.size() >= 16)
        firstBlock = format::decodeExtent(inode.dataFork.first(16)).startBlock;
    // Block-based folders are read later in readFolders, from this copy of the inode.
    pendingFolders_.push_back({number, firstBlock, std::vector<uint8_t>(bytes.begin(), bytes.end())});
}

bool XfsFileSystem::addEntry(const Entry& entry, uint32_t parent, ParseSummary& summary) {
    // The entry's type is moved into mode position to test for a folder. A refusal is reported
    // only when the tree is full at kMaxEntries.
    if (tree_.add(parent, (uint32_t{entry.type} << 12) == format::kModeDirectory) == kNoIndex) {
        if (tree_.size() == kMaxEntries) summary.warn("more than 2^32 entries; the rest are not listed");
        return false;
    }
    entries_.push_back(entry);
    return true;
}

// ---------------------------------------------------------------------------------------
// Folders

void XfsFileSystem::readFolders(Progress& progress, ParseSummary& summary) {
    // In the order of their first blocks, so the reads run through the disk once.
    std::stable_sort(pendingFolders_.begin(), pendingFolders_.end(),
                     [](const PendingFork& a, const PendingFork& b) {
                         return a.firstBlock < b.firstBlock;
                     });
    progress.progressRange(0, pendingFolders_.size());
    uint64_t done = 0;
    for (PendingFork& pending : pendingFolders_) {
        if (!progress.checkpoint()) {
            summary.stopped = true;
            break;
        }
        // The status is refreshed every 64 folders: at the 1st, 65th, 129th and so on.
        if (++done % 64 == 1) {
            progress.status(countText("reading folder %llu of %llu ", done, pendingFolders_.size()));
            progress.progressPos(done);
        }
        // The saved inode bytes are decoded again; a copy that fails is skipped.
        auto inode = format::decodeInode(pending.bytes, sb_.v5());
        if (!inode) continue;
        const uint64_t first = records_.size();
        std::string problem;
        readFolder(pending.inode, inode.value(), true,
                   [&](const format::DirectoryRecord& found) {
                       // The self and parent links are dropped; they name no new entry.
                       if (found.name == "." || found.name == "..") return;
                       if (auto name = addStoredName(names_, found.name, summary))
                           records_.push_back({found.inode, *name, found.fileType, found.deleted});
                   },
                   problem);
        if (!problem.empty())
            summary.warn("folder inode " + std::to_string(pending.inode) + ": " + problem);
        // A removed record that repeats a live one of the folder, or an earlier removed
        // one, adds nothing.
        auto key = [&](const Record& r) {
            return std::pair(r.inode, names_.view(r.name));
        };
        std::vector<std::pair<uint64_t, std::string_view>> seen;
        for (uint64_t i = first; i < records_.size(); ++i)
            if (!records_[i].deleted) seen.push_back(key(records_[i]));
        std::sort(seen.begin(), seen.end());
        // The folder's records are compacted in place: survivors move down and the rest is cut off
        // after the loop.
        uint64_t kept = first;
        for (uint64_t i = first; i < records_.size(); ++i) {
            if (records_[i].deleted) {
                const auto k = key(records_[i]);
                auto place = std::lower_bound(seen.begin(), seen.end(), k);
                if (place != seen.end() && *place == k) continue;
                seen.insert(place, k);
            }
            records_[kept++] = records_[i];
        }
        records_.resize(kept);
        folders_.push_back({pending.inode, first, records_.size() - first});
        // The inode copy is freed as soon as its folder is read.
        std::vector<uint8_t>().swap(pending.bytes);
        // Reading stops once the record count passes the limit, and the rest of the folders stay
        // unread.
        if (records_.size() > kMaxRecords) {
            summary.warn("more than " + std::to_string(kMaxRecords) +
                         " folder records; the rest are not read");
            break;
        }
    }
    pendingFolders_.clear();
    pendingFolders_.shrink_to_fit();
}

// ---------------------------------------------------------------------------------------
// Free space and removed inodes

void XfsFileSystem::loadFreeSpace(ParseSummary& summary) {
    const uint32_t groups = groupsOnDisk();
    // Each group stays unknown until its free-space tree is walked without any problem.
    freeSpaceKnown_.assign(groups, false);
    std::vector<uint8_t> sector(sb_.sectorSize);
    for (uint32_t group = 0; group < groups; ++group) {
        const uint64_t groupStart = uint64_t{group} * sb_.agBlocks << sb_.blockLog;
        const uint64_t groupBlocks =
            std::min<uint64_t>(sb_.agBlocks, sb_.dataBlocks - uint64_t{group} * sb_.agBlocks);
        // The free-space header is read from the group's second sector. An unreadable or
        // wrong-group header leaves the group unknown without a warning.
        if (!view().readAt(groupStart + sb_.sectorSize, sector)) continue;
        auto agf = format::decodeAgf(sector);
        if (!agf || agf.value().sequence != group) continue;
        std::string problem;
        const size_t before = freeRuns_.size();
        // Free-space leaf records are 8 bytes, and node keys are 8 bytes.
        walkGroupTree(
            group, agf.value().freeRoot, agf.value().freeLevels, format::kFreeSpaceMagic,
            format::kFreeSpaceMagicV5, 8, 8,
            [&](std::span<const uint8_t> records, size_t count) {
                for (size_t i = 0; i < count; ++i) {
                    const auto r = records.subspan(i * 8, 8);
                    // Each record is a big-endian 32-bit start block, relative to the group, and a
                    // 32-bit length.
                    const uint64_t start = uint64_t{r[0]} << 24 | uint64_t{r[1]} << 16 |
                                           uint64_t{r[2]} << 8 | r[3];
                    const uint64_t length = uint64_t{r[4]} << 24 | uint64_t{r[5]} << 16 |
                                            uint64_t{r[6]} << 8 | r[7];
                    // A run must be non-empty and lie inside the group. For example, with 1000
                    // blocks, start 990 and length 20 is refused.
                    if (length == 0 || start >= groupBlocks || length > groupBlocks - start) {
                        if (problem.empty()) problem = "a free extent outside the group";
                        continue;
                    }
                    // Runs are stored as group*agBlocks+start, a linear block number, not the file
                    // system's group-shifted block number.
                    freeRuns_.push_back({uint64_t{group} * sb_.agBlocks + start, length});
                }
            },
            problem);
        // Where the tree is damaged nothing of the group counts as free: a removed file
        // must never take blocks that may belong to a live one.
        if (problem.empty()) {
            freeSpaceKnown_[group] = true;
        } else {
            // Any runs this group added are removed, so its free space is wholly unknown.
            freeRuns_.resize(before);
            summary.warn("group " + std::to_string(group) + ": free-space B-tree: " + problem);
        }
    }
    // Sorted by start for the binary search in blocksFree.
    std::sort(freeRuns_.begin(), freeRuns_.end(),
              [](const FreeRun& a, const FreeRun& b) { return a.start < b.start; });
}

FreeSpace XfsFileSystem::unallocatedRanges() const {
    const uint32_t groups = groupsOnDisk();
    // The free space is unknown before the parse has run, or when the groups read differ from the
    // groups now on disk.
    if (entries_.empty() || groups == 0 || freeSpaceKnown_.size() != groups)
        return FreeSpace::unknown("the free-space B-trees were not read");
    for (uint32_t group = 0; group < groups; ++group)
        if (!freeSpaceKnown_[group])
            return FreeSpace::unknown("group " + std::to_string(group) +
                                      "'s free-space B-tree is damaged or unreadable");
    FreeRanges free;
    for (const FreeRun& run : freeRuns_) {
        // A group's first blocks hold its headers: a tree that frees them is not to be trusted.
        if (run.start % sb_.agBlocks == 0)
            return FreeSpace::unknown("the free-space B-tree of group " +
                                      std::to_string(run.start / sb_.agBlocks) +
                                      " frees the group's header block");
        // Linear block numbers become byte ranges. Adding stops when free.add refuses a range.
        if (!free.add(run.start << sb_.blockLog, run.count << sb_.blockLog)) break;
    }
    // Ranges are bounded by the smaller of the volume's claimed size and the disk's length.
    return FreeSpace::from(free, "the free-space B-trees", std::min(sb_.volumeBytes(), view().length));
}

bool XfsFileSystem::blocksFree(const std::vector<format::Extent>& extents) const {
    for (const format::Extent& extent : extents) {
        if (!sb_.blockRunFits(extent.startBlock, extent.blockCount)) return false;
        // The file system's block number holds the group above agBlockLog bits. For example, with
        // agBlockLog 16 and agBlocks 60000, the block (2<<16)+100 is group 2 at linear block
        // 120100.
        const uint64_t group = extent.startBlock >> sb_.agBlockLog;
        if (group >= freeSpaceKnown_.size() || !freeSpaceKnown_[group]) return false;
        const uint64_t linear = group * sb_.agBlocks +
                                (extent.startBlock & ((uint64_t{1} << sb_.agBlockLog) - 1));
        // Finds the run with the largest start not past the extent's first block.
        auto after = std::upper_bound(
            freeRuns_.begin(), freeRuns_.end(), linear,
            [](uint64_t value, const FreeRun& run) { return value < run.start; });
        if (after == freeRuns_.begin()) return false;
        const FreeRun& run = *(after - 1);
        // The extent must lie inside that single run. An extent that spans two adjacent runs
        // fails, because runs are not merged.
        if (linear + extent.blockCount > run.start + run.count) return false;
    }
    return true;
}

void XfsFileSystem::checkDeletedCandidates(ParseSummary&) {
    for (PendingFork& candidate : candidates_) {
        auto decoded = format::decodeInode(candidate.bytes, sb_.v5());
        if (!decoded) continue;
        const format::Inode& inode = decoded.value();
        std::vector<format::Extent> extents;
        if (inode.mode != 0) {
            // Any damage in a kept map drops the candidate, rather than risk taking blocks it does
            // not own.
            if (!forkExtents(inode, candidate.inode, extents)) continue;
        } else {
            extents = keptExtents(inode.dataFork);
        }
        // Every block of every extent must be free. Otherwise the data may have been reused.
        if (extents.empty() || !blocksFree(extents)) continue;
        const format::Extent& last = extents.back();
        InodeRecord record;
        record.number = candidate.inode;
        record.mode = inode.mode;
        record.state = InodeState::FreeWithData;
        // A cleared inode lost its size: the data runs to the end of its last block.
        record.size = inode.mode != 0 && inode.size != 0
                          ? inode.size
                          : (last.fileBlock + last.blockCount) << sb_.blockLog;
        record.created = inode.version == 3 ? inode.created : inode.changed;
        record.modified = inode.modified;
        record.accessed = inode.accessed;
        inodes_.push_back(record);
    }
    candidates_.clear();
    candidates_.shrink_to_fit();
}

void XfsFileSystem::readFolderNow(uint64_t number, bool removed, ParseSummary& summary) {
    // The inode is read from the volume now, not from saved bytes. Failures are silent.
    auto bytes = readInode(number);
    if (!bytes) return;
    auto inode = format::decodeInode(bytes.value(), sb_.v5());
    if (!inode) return;
    std::vector<format::Extent> extents;
    const bool cleared = removed && inode.value().mode == 0;
    // A cleared folder's core names no map, so its records come from the literal area, and
    // readFolder reads those extents instead of the fork.
    if (cleared) extents = keptExtents(inode.value().dataFork);
    // A removed folder's blocks are free now, so what they hold is what they held: every
    // record found there, live or not when the folder was removed, is a removed name.
    std::string problem;
    readFolder(number, inode.value(), true,
               [&](const format::DirectoryRecord& found) {
                   // The self and parent links are dropped, and no records are added once the
                   // total passes kMaxRecords.
                   if (found.name == "." || found.name == ".." || records_.size() > kMaxRecords)
                       return;
                   if (auto name = addStoredName(names_, found.name, summary))
                       records_.push_back(
                           {found.inode, *name, found.fileType, removed || found.deleted});
               },
               problem, cleared ? &extents : nullptr);
    // Problems in a removed folder are expected and not reported.
    if (!problem.empty() && !removed)
        summary.warn("folder inode " + std::to_string(number) + ": " + problem);
}

// ---------------------------------------------------------------------------------------
// The parse

Result<ParseSummary> XfsFileSystem::parse(ParseMode, Progress& progress) {
    // Every piece of parse state is reset, so a second parse starts from nothing.
    ParseSummary summary;
    inodes_.clear();
    pendingFolders_.clear();
    candidates_.clear();
    records_.clear();
    folders_.clear();
    freeRuns_.clear();
    freeSpaceKnown_.clear();
    names_.clear();
    entries_.clear();
    tree_ = EntryTree();
    rootIndex_ = orphanIndex_ = kNone;
    superblockIsCopy_ = false;
    sortedInodes_ = 0;
    unreadableInodes_ = 0;
    if (view().length == 0) return ioError("the XFS volume has no bytes to read");
    // A stop during the copy search returns an empty but valid summary rather than an error.
    if (Status found = findSuperblock(progress, summary); !found) {
        if (found.error().kind == ErrorKind::Stopped) {
            summary.stopped = true;
            return summary;
        }
        return found.error();
    }
    if (sb_.volumeBytes() > view().length)
        summary.warn("the volume claims " + std::to_string(sb_.volumeBytes()) +
                     " bytes, the disk holds " + std::to_string(view().length));
    if (sb_.realtimeBlocks > 0)
        summary.warn("the volume has a realtime device of " + std::to_string(sb_.realtimeBlocks) +
                     " blocks, which is not part of it: realtime files cannot be saved");
    // Order matters here: the group scan gathers inodes, folders and candidates, and candidates
    // need the free space that loadFreeSpace reads after the folders.
    scanGroups(progress, summary);
    if (unreadableInodes_ > 0)
        summary.warn(std::to_string(unreadableInodes_) + " inodes in use are unreadable");
    if (!summary.stopped) readFolders(progress, summary);
    // The free space serves removed inodes' data and the carve of free space alike.
    if (!summary.stopped) loadFreeSpace(summary);
    if (!summary.stopped && !candidates_.empty()) checkDeletedCandidates(summary);
    // Inodes are ordered by number so each number appears once before the tree is built.
    std::sort(inodes_.begin(), inodes_.end(),
              [](const InodeRecord& a, const InodeRecord& b) { return a.number < b.number; });
    inodes_.erase(std::unique(inodes_.begin(), inodes_.end(),
                              [](const InodeRecord& a, const InodeRecord& b) {
                                  return a.number == b.number;
                              }),
                  inodes_.end());
    sortedInodes_ = inodes_.size();
    // A stop keeps what was read: the tree is built from it.
    buildTree(progress, summary);
    return summary;
}

FileSystemType xfsFileSystemType() {
    FileSystemType type;
    type.name = "xfs";
    type.volumeKinds = {FileSystemKind::Xfs};
    type.kindNames = {{FileSystemKind::Xfs, {"xfs"}}};
    type.probe = [](std::span<const uint8_t> head) -> std::optional<FileSystemProbe> {
        // Only the first 512 bytes are examined; the probe reports the volume's kind and size.
        const BootSectorId id = identifyXfsSuperblock(head.first(512));
        if (id.kind != BootKind::Xfs) return std::nullopt;
        return FileSystemProbe{FileSystemKind::Xfs, id.sizeBytes};
    };
    type.treatAsItem = "XFS";
    type.treatAsName = "XFS";
    type.modes = {ParseMode::Standard};
    type.parallelExtract = true;  // extraction keeps no state between calls
    type.open = [](const VolumeView& view, const VolumeInfo& volume,
                   const OpenOptions&) -> std::unique_ptr<FileSystem> {
        return std::make_unique<XfsFileSystem>(view, volume);
    };
    return type;
}

}  // namespace prendle::fs

// XFS data forks: extent lists in the inode, map B-trees, inline data and symbolic
// links; the plan a save or an extraction writes, and the folder blocks they lead to.
#include <algorithm>

#include "common/checked.h"
#include "fs/xfs/xfs_file_system.h"

namespace prendle::fs {

namespace format = xfs_format;
using format::Extent;

namespace {

// Extents kept for one file; a fork claiming more is damaged.
constexpr uint64_t kMaxExtents = uint64_t{1} << 24;
// A folder larger than this is read only this far.
constexpr uint64_t kMaxFolderBytes = uint64_t{256} << 20;
// Folder blocks are read in batches of at most this many bytes (1 MiB), and a batch always holds
// at least one folder block.
constexpr uint64_t kReadPiece = 1 << 20;
// The longest target a symbolic link may have.
constexpr uint64_t kMaxSymlinkBytes = 1024;

// Reads eight bytes from `at` onward as a big-endian number, most significant byte first; for
// example, the bytes 00 00 00 00 00 00 01 02 give 0x102. The caller must make sure at+8 lies
// inside the span, because no range is checked here.
uint64_t be64At(std::span<const uint8_t> bytes, size_t at) {
    uint64_t value = 0;
    for (size_t i = 0; i < 8; ++i) value = value << 8 | bytes[at + i];
    return value;
}

}  // namespace

// The superblock splits the number into a group and an inode within that group and then gives the
// byte offset. The offset is accepted only if a whole inode of inodeSize bytes fits before the
// volume's end. The offset > length test comes first, so the subtraction after it cannot wrap.
Result<uint64_t> XfsFileSystem::inodeByteOffset(uint64_t number) const {
    uint32_t group = 0, groupInode = 0;
    if (!sb_.splitInode(number, group, groupInode))
        return corruptError("inode " + std::to_string(number) + " lies outside the volume");
    const uint64_t offset = sb_.inodeOffset(group, groupInode);
    if (offset > view().length || view().length - offset < sb_.inodeSize)
        return corruptError("inode " + std::to_string(number) + " at byte " +
                            std::to_string(offset) + " lies past the volume's end");
    return offset;
}

// Reads exactly inodeSize bytes at the offset inodeByteOffset gives. A location error passes
// through unchanged, and a failed read becomes an I/O error.
Result<std::vector<uint8_t>> XfsFileSystem::readInode(uint64_t number) const {
    auto at = inodeByteOffset(number);
    if (!at) return at.error();
    std::vector<uint8_t> bytes(sb_.inodeSize);
    if (!view().readAt(at.value(), bytes))
        return ioError("inode " + std::to_string(number) + " is unreadable");
    return bytes;
}

// ---------------------------------------------------------------------------------------
// Extents

Status XfsFileSystem::forkExtents(const format::Inode& inode, uint64_t inodeNumber,
                                  std::vector<Extent>& out) const {
    // The list is rebuilt on every call. Damage is recorded and the walk goes on, so out keeps
    // every extent that could be salvaged even when an error is returned. The two early returns
    // below leave it empty.
    out.clear();
    std::string problem;
    // Only the first problem becomes the message, so the error names the earliest damage met and
    // later ones are dropped.
    auto fail = [&](std::string text) {
        if (problem.empty()) problem = std::move(text);
    };
    const std::span<const uint8_t> fork = inode.dataFork;
    if (inode.format == format::ForkFormat::Extents) {
        uint64_t count = inode.extentCount;
        // Each extent record takes 16 bytes of the fork, so a 96-byte fork holds at most 6. A
        // claim of 10 is reported and cut to 6.
        if (count > fork.size() / 16) {
            fail("the inode claims " + std::to_string(count) + " extents, its fork holds " +
                 std::to_string(fork.size() / 16));
            count = fork.size() / 16;
        }
        for (uint64_t i = 0; i < count; ++i) out.push_back(format::decodeExtent(fork.subspan(i * 16, 16)));
    } else if (inode.format == format::ForkFormat::Btree) {
        // The root in the inode: level, count, then keys and pointers sized by the fork.
        if (fork.size() < 4) return corruptError("map B-tree root of " + std::to_string(fork.size()) + " bytes");
        // The root's header is two big-endian 16-bit fields: the level in bytes 0–1 and the
        // pointer count in bytes 2–3.
        const uint32_t rootLevel = uint32_t{fork[0]} << 8 | fork[1];
        size_t rootCount = size_t{fork[2]} << 8 | fork[3];
        // Keys and pointers take 8 bytes each, so each slot costs 16. The pointer array starts
        // after rootRoom keys, not after rootCount keys, because the fork's size fixes its place.
        // For example, a 72-byte fork has (72-4)/16 = 4 slots, with keys at bytes 4–35 and
        // pointers from byte 36.
        const size_t rootRoom = (fork.size() - 4) / 16;
        // Level 0 is refused because children are pushed at rootLevel-1, which would wrap. Levels
        // at kMaxBtreeLevels or above are refused so the depth of the walk stays bounded.
        if (rootLevel == 0 || rootLevel >= format::kMaxBtreeLevels)
            return corruptError("map B-tree root of level " + std::to_string(rootLevel));
        if (rootCount > rootRoom) {
            fail("map B-tree root claims " + std::to_string(rootCount) + " pointers");
            rootCount = rootRoom;
        }
        const bool v5 = sb_.v5();
        // Blocks the map may take: its own blocks count in the inode's blocks.
        uint64_t budget = std::min<uint64_t>(inode.blockCount + 1, kMaxExtents);
        // Kept sorted so lower_bound can find a block already read. This stops a damaged tree
        // whose pointers form a loop.
        std::vector<uint64_t> visited;
        std::vector<uint8_t> block(sb_.blockSize);
        // A block still to be read, together with the level its header must show.
        struct Pending {
            uint64_t fsBlock;
            uint32_t level;
        };
        std::vector<Pending> stack;
        // Children are pushed in reverse so the leftmost is popped first. For a sound tree, the
        // depth-first walk then gives extents in file order.
        for (size_t i = rootCount; i-- > 0;)
            stack.push_back({be64At(fork, 4 + rootRoom * 8 + i * 8), rootLevel - 1});
        // The walk stops once more than kMaxExtents extents are gathered, and the surplus is cut
        // after the loop.
        while (!stack.empty() && out.size() <= kMaxExtents) {
            const Pending at = stack.back();
            stack.pop_back();
            uint64_t offset = 0;
            if (!sb_.blockOffset(at.fsBlock, offset)) {
                fail("map block " + std::to_string(at.fsBlock) + " lies outside the volume");
                continue;
            }
            // A block met a second time is reported and skipped before it uses any budget.
            auto place = std::lower_bound(visited.begin(), visited.end(), at.fsBlock);
            if (place != visited.end() && *place == at.fsBlock) {
                fail("map block " + std::to_string(at.fsBlock) + " is used twice");
                continue;
            }
            // The post-decrement tests the old value. With blockCount 3 the budget is 4, so four
            // map blocks are read and the fifth stops the walk.
            if (budget-- == 0) {
                fail("the map B-tree has more blocks than the inode owns");
                break;
            }
            // The block is recorded before it is read, so an unreadable block is not tried again
            // through another pointer.
            visited.insert(place, at.fsBlock);
            if (!view().readAt(offset, block)) {
                fail("map block " + std::to_string(at.fsBlock) + " is unreadable");
                continue;
            }
            auto header =
                format::decodeBtreeBlock(block, true, v5, format::kBmapMagic, format::kBmapMagicV5);
            // The header's level must equal the level its parent promised. A mismatch means the
            // pointer leads to some other block, so its records are not used.
            if (!header || header.value().level != at.level) {
                fail("map block " + std::to_string(at.fsBlock) + ": " +
                     (header ? "level " + std::to_string(header.value().level) + " where " +
                                   std::to_string(at.level) + " belongs"
                             : header.error().message));
                continue;
            }
            // Version 5 blocks name their owner after the header's block, LSN and UUID.
            if (v5 && be64At(block, 56) != inodeNumber) {
                // A block owned by another inode is skipped whole, because its records would map
                // another file's data.
                fail("map block " + std::to_string(at.fsBlock) + " belongs to inode " +
                     std::to_string(be64At(block, 56)));
                continue;
            }
            const size_t headerBytes = header.value().headerBytes;
            // A leaf record is 16 bytes, and a node slot is an 8-byte key plus an 8-byte pointer,
            // so one room figure bounds both kinds of block.
            const size_t room = (block.size() - headerBytes) / 16;
            size_t count = header.value().recordCount;
            if (count > room) {
                fail("map block " + std::to_string(at.fsBlock) + " claims " +
                     std::to_string(count) + " records");
                count = room;
            }
            // A leaf's records are extents, appended in the order the stack pops leaves.
            if (at.level == 0) {
                for (size_t i = 0; i < count; ++i)
                    out.push_back(format::decodeExtent(
                        std::span<const uint8_t>(block).subspan(headerBytes + i * 16, 16)));
                continue;
            }
            // As in the root, the pointer array sits at a place fixed by the block size, after
            // room for a full set of keys, not after count keys.
            const size_t pointers = format::btreePointerOffset(block.size(), headerBytes, 8, 8);
            for (size_t i = count; i-- > 0;)
                stack.push_back({be64At(block, pointers + i * 8), at.level - 1});
        }
        // A walk that stopped on the kMaxExtents check holds at most one leaf's worth of surplus,
        // which is trimmed here.
        if (out.size() > kMaxExtents) {
            fail("the map holds more than " + std::to_string(kMaxExtents) + " extents");
            out.resize(kMaxExtents);
        }
    }
    // A sound map is in file order; one that is not is put in order and reported.
    if (!std::is_sorted(out.begin(), out.end(),
                        [](const Extent& a, const Extent& b) { return a.fileBlock < b.fileBlock; })) {
        fail("the extents are out of order");
        // The sort is stable, so records with the same file block keep their found order. planData
        // later reports the second one as a block mapped twice.
        std::stable_sort(out.begin(), out.end(), [](const Extent& a, const Extent& b) {
            return a.fileBlock < b.fileBlock;
        });
    }
    // The error is returned while out still holds the extents. planData and readFolder go on to
    // use them.
    if (!problem.empty()) return corruptError(problem);
    return {};
}

std::vector<Extent> XfsFileSystem::keptExtents(std::span<const uint8_t> fork) const {
    // Records from the start of the literal area for as long as they read as a sound map:
    // not zero, inside the volume, in file order and not overlapping. The inode lost its
    // size, so the file ends with the last record: a gap larger than the volume is taken
    // for stale bytes, not a hole, or a few bytes would make a file of petabytes.
    std::vector<Extent> out;
    // The block just past the last kept record. Each new record must start at or after it.
    uint64_t fileEnd = 0;
    for (size_t at = 0; at + 16 <= fork.size(); at += 16) {
        const Extent extent = format::decodeExtent(fork.subspan(at, 16));
        // For example, (file block 0, 4 blocks) and then (file block 4, 2 blocks) are kept,
        // leaving fileEnd at 6. A next record at file block 3 overlaps and ends the list, and so
        // does one with a zero count or start, or one that runs off the volume.
        if (extent.blockCount == 0 || extent.startBlock == 0 || extent.fileBlock < fileEnd ||
            extent.fileBlock - fileEnd > sb_.dataBlocks ||
            !sb_.blockRunFits(extent.startBlock, extent.blockCount))
            break;
        out.push_back(extent);
        fileEnd = extent.fileBlock + extent.blockCount;
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// What a save writes

XfsFileSystem::DataPlan XfsFileSystem::planData(const InodeRecord& record,
                                                std::span<const uint8_t> inodeBytes) const {
    DataPlan plan;
    // The bytes are decoded again here, from what the caller read, rather than taken from the
    // parse. The checks below compare them with the record.
    auto decoded = format::decodeInode(inodeBytes, sb_.v5());
    if (!decoded) {
        plan.problem = "inode " + std::to_string(record.number) + ": " + decoded.error().message;
        return plan;
    }
    const format::Inode& inode = decoded.value();
    // On version 5 the inode stores its own number. A different number means the bytes at this
    // place belong to another inode.
    if (sb_.v5() && inode.number != record.number) {
        plan.problem = "inode " + std::to_string(record.number) + " holds inode " +
                       std::to_string(inode.number);
        return plan;
    }
    // Only live inodes are checked against the record. A removed one was judged in
    // checkDeletedCandidates, and its size comes from the record.
    const bool live = record.state == InodeState::Live;
    if (live && inode.mode != record.mode) {
        plan.problem = "inode " + std::to_string(record.number) + " changed its mode";
        return plan;
    }
    // Setting unsupported makes extract return an unsupported error before anything is written.
    if (live && inode.realtime()) {
        plan.unsupported = true;
        plan.problem = "inode " + std::to_string(record.number) +
                       " is a realtime file: its data lies on the realtime device, which is not "
                       "part of this volume";
        return plan;
    }
    // A live file uses the size now in the inode. A removed one uses the size worked out when it
    // was taken, which for a cleared inode is the end of its last extent.
    uint64_t size = live ? inode.size : record.size;
    DataLayout& layout = plan.layout;
    const bool symlink = inode.isSymlink();
    if (symlink && size > kMaxSymlinkBytes) {
        plan.problem = "symbolic link inode " + std::to_string(record.number) + " claims " +
                       std::to_string(size) + " bytes";
        return plan;
    }
    // Inline data: the bytes sit in the fork itself. A size larger than the fork is reported and
    // cut to the fork, and those bytes are still given.
    if (live && inode.format == format::ForkFormat::Local) {
        if (size > inode.dataFork.size()) {
            plan.problem = "inode " + std::to_string(record.number) + " claims " +
                           std::to_string(size) + " bytes inside its " +
                           std::to_string(inode.dataFork.size()) + "-byte fork";
            size = inode.dataFork.size();
        }
        layout.size = size;
        layout.inlineBytes.assign(inode.dataFork.begin(), inode.dataFork.begin() + size);
        return plan;
    }
    std::vector<Extent> extents;
    // A removed inode that kept its mode still has its core, so it goes through the full map. A
    // cleared one (mode 0) offers only the literal-area records that keptExtents accepts.
    if (live || inode.mode != 0) {
        if (inode.format != format::ForkFormat::Extents && inode.format != format::ForkFormat::Btree) {
            plan.problem = "inode " + std::to_string(record.number) + " has a data fork of format " +
                           std::to_string(static_cast<int>(inode.format));
            return plan;
        }
        // A mapping error is noted, but the extents recovered so far are still laid out.
        if (Status mapped = forkExtents(inode, record.number, extents); !mapped)
            plan.problem = "inode " + std::to_string(record.number) + ": " + mapped.error().message;
    } else {
        extents = keptExtents(inode.dataFork);
    }
    // The largest size extents can address; a larger one is damage, and the file then
    // ends with its last mapped block.
    const uint64_t addressable =
        std::min<uint64_t>(uint64_t{1} << 54, (~uint64_t{0} >> 1) >> sb_.blockLog) << sb_.blockLog;
    if (size > addressable) {
        // Only written extents count toward the end: unwritten ones would only add zeros.
        uint64_t mappedEnd = 0;
        for (const Extent& e : extents)
            if (!e.unwritten) mappedEnd = std::max(mappedEnd, e.fileBlock + e.blockCount);
        if (plan.problem.empty())
            plan.problem = "inode " + std::to_string(record.number) + " claims " +
                           std::to_string(size) + " bytes, more than its extents can address";
        // For example, extents ending at file block 3 with 4096-byte blocks give a size of 12288.
        size = std::min(addressable, mappedEnd << sb_.blockLog);
    }
    layout.size = size;
    const uint64_t blockSize = sb_.blockSize;
    uint64_t position = 0;
    // Joins a piece to the last one when both are holes, or when the new one starts at the byte
    // where the last ends on the volume. For example, 4096 bytes at 8192 followed by 4096 bytes at
    // 12288 become one piece of 8192 bytes.
    auto addPiece = [&](uint64_t volumeOffset, uint64_t length) {
        if (!layout.pieces.empty()) {
            DataPiece& last = layout.pieces.back();
            const bool bothHoles = last.volumeOffset == kHole && volumeOffset == kHole;
            if (bothHoles ||
                (last.volumeOffset != kHole && volumeOffset == last.volumeOffset + last.length)) {
                last.length += length;
                return;
            }
        }
        layout.pieces.push_back({volumeOffset, length});
    };
    for (const Extent& extent : extents) {
        // Extents are sorted, so the first one starting at or past the file's last block ends the
        // loop. For example, size 5000 with 4096-byte blocks rounds up to 2 blocks, so an extent
        // at file block 2 is beyond the end.
        if (extent.fileBlock >= (size + blockSize - 1) >> sb_.blockLog) break;
        const uint64_t start = extent.fileBlock << sb_.blockLog;
        // The extent starts inside bytes already laid out. It is skipped and the first mapping is
        // kept.
        if (start < position) {
            if (plan.problem.empty())
                plan.problem = "inode " + std::to_string(record.number) + " maps file block " +
                               std::to_string(extent.fileBlock) + " twice";
            continue;
        }
        uint64_t offset = 0;
        // blockRunFits checks the whole run, not only its start, so a piece never reads past the
        // volume.
        if (!sb_.blockRunFits(extent.startBlock, extent.blockCount) ||
            !sb_.blockOffset(extent.startBlock, offset)) {
            if (plan.problem.empty())
                plan.problem = "inode " + std::to_string(record.number) + ": blocks " +
                               std::to_string(extent.startBlock) + " + " +
                               std::to_string(extent.blockCount) + " lie outside the volume";
            continue;
        }
        // A gap between mapped blocks becomes a hole, which reads as zeros.
        if (start > position) addPiece(kHole, start - position);
        position = start;
        if (symlink && sb_.v5()) {
            // Each block of a remote link starts with a header of its own.
            for (uint64_t b = 0; b < extent.blockCount && position < size; ++b) {
                const uint64_t length =
                    std::min<uint64_t>(blockSize - format::kSymlinkHeaderV5, size - position);
                addPiece(offset + b * blockSize + format::kSymlinkHeaderV5, length);
                position += length;
            }
            continue;
        }
        // The extent's bytes, cut at the file's end. For example, file block 1 with 3 blocks of
        // 4096 and size 10000 gives start 4096 and length min(12288, 5904) = 5904.
        const uint64_t length = std::min<uint64_t>(uint64_t{extent.blockCount} << sb_.blockLog,
                                                   size - start);
        // Unwritten (preallocated) blocks read as zeros.
        addPiece(extent.unwritten ? kHole : offset, length);
        position = start + length;
    }
    // A removed inode with a non-zero size but no pieces could produce only zeros, so this is
    // reported. A live empty file is not.
    if (!live && layout.pieces.empty() && size > 0 && plan.problem.empty())
        plan.problem = "removed inode " + std::to_string(record.number) +
                       " keeps no extents; its data cannot be located";
    return plan;
}

// Gives the byte range of a live, non-folder entry's inode. The caller reads that range and hands
// the bytes to layout.
std::optional<ByteRange> XfsFileSystem::layoutSource(EntryId id) const {
    if (id >= entries_.size() || isFolder(id) || entries_[id].inode == kNone) return std::nullopt;
    const InodeRecord& record = inodes_[entries_[id].inode];
    if (record.state != InodeState::Live) return std::nullopt;
    auto at = inodeByteOffset(record.number);
    if (!at) return std::nullopt;
    return ByteRange{at.value(), sb_.inodeSize};
}

// Gives a layout only when planData finds nothing wrong. Every other case is left to extract,
// which writes what it can and reports it.
std::optional<DataLayout> XfsFileSystem::layout(EntryId id, std::span<const uint8_t> source) const {
    // Damage, realtime files and removed ones are extract()'s to write and report.
    if (!layoutSource(id) || source.size() != sb_.inodeSize) return std::nullopt;
    DataPlan plan = planData(inodes_[entries_[id].inode], source);
    if (!plan.problem.empty()) return std::nullopt;
    return std::move(plan.layout);
}

Status XfsFileSystem::extract(EntryId id, const FileHandle& out, Progress& progress) {
    if (id >= entries_.size())
        return corruptError("entry " + std::to_string(id) + " does not exist");
    const Entry& entry = entries_[id];
    const std::string name(nameOf(entry));
    if (isFolder(id)) return unsupportedError("\"" + name + "\" is a folder");
    // Either the entry names no inode, or the parse found its inode free with no usable data.
    if (entry.inode == kNone || inodes_[entry.inode].state == InodeState::FreeNoData) {
        if (entry.deleted)
            return corruptError("\"" + name + "\" was removed and its inode keeps no extents; " +
                                "its data cannot be located");
        return corruptError("\"" + name + "\" names inode " + std::to_string(inodeNumber(id)) +
                            ", which cannot be read");
    }
    const InodeRecord& record = inodes_[entry.inode];
    // The inode is read again from the volume for each call. The layout comes from these bytes,
    // and planData compares them with the record taken during the parse.
    auto bytes = readInode(record.number);
    if (!bytes) return bytes.error();
    DataPlan plan = planData(record, bytes.value());
    if (plan.unsupported) return unsupportedError(plan.problem);
    // The layout is written first, so a damaged map still gives every byte it maps. Its problem
    // comes back afterward as a corrupt error.
    if (Status written = writeLayout(*this, plan.layout, out, progress); !written) return written;
    if (!plan.problem.empty()) return corruptError(plan.problem + "; what it maps was written");
    return {};
}

// ---------------------------------------------------------------------------------------
// Folders

void XfsFileSystem::readFolder(uint64_t number, const format::Inode& inode, bool wantDeleted,
                               const format::RecordSink& onRecord, std::string& problem,
                               const std::vector<Extent>* kept) const {
    // A short-form folder keeps its records in the fork; only the first size bytes (at most the
    // fork) are parsed. When kept extents are given, this branch is passed over whatever the
    // format says.
    if (inode.format == format::ForkFormat::Local && kept == nullptr) {
        const auto fork = inode.dataFork.first(std::min<uint64_t>(inode.size, inode.dataFork.size()));
        format::parseShortformDirectory(fork, sb_.fileTypes(), onRecord, &problem);
        return;
    }
    std::vector<Extent> extents;
    // The caller's extents, used for a cleared folder whose core no longer names a map.
    if (kept != nullptr) {
        extents = *kept;
    } else if (inode.format == format::ForkFormat::Extents ||
               inode.format == format::ForkFormat::Btree) {
        // A damaged map still gives its salvaged extents, which are read below.
        if (Status mapped = forkExtents(inode, number, extents); !mapped)
            problem = mapped.error().message;
    } else {
        problem = "folder with a data fork of format " + std::to_string(static_cast<int>(inode.format));
        return;
    }
    // File-system blocks per folder block; for example, dirBlockLog 2 gives 4.
    const uint64_t perFolderBlock = uint64_t{1} << sb_.dirBlockLog;
    const uint64_t folderBlockBytes = sb_.dirBlockSize();
    // The file block where the leaf area begins. Only the data blocks before it are parsed for
    // records.
    const uint64_t leafBlock = format::kDirLeafOffset >> sb_.blockLog;
    // Counted in folder blocks; for example, 256 MiB of 4096-byte folder blocks gives 65536.
    uint64_t budget = kMaxFolderBytes / folderBlockBytes;
    std::string blockProblem;
    std::vector<uint8_t> buffer;
    auto parse = [&](std::span<const uint8_t> block) {
        format::parseDirectoryBlock(block, sb_, number, wantDeleted, onRecord, &blockProblem);
    };
    // A folder block that spans two extents is put together block by block.
    auto assemble = [&](uint64_t firstFileBlock) {
        // Each block's extent is found by binary search on fileBlock, which needs the extents
        // sorted. Any block in a hole, in an unwritten extent, outside the volume or unreadable
        // makes the whole folder block be dropped.
        buffer.assign(folderBlockBytes, 0);
        for (uint64_t k = 0; k < perFolderBlock; ++k) {
            const uint64_t fileBlock = firstFileBlock + k;
            auto holder = std::upper_bound(
                extents.begin(), extents.end(), fileBlock,
                [](uint64_t value, const Extent& e) { return value < e.fileBlock; });
            if (holder == extents.begin()) return false;
            const Extent& e = *(holder - 1);
            uint64_t offset = 0;
            if (fileBlock >= e.fileBlock + e.blockCount || e.unwritten ||
                !sb_.blockOffset(e.startBlock + (fileBlock - e.fileBlock), offset))
                return false;
            if (!view().readAt(offset, std::span(buffer).subspan(k * sb_.blockSize, sb_.blockSize)))
                return false;
        }
        return true;
    };
    for (const Extent& extent : extents) {
        // Unwritten extents hold no records, and extents at or past the leaf area hold index
        // blocks, not entries.
        if (extent.unwritten || extent.fileBlock >= leafBlock) continue;
        // The count is cut so blocks past leafBlock are never read as data blocks.
        const uint64_t count = std::min<uint64_t>(extent.blockCount, leafBlock - extent.fileBlock);
        uint64_t offset = 0;
        if (!sb_.blockRunFits(extent.startBlock, count) || !sb_.blockOffset(extent.startBlock, offset)) {
            if (blockProblem.empty())
                blockProblem = "folder blocks " + std::to_string(extent.startBlock) + " + " +
                               std::to_string(count) + " lie outside the volume";
            continue;
        }
        // Only folder blocks that start and end inside this extent are read directly. For example,
        // an extent at file block 5 of 10 blocks with 4 blocks per folder block gives first =
        // (5+3)/4 = 2 and end = 15/4 = 3, so folder block 2 (file blocks 8–11) is read here.
        const uint64_t first = (extent.fileBlock + perFolderBlock - 1) / perFolderBlock;
        const uint64_t end = (extent.fileBlock + count) / perFolderBlock;
        const uint64_t batch = std::max<uint64_t>(1, kReadPiece / folderBlockBytes);
        for (uint64_t d = first; d < end;) {
            const uint64_t n = std::min(batch, end - d);
            // Once the budget is spent, this message replaces any other problem, and reading stops
            // with the records found so far already delivered.
            if (n > budget) {
                problem = "folder larger than " + std::to_string(kMaxFolderBytes) +
                          " bytes; the rest is not read";
                return;
            }
            budget -= n;
            buffer.resize(n * folderBlockBytes);
            // Byte offset of folder block d: its first file block less the extent's first file
            // block, in bytes, past the extent's start.
            const uint64_t at = offset + ((d * perFolderBlock - extent.fileBlock) << sb_.blockLog);
            // An unreadable batch is recorded, and its folder blocks are skipped.
            if (!view().readAt(at, buffer)) {
                if (blockProblem.empty())
                    blockProblem = "folder blocks at byte " + std::to_string(at) + " are unreadable";
            } else {
                for (uint64_t k = 0; k < n; ++k)
                    parse(std::span<const uint8_t>(buffer).subspan(k * folderBlockBytes,
                                                                   folderBlockBytes));
            }
            d += n;
        }
        // The folder block that starts in this extent and runs into the next.
        const uint64_t straddling = end * perFolderBlock;
        // In the example above, straddling = 12, which lies inside blocks 5–14, so folder block 3
        // is assembled from file blocks 12–15 across extents. With one block per folder block,
        // nothing can straddle.
        if (perFolderBlock > 1 && straddling >= extent.fileBlock &&
            straddling < extent.fileBlock + count && budget > 0) {
            --budget;
            if (assemble(straddling)) parse(buffer);
        }
    }
    // A map or budget problem takes precedence, and block problems are reported only when none was
    // set.
    if (problem.empty()) problem = blockProblem;
}

}  // namespace prendle::fs

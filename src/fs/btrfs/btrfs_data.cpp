// Btrfs file data: extents read through the chunk map (inline, regular, prealloc,
// compressed with zlib, LZO or zstd), checked against the checksum tree, and the save's plan.
#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <unordered_set>

#include "common/checked.h"

#include "fs/btrfs/btrfs_file_system.h"
#include "disk/decompress.h"
#include "fs/btrfs/btrfs_common.h"

namespace prendle::fs {

namespace {

// Stored and unpacked sizes of one compressed extent; the kernel writes at most 128 KiB.
constexpr uint64_t kMaxCompressedExtent = 16 * 1024 * 1024;
// Pieces of uncompressed extents read at once.
constexpr uint64_t kReadPiece = 1024 * 1024;

}  // namespace

// ---------------------------------------------------------------------------------------
// Data

std::optional<uint64_t> BtrfsFileSystem::verifyData(uint64_t logical,
                                                    std::span<const uint8_t> data) const {
    // With no checksum tree or no bytes there is nothing to compare, and callers such as
    // readChecked take an empty result as a match.
    if (!csumTree_ || data.empty()) return std::nullopt;
    // Each checksum item holds one sum of sumBytes per sector, and the sums run on from the
    // logical address in the item's key offset.
    const uint64_t sector = sb_.sectorSize;
    const uint32_t sumBytes = sb_.checksumSize();
    const uint64_t end = logical + data.size();
    std::optional<uint64_t> bad;
    const Key from{format::kExtentCsumObject, format::kExtentCsum, logical};
    // Data is non-empty here, so end - 1 is the last byte and the key range covers every item
    // starting inside the data.
    const Key to{format::kExtentCsumObject, format::kExtentCsum, end - 1};
    (void)searchTree(csumTree_->bytenr, csumTree_->level, from, to, [&](const LeafItem& item) {
        // Items of any other kind that the search hands back are passed over, and the search goes
        // on.
        if (item.key.objectId != format::kExtentCsumObject || item.key.type != format::kExtentCsum)
            return true;
        const uint64_t start = item.key.offset;
        // The item's sums are counted by size: with 4-byte sums, a 64-byte item covers 16 sectors.
        const uint64_t count = item.data.size() / sumBytes;
        for (uint64_t i = 0; i < count; ++i) {
            // An address that overflows ends this item's sums, since every later one would
            // overflow too.
            const auto at = checkedAdd(start, i * sector);
            if (!at) break;
            if (*at < logical) continue;
            // Only whole sectors inside the data are checked. With logical 8192, 10000 bytes and
            // 4096-byte sectors, end is 18192; at 16384 only 1808 bytes remain, so the walk stops
            // there.
            if (*at >= end || end - *at < sector) break;
            const auto sum = format::checksum(
                sb_.checksumType, data.subspan(static_cast<size_t>(*at - logical), sector));
            // The first sector whose sum differs is kept, and returning false asks the search to
            // stop.
            if (std::memcmp(sum.data(), item.data.data() + i * sumBytes, sumBytes) != 0) {
                bad = *at;
                return false;
            }
        }
        return true;
    });
    // Holds the logical address of the first sector that failed, or nothing when all checked
    // sectors matched.
    return bad;
}

// Reads copy 0 and, when asked to verify, checks it against the checksum tree. A mismatch still
// returns success, so callers write the bytes as read; the first bad address seen over all calls
// is left in bad.
Status BtrfsFileSystem::readChecked(uint64_t logical, std::span<uint8_t> out, bool verify,
                                    std::optional<uint64_t>& bad) const {
    Status read = readLogical(logical, out, 0);
    // A failed read, or a read that needs no check, returns at once.
    if (!read || !verify) return read;
    const auto mismatch = verifyData(logical, out);
    if (!mismatch) return {};
    // Another copy (DUP, a mirror this device holds) may still be good.
    auto mapping = chunks_.map(logical);
    // A logical address the chunk map cannot map counts as one copy, so no other copy is tried.
    const size_t copies = mapping ? mapping.value().copies.size() : 1;
    for (size_t copy = 1; copy < copies; ++copy) {
        // Each copy gets its own buffer, so out keeps copy 0's bytes when no copy passes.
        std::vector<uint8_t> other(out.size());
        // A copy replaces out only when it both reads and matches its checksums.
        if (readLogical(logical, other, copy) && !verifyData(logical, other)) {
            std::copy(other.begin(), other.end(), out.begin());
            return {};
        }
    }
    // Only the first mismatch of the whole extraction is kept for the final message.
    if (!bad) bad = mismatch;
    return {};
}

Status BtrfsFileSystem::extract(EntryId id, const FileHandle& out, Progress& progress) {
    if (id >= entries_.size()) return corruptError("entry " + std::to_string(id) + " does not exist");
    const Entry& entry = entries_[id];
    const std::string name(nameOf(entry));
    // Folders hold no data to write.
    if (isFolder(id)) return unsupportedError("\"" + name + "\" is a folder");
    if (entry.inode == kNone)
        return corruptError("\"" + name + "\" names inode " + std::to_string(entry.number) +
                            ", which its tree does not hold");
    const InodeRecord& inode = inodes_[entry.inode];
    const TreeRoot& tree = trees_[inode.tree];
    // An older inode item than its extents (the newer one was overwritten) gives a size
    // short of them (past the sector the last extent rounds up to): all they hold is
    // written, and the file is not called whole.
    const bool stale = inode.old && !inode.version &&
                       inode.extentsEnd / sb_.sectorSize >
                           divideRoundingUp(inode.size, sb_.sectorSize);
    // With 4096-byte sectors, a size of 5000 and extents ending at 16384, 4 sectors beat the 2 the
    // size rounds up to, so the file is stale and 16384 bytes are written, capped at the volume's
    // length. Extents ending at 8192 give 2 against 2, so the inode's size stands.
    const uint64_t size = stale ? std::min(inode.extentsEnd, view().length) : inode.size;
    if (inode.old && inode.dataOwned)
        return corruptError("\"" + name + "\" was removed and its blocks belong to a live file now; " +
                            "its data is not taken");
    if (inode.version && size > 0) {
        bool anyFree = false;
        // The loop stops at the end of versionExtents_ even when extentCount names more extents.
        for (uint32_t i = 0; i < inode.extentCount && inode.firstExtent + i < versionExtents_.size(); ++i) {
            const OldExtent& ref = versionExtents_[inode.firstExtent + i];
            anyFree = anyFree || ref.diskStart == 0 || !ref.taken;
        }
        // A version is refused only when it has extents and every one is taken. Otherwise its free
        // extents are written and the taken ones are counted through skipOwned.
        if (inode.extentCount > 0 && !anyFree)
            return corruptError("\"" + name + "\" (an older version): its blocks belong to a live file " +
                                "now or a later extent was written over them; its data is not taken");
    }
    if (inode.old && inode.dataRewritten)
        return corruptError("\"" + name + "\" was removed and a later file, gone since too, was " +
                            "written over its blocks; its data is not taken");
    // A removed file with a size but no extents kept would give only a hole.
    if (inode.old && !inode.version && inode.extentCount == 0 && size > 0)
        return corruptError("\"" + name + "\" was removed and no older node keeps its extents");
    // A removed file's checksums went with it.
    const bool verify = !inode.old && (inode.flags & format::kInodeNoDataSum) == 0;
    // The first error is kept in failure while the walk goes on, so later extents are still
    // written; buffer is reused from one extent to the next.
    std::optional<uint64_t> bad;
    std::optional<Error> failure;
    std::vector<uint8_t> buffer;
    // An older version's extents whose blocks a live file owns now are not taken.
    bool skipOwned = false;
    uint64_t ownedBytes = 0;
    std::optional<uint64_t> firstOwned;
    // The key range takes every extent-data item of this inode number, in file order.
    const Key from{inode.number, format::kExtentData, 0};
    const Key to{inode.number, format::kExtentData, ~uint64_t{0}};
    // The extents in file order; each is written where its key puts it.
    auto onExtent = [&](const LeafItem& item) -> bool {
        if (item.key.objectId != inode.number || item.key.type != format::kExtentData) return true;
        // A stop ends the walk; the Stopped error is returned before the output is truncated.
        if (!progress.checkpoint()) {
            failure = Error{ErrorKind::Stopped, "stopped"};
            return false;
        }
        const uint64_t fileOffset = item.key.offset;
        // Keys come in file order, so once an extent starts at or past the size, every later one
        // does too.
        if (fileOffset >= size) return false;
        auto decoded = format::decodeFileExtent(item.data);
        // An extent that cannot be decoded is left as a hole; its error is reported only if it is
        // the first.
        if (!decoded) {
            if (!failure) failure = corruptError("\"" + name + "\": " + decoded.error().message);
            return true;
        }
        const format::FileExtent& extent = decoded.value();
        if (extent.encryption != 0 || extent.otherEncoding != 0) {
            if (!failure)
                failure = unsupportedError("\"" + name + "\" has encrypted or encoded extents");
            return true;
        }
        // A stream that ends before the bytes the file takes from it is damage.
        auto unpackedShort = [&](const Result<size_t>& unpacked, uint64_t needed, uint64_t at) {
            // The first failure wins; later short streams are not reported.
            if (failure) return;
            if (!unpacked)
                failure = Error{unpacked.error().kind, "\"" + name + "\" at byte " +
                                                           std::to_string(at) + ": " +
                                                           unpacked.error().message};
            else if (unpacked.value() < needed)
                failure = corruptError("\"" + name + "\" at byte " + std::to_string(at) +
                                       ": compressed data unpacks to " +
                                       std::to_string(unpacked.value()) + " of the " +
                                       std::to_string(needed) + " bytes the file takes");
        };
        auto write = [&](std::span<const uint8_t> bytes, uint64_t at) -> bool {
            if (at >= size) return true;
            // Bytes past the size are dropped: with a size of 10000, 4096 bytes written at 8192
            // keep only 1808.
            bytes = bytes.first(static_cast<size_t>(std::min<uint64_t>(bytes.size(), size - at)));
            // A write error to the output ends the walk, because nothing more could be written.
            if (Status wrote = out.writeAt(at, bytes); !wrote) {
                failure = wrote.error();
                return false;
            }
            return true;
        };
        if (extent.kind == format::ExtentKind::Inline) {
            // An uncompressed inline extent's bytes are the file's bytes.
            if (extent.compression == format::kCompressNone) return write(extent.inlineData, fileOffset);
            // An inline extent never unpacks to more than a sector.
            const uint64_t ram = std::min<uint64_t>(extent.ramBytes, std::max<uint32_t>(sb_.sectorSize, 4096));
            // The buffer is zero-filled, so a stream that unpacks short leaves zeros behind it.
            buffer.assign(static_cast<size_t>(ram), 0);
            auto unpacked = format::decompressExtent(extent.compression, extent.inlineData,
                                                     buffer, sb_.sectorSize);
            unpackedShort(unpacked, std::min<uint64_t>(ram, size - fileOffset), fileOffset);
            // The bytes are written even when the stream unpacked short; the error is returned at
            // the end.
            return write(buffer, fileOffset);
        }
        // Preallocated extents and holes write nothing; the truncate at the end still gives the
        // file its full size.
        if (extent.kind == format::ExtentKind::Prealloc || extent.diskBytenr == 0) return true;
        // The length is clipped to what the file still takes from here.
        const uint64_t length = std::min(extent.bytes, size - fileOffset);
        // Taken extents of an older version are counted for the final message and not read.
        if (skipOwned) {
            ownedBytes += length;
            if (!firstOwned) firstOwned = fileOffset;
            return true;
        }
        if (extent.compression == format::kCompressNone) {
            // Start of the bytes the file takes inside the extent on disk.
            const auto start = checkedAdd(extent.diskBytenr, extent.offset);
            // What a file takes of an extent lies inside the extent, and an extent inside
            // the volume's bytes.
            if (!start || extent.offset > extent.diskBytes ||
                extent.bytes > extent.diskBytes - extent.offset ||
                extent.diskBytes > view().length) {
                // A malformed extent becomes a hole; only the first such error is kept.
                if (!failure)
                    failure = corruptError("\"" + name + "\" at byte " + std::to_string(fileOffset) +
                                           ": an extent of " + std::to_string(extent.diskBytes) +
                                           " bytes at " + std::to_string(extent.diskBytenr) +
                                           " cannot give " + std::to_string(extent.bytes) +
                                           " bytes from its byte " + std::to_string(extent.offset));
                return true;
            }
            // The extent is read in pieces of 1 MiB, so a 2.5 MiB extent takes reads of 1, 1 and
            // 0.5 MiB, with a stop check before each piece.
            for (uint64_t done = 0; done < length;) {
                if (!progress.checkpoint()) {
                    failure = Error{ErrorKind::Stopped, "stopped"};
                    return false;
                }
                const uint64_t piece = std::min(kReadPiece, length - done);
                buffer.resize(static_cast<size_t>(piece));
                // Each piece is checked against its own checksums.
                if (Status read = readChecked(*start + done, buffer, verify, bad); !read) {
                    // The rest of this extent stays a hole; the next one may still read.
                    if (!failure) failure = Error{read.error().kind, "\"" + name + "\": " + read.error().message};
                    return true;
                }
                if (!write(buffer, fileOffset + done)) return false;
                done += piece;
            }
            return true;
        }
        // The limit keeps a damaged size from asking for a huge allocation.
        if (extent.diskBytes > kMaxCompressedExtent || extent.ramBytes > kMaxCompressedExtent) {
            if (!failure)
                failure = corruptError("\"" + name + "\" at byte " + std::to_string(fileOffset) +
                                       ": a compressed extent of " +
                                       std::to_string(extent.diskBytes) + " bytes unpacking to " +
                                       std::to_string(extent.ramBytes) + ", limit " +
                                       std::to_string(kMaxCompressedExtent));
            return true;
        }
        // The whole stored extent is read from its disk start, because the file's offset counts in
        // unpacked bytes.
        std::vector<uint8_t> stored(static_cast<size_t>(extent.diskBytes));
        buffer.assign(static_cast<size_t>(extent.ramBytes), 0);
        // When the read fails, the zero-filled buffer is still written below.
        if (Status read = readChecked(extent.diskBytenr, stored, verify, bad); !read) {
            if (!failure)
                failure = Error{read.error().kind, "\"" + name + "\" at byte " +
                                                       std::to_string(fileOffset) + ": " +
                                                       read.error().message};
        } else {
            auto unpacked =
                format::decompressExtent(extent.compression, stored, buffer, sb_.sectorSize);
            // The file needs the unpacked bytes up to its offset plus its length: an offset of
            // 4096 with a length of 8192 needs 12288.
            unpackedShort(unpacked, extent.offset + length, fileOffset);
        }
        // An offset at or past the unpacked bytes leaves the range a hole.
        if (extent.offset < buffer.size()) {
            const auto part = std::span<const uint8_t>(buffer).subspan(
                static_cast<size_t>(extent.offset),
                static_cast<size_t>(std::min<uint64_t>(length, buffer.size() - extent.offset)));
            if (!write(part, fileOffset)) return false;
        }
        return true;
    };
    Status searched;
    // A live inode's extents are found by searching its tree.
    if (!inode.old) {
        searched = searchTree(tree.bytenr, tree.level, from, to, onExtent);
    } else {
        // The extent items an older leaf holds for it, each where the search found it; a
        // version's say which of their blocks a later write took.
        const std::vector<OldExtent>& refs = inode.version ? versionExtents_ : oldExtents_;
        for (uint32_t i = 0; i < inode.extentCount && inode.firstExtent + i < refs.size(); ++i) {
            const OldExtent& ref = refs[inode.firstExtent + i];
            // Leaves are read again by address, one per kept extent.
            auto leaf = readNode(ref.leaf, 0, true);
            if (!leaf) {
                searched = leaf.error();
                break;
            }
            // A slot past the leaf's items, or an item whose key no longer names this inode and
            // offset, is passed over.
            if (ref.slot >= leaf.value()->items.size()) continue;
            const LeafItem& item = leaf.value()->items[ref.slot];
            if (item.key.objectId != inode.number || item.key.offset != ref.fileOffset) continue;
            // Whether this version's extent is taken is set before each call, so onExtent skips or
            // writes it.
            if (inode.version) skipOwned = ref.taken;
            if (!onExtent(item)) break;
        }
    }
    // A stop is returned at once, without truncating.
    if (failure && failure->kind == ErrorKind::Stopped) return *failure;
    // The output gets its full size even when errors follow, so it keeps all the data that was
    // written.
    if (Status sized = out.truncate(size); !sized) return sized;
    // Errors are reported in order: unreadable extents, the first extent error, a checksum
    // mismatch, taken bytes, then a stale size.
    if (!searched)
        return Error{searched.error().kind,
                     "\"" + name + "\": its extents cannot be read: " + searched.error().message};
    if (failure) return *failure;
    if (bad)
        return corruptError("\"" + name + "\": the data at logical " + std::to_string(*bad) +
                            " does not match its checksum; the data was written as read");
    // With a size of 10000 and 4096 bytes taken, the message tells that 5904 bytes were written.
    if (ownedBytes > 0)
        return corruptError("\"" + name + "\" (an older version): " + std::to_string(ownedBytes) +
                            " of its bytes, the first at byte " + std::to_string(*firstOwned) +
                            ", lie in blocks a live file owns now or a later extent was written over; " +
                            std::to_string(size - std::min(size, ownedBytes)) + " of its " +
                            std::to_string(size) + " bytes were written");
    if (stale)
        return corruptError("\"" + name + "\" was removed; its last known size (" +
                            std::to_string(inode.size) + " bytes) is older than its extents, so all " +
                            std::to_string(size) + " bytes they hold were written");
    return {};
}


}  // namespace prendle::fs

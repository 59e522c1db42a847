/*
 * Implements the HFS+ parser's parse and the queries the entry list makes of it. parse() clears
 * all state, reads the volume header (or its alternate), checks the journal, loads overflow
 * extents and the catalog (and in deep mode scans the volume), then drops repeated CNIDs. Only
 * after that does it resolve hard links and link entries into the tree, because both look entries
 * up through the CNID index that step builds. The entry queries go through dataSource(), so a hard
 * link shows its target's data and dates. The file also registers the file-system type, whose
 * probe checks the header at byte 1024.
 */
#include "fs/hfsplus/hfsp.h"

#include <algorithm>
#include <charconv>

#include "common/checked.h"
#include "fs/common/file_time.h"
#include "fs/common/decmpfs.h"
#include "volumes/boot_sector.h"

using namespace prendle;
using namespace prendle::hfs_format;
using namespace prendle::decmpfs;
using prendle::fs::EntryId;
using prendle::fs::ParseSummary;

HFSP::HFSP(const VolumeView& view, VolumeInfo volumeRecord)
    : FileSystem(view), volume(std::move(volumeRecord)) {}

// The header's stated size, clipped to the view: 1000 blocks of 4096 give 4,096,000, but a
// 4,000,000-byte view gives 4,000,000. Without a valid header, only the view's length is known.
uint64_t HFSP::volumeBytes() const {
    if (headerValid) {
        const uint64_t stated = uint64_t{volumeHeader.totalBlocks} * blockSize;
        return std::min(stated, volumeView().length);
    }
    return volumeView().length;
}

// Example: logicalSize 10000, totalBlocks 2, blockSize 4096 gives min(10000, 8192) = 8192. A
// blockSize of 0 would divide by zero, so it yields 0.
uint64_t HFSP::forkReadableBytes(uint64_t logicalSize, uint32_t totalBlocks) const {
    if (blockSize == 0) return 0;
    const uint64_t blocks = std::min<uint64_t>(totalBlocks, volumeBytes() / blockSize);
    return std::min(logicalSize, blocks * blockSize);
}

// --- the volume header ---------------------------------------------------------------

bool HFSP::readVolumeHeader(ParseSummary& summary) {
    // One buffer serves the primary read and every alternate read.
    std::vector<uint8_t> bytes(kVolumeHeaderBytes);
    (void)volumeView().readAt(kVolumeHeaderOffset, bytes);
    auto primary = decodeVolumeHeader(bytes);
    if (primary) {
        volumeHeader = primary.value();
        headerValid = true;
        blockSize = volumeHeader.blockSize;
        return true;
    }
    // The alternate header lies 1024 bytes before the volume's end; the view may run to the
    // disk's end, so the stated size in megabytes is tried as well.
    std::vector<uint64_t> ends = {volumeView().length};
    // The 2^40 bound keeps megabytes << 20 below 2^60, so it cannot overflow. Example: "512" gives
    // an end at 536,870,912 and a header read at 536,869,888.
    uint64_t megabytes = 0;
    const std::string& sizeText = volume.sizeText;
    const auto parsed =
        std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), megabytes);
    if (parsed.ec == std::errc{} && megabytes > 0 && megabytes < (uint64_t{1} << 40))
        ends.push_back(megabytes << 20);
    for (uint64_t end : ends) {
        // An end below 2048 would put the alternate before byte 1024, where the primary already
        // failed.
        if (end < 2048) continue;
        const uint64_t at = end - kVolumeHeaderOffset;
        if (!volumeView().readAt(at, bytes)) continue;
        auto alternate = decodeVolumeHeader(bytes);
        if (!alternate) continue;
        volumeHeader = alternate.value();
        headerValid = true;
        blockSize = volumeHeader.blockSize;
        // primary.error() is valid here because the primary decode failed.
        summary.warn("volume header at byte 1024 unusable (" + primary.error().message +
                     "); the alternate header at byte " + std::to_string(at) + " is used");
        return true;
    }
    // Only a warning; parse() aborts on a false return in Standard mode and goes on in deep mode.
    summary.warn(primary.error().message);
    return false;
}

// Pairs sort by (CNID, entry id), so among equal CNIDs the lowest id, read first, comes first and
// is kept. Example: CNIDs [5, 3, 5] sort to (3,1), (5,0), (5,2); entry 2 is dropped and newId
// becomes [0, 1, none].
void HFSP::dropRepeatedIds(ParseSummary& summary) {
    cnidIndex_.clear();
    cnidIndex_.reserve(entries_.size());
    for (size_t id = 0; id < entries_.size(); ++id)
        cnidIndex_.emplace_back(entries_[id].cnid, static_cast<fs::Index>(id));
    std::sort(cnidIndex_.begin(), cnidIndex_.end());
    std::vector<bool> repeated(entries_.size(), false);
    size_t dropped = 0;
    for (size_t i = 1; i < cnidIndex_.size(); ++i)
        if (cnidIndex_[i].first == cnidIndex_[i - 1].first) {
            repeated[cnidIndex_[i].second] = true;
            ++dropped;
        }
    if (dropped > 0) {
        // The first of each CNID stays where it was; later ids close up.
        std::vector<fs::Index> newId(entries_.size(), fs::kNoIndex);
        size_t kept = 0;
        for (size_t id = 0; id < entries_.size(); ++id) {
            if (repeated[id]) continue;
            newId[id] = static_cast<fs::Index>(kept);
            // kept never exceeds id, so the in-place copy never overwrites an entry not yet
            // visited.
            entries_[kept++] = entries_[id];
        }
        entries_.resize(kept);
        size_t out = 0;
        // Removing pairs keeps the index sorted; the loop only renumbers the ids that survive.
        for (const auto& [cnid, id] : cnidIndex_)
            if (newId[id] != fs::kNoIndex) cnidIndex_[out++] = {cnid, newId[id]};
        cnidIndex_.resize(out);
    }
    // Counted after the duplicates are gone, so a dropped record adds to neither count.
    for (const HfsEntry& entry : entries_) {
        if (entry.deleted) ++summary.deletedCount;
        if (entry.pastNext) ++liveIdsPastNext_;
    }
}

// The key {cnid, 0} lands on the first pair with that CNID. After dropRepeatedIds there is only
// one such pair; before it, this lookup is meaningless.
fs::Index HFSP::findCnid(uint32_t cnid) const {
    auto found = std::lower_bound(cnidIndex_.begin(), cnidIndex_.end(),
                                  std::pair<uint32_t, fs::Index>{cnid, 0});
    return found != cnidIndex_.end() && found->first == cnid ? found->second : fs::kNoIndex;
}

// Rebuilds a fork from the compact entry. The loop stops at extentCount, at the eight slots and at
// the table's end, so a bad extentsAt yields fewer extents instead of a read past the table.
ForkData HFSP::dataForkOf(const HfsEntry& entry) const {
    ForkData fork;
    fork.logicalSize = entry.size;
    fork.totalBlocks = entry.totalBlocks;
    for (size_t i = 0; i < entry.extentCount && i < fork.extents.size() &&
                       size_t{entry.extentsAt} + i < dataExtents_.size();
         ++i)
        fork.extents[i] = dataExtents_[entry.extentsAt + i];
    return fork;
}

// A row outside the table, the no-fork case included, gives an empty fork.
ForkData HFSP::resourceForkOf(const HfsEntry& entry) const {
    return entry.resourceFork < resourceForks_.size() ? resourceForks_[entry.resourceFork]
                                                      : ForkData{};
}

// A link binds only when the CNID in special names an entry called exactly that: special 123 needs
// a file "iNode123" or a folder "dir_123". A self-link is skipped so dataSource() never returns
// the link itself.
void HFSP::resolveHardLinks() {
    // File hard links point at "iNode<n>" in the private folder, folder links at "dir_<n>".
    for (HfsEntry& entry : entries_) {
        // Only file records (kind 2) can be links.
        if (entry.kind != 2) continue;
        const bool fileLink = entry.fileType == kTypeHardLink && entry.creator == kCreatorHfsPlus;
        const bool folderLink = entry.fileType == kTypeFolderAlias && entry.creator == kCreatorMacs;
        if (!fileLink && !folderLink) continue;
        const fs::Index found = findCnid(entry.special);
        if (found == fs::kNoIndex) continue;
        const HfsEntry& target = entries_[found];
        const std::string expected = (fileLink ? "iNode" : "dir_") + std::to_string(entry.special);
        if (nameOf(target) != expected || target.kind != (fileLink ? 2 : 1)) continue;
        if (&target == &entry) continue;
        entry.linkTarget = found;
    }
}

// The parents the records name, and each file's resource fork as a stream beside it; the
// entry tree links them, with what no parent places (missing, a file, or a loop) under
// ORPHAN_ENTRY. The first level lists the root's entries by ascending CNID, every other
// folder by descending CNID, a stream right after its file.
void HFSP::linkEntries(Progress& progress) {
    progress.status("Maintaining Parent Child....");
    const size_t records = entries_.size();
    progress.progressRange(0, records);
    tree_ = {};
    tree_.reserve(records + 2);
    rootIndex_ = findCnid(kRootFolderId);
    // One tree node is added per entry, in entry order, so tree index and entry id stay the same
    // number.
    for (size_t id = 0; id < records; ++id) {
        // Progress is reported every 4096 records to keep the status calls rare.
        if ((id + 1) % 4096 == 0) {
            progress.status("Maintaining Parent Child for record " + std::to_string(id + 1) +
                            " of " + std::to_string(records) + "....");
            progress.progressPos(id + 1);
        }
        const HfsEntry& entry = entries_[id];
        fs::Index parent = findCnid(entry.parentId);
        if (entry.parentId == kRootFolderId && parent == fs::kNoIndex) parent = rootIndex_;
        (void)tree_.add(parent, entry.kind == 1);
    }
    // Streams are appended after all records, so the records' ids and tree nodes are untouched.
    addResourceForkStreams();
    if (rootIndex_ == fs::kNoIndex) {
        // No root record: a folder of its own holds the entries that name it.
        HfsEntry root;
        root.kind = 1;
        root.cnid = kRootFolderId;
        // The root entry is pushed right after its tree node, keeping entries_ and tree_ in step.
        rootIndex_ = tree_.add(fs::kNoIndex, true);
        entries_.push_back(root);
        for (size_t id = 0; id < records; ++id)
            if (entries_[id].parentId == kRootFolderId)
                tree_.setParent(static_cast<fs::Index>(id), rootIndex_);
    }
    fs::Index orphans = fs::kNoIndex;
    // A detached count above zero means some entries reached no root. The orphan folder's CNID is
    // one past the largest known CNID so it cannot collide, or 0 when no CNID is known.
    if (tree_.link(rootIndex_, fs::kNoIndex).detached > 0) {
        HfsEntry orphan;
        orphan.kind = 1;
        orphan.parentId = kRootFolderId;
        orphan.cnid = cnidIndex_.empty() ? 0 : cnidIndex_.back().first + 1;
        orphan.name = names_.add(fs::kOrphanEntryName);
        orphans = tree_.add(rootIndex_, true);
        entries_.push_back(orphan);
        // Linking again, now with the orphan folder given, places the detached entries in it.
        tree_.link(rootIndex_, orphans);
    }
    progress.progressPos(records);
    // (CNID, stream after its file), ascending at the first level and in ORPHAN_ENTRY,
    // descending elsewhere.
    auto ascending = [&](fs::Index a, fs::Index b) {
        const HfsEntry& x = entries_[a];
        const HfsEntry& y = entries_[b];
        if (x.cnid != y.cnid) return x.cnid < y.cnid;
        return x.resourceForkOf == fs::kNoIndex && y.resourceForkOf != fs::kNoIndex;
    };
    auto descending = [&](fs::Index a, fs::Index b) {
        const HfsEntry& x = entries_[a];
        const HfsEntry& y = entries_[b];
        if (x.cnid != y.cnid) return x.cnid > y.cnid;
        return x.resourceForkOf == fs::kNoIndex && y.resourceForkOf != fs::kNoIndex;
    };
    for (size_t id = 0; id < entries_.size(); ++id) {
        const auto folder = static_cast<fs::Index>(id);
        // A folder with fewer than two children has nothing to sort.
        if (tree_.childCount(folder) < 2) continue;
        if (folder == rootIndex_ || folder == orphans)
            tree_.sortChildren(folder, ascending);
        else
            tree_.sortChildren(folder, descending);
    }
}

void HFSP::checkJournal(ParseSummary& summary) {
    const bool journaled = (volumeHeader.attributes & kVolumeJournaled) != 0;
    if (journaled && blockSize != 0 && volumeHeader.journalInfoBlock != 0) {
        std::vector<uint8_t> block(kVolumeHeaderBytes);
        // The info block must lie whole inside volumeBytes() before it is read.
        const uint64_t infoAt = uint64_t{volumeHeader.journalInfoBlock} * blockSize;
        auto info = infoAt + block.size() <= volumeBytes() && volumeView().readAt(infoAt, block)
                        ? decodeJournalInfo(block)
                        : Result<JournalInfo>(corruptError("journal info block unreadable"));
        if (info && (info.value().flags & kJournalInVolume) != 0 &&
            info.value().offset <= volumeBytes() - block.size()) {
            std::vector<uint8_t> bytes(kVolumeHeaderBytes);
            auto journal = volumeView().readAt(info.value().offset, bytes)
                               ? decodeJournalHeader(bytes)
                               : Result<JournalHeader>(corruptError("journal header unreadable"));
            // Equal start and end mean an empty journal. Otherwise pending transactions exist, and
            // the return skips the header-flag warning below so only one warning is given.
            if (journal && journal.value().start != journal.value().end) {
                cleanlyUnmounted_ = false;
                summary.warn("the volume was not cleanly unmounted: its journal at byte " +
                             std::to_string(info.value().offset) +
                             " holds transactions not yet written to the volume (from " +
                             std::to_string(journal.value().start) + " to " +
                             std::to_string(journal.value().end) +
                             "); the catalog is read as it lies on the volume");
                return;
            }
        }
    }
    // Reached when the volume is not journaled, or its journal is unreadable, elsewhere or empty.
    if ((volumeHeader.attributes & kVolumeUnmounted) == 0) {
        cleanlyUnmounted_ = false;
        summary.warn(
            "the volume was not cleanly unmounted (its header says so): the header's counts "
            "may be older than the catalog");
    }
}

// --- the parse -----------------------------------------------------------------------

Result<ParseSummary> HFSP::parse(fs::ParseMode mode, Progress& progress) {
    // Every member is reset so parse() can be run again on the same object.
    ParseSummary summary;
    entries_.clear();
    names_.clear();
    dataExtents_.clear();
    resourceForks_.clear();
    cnidIndex_.clear();
    tree_ = {};
    rootIndex_ = fs::kNoIndex;
    catalogNodes.clear();
    extentNodes.clear();
    overflowMap.clear();
    compressionHeaders_.clear();
    liveNodeOffsets_.clear();
    scannedOverflow_.clear();
    scannedCompression_.clear();
    overflowTreeLoaded_ = false;
    attributesTreeLoaded_ = false;
    headerValid = false;
    blockSize = 0;
    catalogNodeSize = 0;
    deepScan = false;
    // Every mode other than Standard counts as deep.
    const bool deep = mode != fs::ParseMode::Standard;

    // Standard mode needs a header; deep mode goes on and searches the volume for catalog nodes.
    if (!readVolumeHeader(summary) && !deep) {
        progress.status("Running process Aborted....");
        return corruptError(summary.warnings.empty() ? "no HFS+ volume header"
                                                     : summary.warnings.back());
    }
    cleanlyUnmounted_ = true;
    liveIdsPastNext_ = 0;
    if (headerValid) checkJournal(summary);
    bool catalogRead = false;
    if (headerValid) {
        // Overflow records come first, since a B-tree file's extents past its first eight lie in
        // the overflow file.
        loadOverflowExtents(summary, progress);
        if (!summary.stopped) catalogRead = scanCatalogNodes(summary, progress);
        if (!catalogRead && !deep && !summary.stopped) {
            progress.status("Running process Aborted....");
            return corruptError(summary.warnings.empty() ? "catalog unreadable"
                                                         : summary.warnings.back());
        }
    }
    if (deep && !summary.stopped) {
        if (!deepScanCatalogNodes(summary, progress)) {
            progress.status("Running process Aborted....");
            return corruptError("no catalog nodes can be searched for on an empty volume");
        }
        // The block size is guessed only when no header gave one and the scan found entries to
        // guess from.
        if (!headerValid && !entries_.empty()) guessBlockSize(summary);
    }
    // A readable catalog with no records still passes; failure needs both no entries and no
    // catalog read.
    if (entries_.empty() && !catalogRead && !summary.stopped) {
        progress.status("Running process Aborted....");
        return corruptError("no catalog records found");
    }
    // This must precede every findCnid() user: resolveHardLinks, linkEntries and the index it
    // builds.
    dropRepeatedIds(summary);
    if (liveIdsPastNext_ != 0)
        summary.warn(std::to_string(liveIdsPastNext_) +
                     " catalog records of in-use nodes have IDs at or past the header's next "
                     "catalog ID " +
                     std::to_string(volumeHeader.nextCatalogID) +
                     "; they are kept (the header is older than the catalog)");
    if (!summary.stopped) loadCompressionHeaders(summary, progress);
    // Damaged volumes: what the scan found of trees that could not be read stands in for
    // them; records the trees gave are never replaced.
    if (!overflowTreeLoaded_)
        for (const HfsOverflowRef& ref : scannedOverflow_)
            overflowMap.emplace(std::make_tuple(ref.fileId, ref.forkType, ref.startBlock), ref);
    if (!attributesTreeLoaded_)
        for (auto& [fileId, header] : scannedCompression_)
            compressionHeaders_.emplace(fileId, std::move(header));
    // Hard links come before linkEntries because addResourceForkStreams skips files whose
    // linkTarget is set.
    resolveHardLinks();
    linkEntries(progress);
    summary.entryCount = entries_.size();
    return summary;
}

void HFSP::addResourceForkStreams() {
    // Each file's resource fork is listed beside it as its stream, under the same parent;
    // a compressed file's fork holds its data and a hard link's belongs to its target, so
    // neither is.
    const size_t count = entries_.size();
    // count is fixed before the loop, so streams appended here are never visited as files.
    for (size_t id = 0; id < count; ++id) {
        const HfsEntry& file = entries_[id];
        const ForkData fork = resourceForkOf(file);
        // An AppleDouble file states the fork's length in 32 bits.
        if (file.kind != 2 || fork.logicalSize == 0 ||
            fork.logicalSize > UINT32_MAX - kAppleDoubleHeaderBytes ||
            (file.ownerFlags & kOwnerFlagCompressed) != 0 || file.linkTarget < count)
            continue;
        // The copy keeps the file's CNID, dates and parent, so the stream sorts right after its
        // file.
        HfsEntry stream = file;
        stream.name = names_.add(std::string(nameOf(file)) + kHfsResourceForkSuffix);
        stream.size = 0;
        stream.totalBlocks = 0;
        stream.extentCount = 0;
        stream.special = 0;
        stream.ownerFlags = 0;
        stream.linkTarget = fs::kNoIndex;
        stream.resourceForkOf = static_cast<fs::Index>(id);
        // When the tree refuses a node, the stream is not pushed, which keeps entries_ and tree_
        // aligned.
        if (tree_.add(tree_.parent(static_cast<fs::Index>(id)), false) == fs::kNoIndex) return;
        entries_.push_back(stream);
    }
}

// A stream of file "Photo" saves as "._Photo"; every other entry uses the base name.
std::string HFSP::saveName(EntryId id) const {
    if (id < entries_.size() && entries_[id].resourceForkOf < entries_.size())
        return "._" + std::string(name(entries_[id].resourceForkOf));
    return FileSystem::saveName(id);
}

// --- the tree ------------------------------------------------------------------------

const HfsEntry& HFSP::dataSource(EntryId id) const {
    // at() throws on a bad id. The redirect is one level only, to the stored linkTarget.
    const HfsEntry& entry = entries_.at(id);
    if (entry.linkTarget < entries_.size()) return entries_[entry.linkTarget];
    return entry;
}

std::vector<EntryId> HFSP::children(EntryId folder) const {
    if (folder >= entries_.size()) return {};
    // A folder hard link lists its target's children.
    const HfsEntry& entry = entries_[folder];
    // A folder hard link lists the children of its dir_ target.
    const EntryId source = entry.linkTarget < entries_.size() ? entry.linkTarget : folder;
    if (entries_[source].kind != 1) return {};
    return fs::childrenOf(tree_, source);
}

bool HFSP::isFolder(EntryId id) const {
    return id < entries_.size() && dataSource(id).kind == 1;
}

bool HFSP::isDeleted(EntryId id) const {
    return id < entries_.size() && entries_[id].deleted;
}

fs::EntryFacts HFSP::facts(EntryId id) const {
    fs::EntryFacts facts;
    if (id >= entries_.size()) return facts;
    const HfsEntry& entry = entries_[id];
    const HfsEntry& source = dataSource(id);
    facts.name = nameOf(entry);
    facts.folder = source.kind == 1;
    facts.deleted = entry.deleted;
    // A stream entry reports its fork's size and is never a link.
    const bool forkStream = source.resourceForkOf < entries_.size();
    // It is a link when the mode's type bits are 0xA000 (S_IFLNK), or when the Finder type is slnk
    // with the creator value tested here.
    facts.link =
        !forkStream && ((source.fileMode & 0xF000) == 0xA000 ||
                        (source.fileType == kTypeSymbolicLink && source.creator == 0x72686170));
    if (forkStream) {
        // The stream's own size; its save adds the AppleDouble header in front.
        const ForkData fork = resourceForkOf(source);
        facts.size = forkReadableBytes(fork.logicalSize, fork.totalBlocks);
    } else if (source.kind == 2) {
        facts.size = forkReadableBytes(source.size, source.totalBlocks);
        // A compressed file reports the decmpfs header's uncompressed size; with no header, or one
        // that fails to decode, the fork size stays.
        if ((source.ownerFlags & kOwnerFlagCompressed) != 0) {
            auto found = compressionHeaders_.find(source.cnid);
            if (found != compressionHeaders_.end())
                if (auto header = decodeDecmpfsHeader(found->second))
                    facts.size = header.value().uncompressedSize;
        }
    }
    facts.created = hfsTimeToFileTime(source.createDate);
    facts.modified = hfsTimeToFileTime(source.contentModDate);
    facts.accessed = hfsTimeToFileTime(source.accessDate);
    facts.attributes = source.fileMode;
    return facts;
}

fs::MetadataFacts HFSP::metadata(EntryId id) const {
    fs::MetadataFacts out;
    if (id >= entries_.size()) return out;
    const HfsEntry& entry = entries_[id];
    const HfsEntry& source = dataSource(id);
    // A hard link reports its target's CNID; an entry without a CNID gets no file number.
    if (entry.cnid != 0) {
        out.fileNumber = source.cnid != 0 ? source.cnid : entry.cnid;
        out.hasFileNumber = true;
    }
    // Volumes written before Mac OS X leave the BSD fields zero: no mode, no owner.
    if (source.fileMode != 0) {
        out.mode = source.fileMode;
        out.userId = source.ownerId;
        out.groupId = source.groupId;
        out.hasOwner = true;
    }
    out.changed = hfsTimeToFileTime(source.attributeModDate);
    return out;
}

EntryDisplayText HFSP::describeHfsEntry(EntryId id) const {
    EntryDisplayText text;
    if (id >= entries_.size()) return text;
    const fs::EntryFacts entryFacts = facts(id);
    text.created = formatFileTime(entryFacts.created);
    text.accessed = formatFileTime(entryFacts.accessed);
    text.modified = formatFileTime(entryFacts.modified);
    text.attributes = formatAttributeText(AttributeFlavour::HfsPlus, entryFacts.attributes);
    return text;
}

namespace prendle::fs {
FileSystemType hfsPlusFileSystem() {
    FileSystemType type;
    type.name = "hfsplus";
    type.volumeKinds = {FileSystemKind::HfsPlus};
    type.kindNames = {{FileSystemKind::HfsPlus, {"hfsplus", "hfs+"}}};
    // The volume header lies 1024 bytes in.
    type.probe = [](std::span<const uint8_t> head) -> std::optional<FileSystemProbe> {
        // The probe reads the 512 bytes at byte 1024 of the head it is given; the size it reports
        // comes from the header identification.
        const BootSectorId id = identifyHfsPlusHeader(head.subspan(1024, 512));
        if (id.kind != BootKind::HfsPlus) return std::nullopt;
        return FileSystemProbe{FileSystemKind::HfsPlus, id.sizeBytes};
    };
    type.treatAsItem = "HFS+";
    type.treatAsName = "HFS+";
    type.modes = {ParseMode::Standard, ParseMode::Deep};
    // Extraction reads through local buffers only.
    type.parallelExtract = true;
    type.startStatus = "HFS+ partition selected....";
    type.open = [](const VolumeView& view, const VolumeInfo& volume,
                   const OpenOptions&) -> std::unique_ptr<FileSystem> {
        // Each open gives a fresh parser; parse() must be run before any entry query.
        return std::make_unique<HFSP>(view, volume);
    };
    return type;
}
}  // namespace prendle::fs

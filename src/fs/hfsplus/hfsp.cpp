#include "fs/hfsplus/hfsp.h"

#include <algorithm>
#include <charconv>

#include "common/checked.h"
#include "fs/common/file_time.h"
#include "fs/hfsplus/decmpfs.h"
#include "volumes/boot_sector.h"

using namespace prendle;
using namespace prendle::hfs_format;
using prendle::fs::EntryId;
using prendle::fs::ParseSummary;

HFSP::HFSP(const VolumeView& view, VolumeInfo volumeRecord)
    : volume(std::move(volumeRecord)), view_(view) {}

uint64_t HFSP::volumeBytes() const {
    if (headerValid) {
        const uint64_t stated = uint64_t{volumeHeader.totalBlocks} * blockSize;
        return std::min(stated, view_.length);
    }
    return view_.length;
}

uint64_t HFSP::forkReadableBytes(uint64_t logicalSize, uint32_t totalBlocks) const {
    if (blockSize == 0) return 0;
    const uint64_t blocks = std::min<uint64_t>(totalBlocks, volumeBytes() / blockSize);
    return std::min(logicalSize, blocks * blockSize);
}

// --- the volume header ---------------------------------------------------------------

bool HFSP::readVolumeHeader(ParseSummary& summary) {
    std::vector<uint8_t> bytes(kVolumeHeaderBytes);
    (void)view_.readAt(kVolumeHeaderOffset, bytes);
    auto primary = decodeVolumeHeader(bytes);
    if (primary) {
        volumeHeader = primary.value();
        headerValid = true;
        blockSize = volumeHeader.blockSize;
        return true;
    }
    // The alternate header lies 1024 bytes before the volume's end; the view may run to the
    // disk's end, so the stated size in megabytes is tried as well.
    std::vector<uint64_t> ends = {view_.length};
    uint64_t megabytes = 0;
    const std::string& sizeText = volume.sizeText;
    const auto parsed =
        std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), megabytes);
    if (parsed.ec == std::errc{} && megabytes > 0 && megabytes < (uint64_t{1} << 40))
        ends.push_back(megabytes << 20);
    for (uint64_t end : ends) {
        if (end < 2048) continue;
        const uint64_t at = end - kVolumeHeaderOffset;
        if (!view_.readAt(at, bytes)) continue;
        auto alternate = decodeVolumeHeader(bytes);
        if (!alternate) continue;
        volumeHeader = alternate.value();
        headerValid = true;
        blockSize = volumeHeader.blockSize;
        summary.warn("volume header at byte 1024 unusable (" + primary.error().message +
                     "); the alternate header at byte " + std::to_string(at) + " is used");
        return true;
    }
    summary.warn(primary.error().message);
    return false;
}

void HFSP::resolveHardLinks() {
    // File hard links point at "iNode<n>" in the private folder, folder links at "dir_<n>".
    for (HfsEntry& entry : entries_) {
        if (entry.kind != 2) continue;
        const bool fileLink = entry.fileType == kTypeHardLink && entry.creator == kCreatorHfsPlus;
        const bool folderLink = entry.fileType == kTypeFolderAlias && entry.creator == kCreatorMacs;
        if (!fileLink && !folderLink) continue;
        auto found = catalogMap.find(entry.special);
        if (found == catalogMap.end()) continue;
        const HfsEntry& target = entries_[found->second];
        const std::string expected = (fileLink ? "iNode" : "dir_") + std::to_string(entry.special);
        if (target.name != expected || target.kind != (fileLink ? 2 : 1)) continue;
        if (&target == &entry) continue;
        entry.linkTarget = found->second;
    }
}

void HFSP::linkEntries(Progress& progress) {
    progress.status("Maintaining Parent Child....");
    progress.progressRange(0, catalogMap.size());
    // state: 0 not seen, 1 on the current path, 2 settled under a parent or the top,
    // 3 settled as an orphan (its parent is missing, a file, or part of a loop).
    std::vector<uint8_t> state(entries_.size(), 0);
    std::vector<EntryId> orphans;
    std::vector<EntryId> path;
    auto parentOf = [&](EntryId id) -> std::optional<EntryId> {
        const HfsEntry& entry = entries_[id];
        auto found = catalogMap.find(entry.parentId);
        if (found == catalogMap.end() || found->second == id) return std::nullopt;
        if (entries_[found->second].kind != 1) return std::nullopt;
        return found->second;
    };
    for (const auto& [cnid, id] : catalogMap) {
        if (state[id] != 0) continue;
        // Climb until an entry that is settled, at the top, or seen on this climb.
        path.clear();
        EntryId at = id;
        uint8_t outcome = 2;
        while (true) {
            if (state[at] == 2 || state[at] == 3) break;
            if (state[at] == 1) {
                outcome = 3;  // a loop: the entry closing it becomes an orphan
                break;
            }
            state[at] = 1;
            path.push_back(at);
            const HfsEntry& entry = entries_[at];
            if (entry.cnid == kRootFolderId || entry.parentId == kRootFolderId) break;
            auto parent = parentOf(at);
            if (!parent) break;
            at = *parent;
        }
        // Everything on the path links to its parent, except its last entry when the climb
        // ended at a missing parent or in a loop.
        for (size_t i = 0; i < path.size(); ++i) state[path[i]] = 2;
        if (!path.empty()) {
            const EntryId last = path.back();
            const HfsEntry& entry = entries_[last];
            const bool atTop = entry.cnid == kRootFolderId || entry.parentId == kRootFolderId;
            const bool parentSettled = parentOf(last).has_value() && outcome == 2;
            if (!atTop && !parentSettled) state[last] = 3;
        }
    }
    uint64_t index = 0;
    for (const auto& [cnid, id] : catalogMap) {
        ++index;
        if (index % 4096 == 0) {
            progress.status("Maintaining Parent Child for record " + std::to_string(index) +
                            " of " + std::to_string(catalogMap.size()) + "....");
            progress.progressPos(index);
        }
        HfsEntry& entry = entries_[id];
        if (entry.cnid == kRootFolderId) continue;
        if (state[id] == 3) {
            orphans.push_back(id);
            continue;
        }
        if (entry.parentId == kRootFolderId) {
            topLevel_.push_back(id);
            continue;
        }
        const auto parentId = parentOf(id);
        if (!parentId) continue;
        HfsEntry& parent = entries_[*parentId];
        // Prepending in ascending CNID order lists each folder's children by descending CNID.
        entry.nextSibling = parent.firstChild;
        parent.firstChild = static_cast<int64_t>(id);
    }
    if (!orphans.empty()) {
        HfsEntry orphan;
        orphan.kind = 1;
        orphan.parentId = kRootFolderId;
        orphan.cnid = catalogMap.empty() ? 0 : catalogMap.rbegin()->first + 1;
        orphan.name = kHfsOrphanEntryName;
        const EntryId orphanId = entries_.size();
        for (auto it = orphans.rbegin(); it != orphans.rend(); ++it) {
            entries_[*it].nextSibling = orphan.firstChild;
            orphan.firstChild = static_cast<int64_t>(*it);
        }
        entries_.push_back(std::move(orphan));
        topLevel_.push_back(orphanId);
    }
}

void HFSP::checkJournal(ParseSummary& summary) {
    const bool journaled = (volumeHeader.attributes & kVolumeJournaled) != 0;
    if (journaled && blockSize != 0 && volumeHeader.journalInfoBlock != 0) {
        std::vector<uint8_t> block(kVolumeHeaderBytes);
        const uint64_t infoAt = uint64_t{volumeHeader.journalInfoBlock} * blockSize;
        auto info = infoAt + block.size() <= volumeBytes() && view_.readAt(infoAt, block)
                        ? decodeJournalInfo(block)
                        : Result<JournalInfo>(corruptError("journal info block unreadable"));
        if (info && (info.value().flags & kJournalInVolume) != 0 &&
            info.value().offset <= volumeBytes() - block.size()) {
            std::vector<uint8_t> bytes(kVolumeHeaderBytes);
            auto journal = view_.readAt(info.value().offset, bytes)
                               ? decodeJournalHeader(bytes)
                               : Result<JournalHeader>(corruptError("journal header unreadable"));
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
    if ((volumeHeader.attributes & kVolumeUnmounted) == 0) {
        cleanlyUnmounted_ = false;
        summary.warn(
            "the volume was not cleanly unmounted (its header says so): the header's counts "
            "may be older than the catalog");
    }
}

// --- the parse -----------------------------------------------------------------------

Result<ParseSummary> HFSP::parse(fs::ParseMode mode, Progress& progress) {
    ParseSummary summary;
    entries_.clear();
    catalogMap.clear();
    catalogNodes.clear();
    extentNodes.clear();
    overflowMap.clear();
    compressionHeaders_.clear();
    liveNodeOffsets_.clear();
    scannedOverflow_.clear();
    scannedCompression_.clear();
    overflowTreeLoaded_ = false;
    attributesTreeLoaded_ = false;
    topLevel_.clear();
    headerValid = false;
    blockSize = 0;
    catalogNodeSize = 0;
    deepScan = false;
    const bool deep = mode != fs::ParseMode::Standard;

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
        if (!headerValid && !entries_.empty()) guessBlockSize(summary);
    }
    if (entries_.empty() && !catalogRead && !summary.stopped) {
        progress.status("Running process Aborted....");
        return corruptError("no catalog records found");
    }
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
    resolveHardLinks();
    linkEntries(progress);
    addResourceForkStreams();
    summary.entryCount = entries_.size();
    return summary;
}

void HFSP::addResourceForkStreams() {
    // Each file's resource fork is listed right after it as its stream; a compressed
    // file's fork holds its data and a hard link's belongs to its target, so neither is.
    const size_t count = entries_.size();
    std::unordered_map<EntryId, EntryId> topStreams;
    for (EntryId id = 0; id < count; ++id) {
        const HfsEntry& file = entries_[id];
        // An AppleDouble file states the fork's length in 32 bits.
        if (file.kind != 2 || file.resourceFork.logicalSize == 0 ||
            file.resourceFork.logicalSize > UINT32_MAX - kAppleDoubleHeaderBytes ||
            (file.ownerFlags & kOwnerFlagCompressed) != 0 || file.linkTarget < count)
            continue;
        HfsEntry stream;
        stream.kind = 2;
        stream.parentId = file.parentId;
        stream.cnid = file.cnid;
        stream.name = file.name + kHfsResourceForkSuffix;
        stream.nodeBlock = file.nodeBlock;
        stream.offsetInNode = file.offsetInNode;
        stream.resourceFork = file.resourceFork;
        stream.createDate = file.createDate;
        stream.contentModDate = file.contentModDate;
        stream.attributeModDate = file.attributeModDate;
        stream.accessDate = file.accessDate;
        stream.fileMode = file.fileMode;
        stream.ownerId = file.ownerId;
        stream.groupId = file.groupId;
        stream.fileType = file.fileType;
        stream.creator = file.creator;
        stream.deleted = file.deleted;
        stream.resourceForkOf = id;
        const EntryId streamId = entries_.size();
        stream.nextSibling = entries_[id].nextSibling;
        entries_.push_back(std::move(stream));
        entries_[id].nextSibling = static_cast<int64_t>(streamId);
        topStreams.emplace(id, streamId);
    }
    if (topStreams.empty()) return;
    std::vector<EntryId> top;
    for (EntryId id : topLevel_) {
        top.push_back(id);
        if (auto found = topStreams.find(id); found != topStreams.end())
            top.push_back(found->second);
    }
    topLevel_ = std::move(top);
}

std::string HFSP::saveName(EntryId id) const {
    if (id < entries_.size() && entries_[id].resourceForkOf < entries_.size())
        return "._" + std::string(name(entries_[id].resourceForkOf));
    return FileSystem::saveName(id);
}

// --- the tree ------------------------------------------------------------------------

const HfsEntry& HFSP::dataSource(EntryId id) const {
    const HfsEntry& entry = entries_.at(id);
    if (entry.linkTarget < entries_.size()) return entries_[entry.linkTarget];
    return entry;
}

std::vector<EntryId> HFSP::children(EntryId folder) const {
    std::vector<EntryId> out;
    if (folder >= entries_.size()) return out;
    const HfsEntry& source = dataSource(folder);
    if (source.kind != 1) return out;
    // The lists were built once and are acyclic; the bound only guards our own invariant.
    for (int64_t child = source.firstChild;
         child >= 0 && static_cast<uint64_t>(child) < entries_.size() &&
         out.size() < entries_.size();
         child = entries_[static_cast<size_t>(child)].nextSibling)
        out.push_back(static_cast<EntryId>(child));
    return out;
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
    facts.name = entry.name;
    facts.folder = source.kind == 1;
    facts.deleted = entry.deleted;
    const bool forkStream = source.resourceForkOf < entries_.size();
    facts.link =
        !forkStream && ((source.fileMode & 0xF000) == 0xA000 ||
                        (source.fileType == kTypeSymbolicLink && source.creator == 0x72686170));
    if (forkStream) {
        // The stream's own size; its save adds the AppleDouble header in front.
        facts.size =
            forkReadableBytes(source.resourceFork.logicalSize, source.resourceFork.totalBlocks);
    } else if (source.kind == 2) {
        facts.size = forkReadableBytes(source.size, source.totalBlocks);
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
        return std::make_unique<HFSP>(view, volume);
    };
    return type;
}
}  // namespace prendle::fs

// The FAT12/16 and FAT32 parse: the boot sector and FAT, the walk of every directory from
// the root, the entries' facts and where a file's clusters lie.
#include "fs/fat/fat_file_system.h"

#include <algorithm>
#include <cstdio>

#include "common/checked.h"
#include "common/utf16.h"
#include "fs/common/display_format.h"
#include "fs/common/file_time.h"
#include "volumes/boot_sector.h"

namespace prendle::fat {

using namespace fat_format;

namespace {

constexpr uint64_t kReadPieceBytes = uint64_t{1} << 20;
// Windows and Linux write at most 20 pieces: 255 UTF-16 units.
constexpr size_t kMaxLongNamePieces = 20;
// Live clusters a deleted file's guessed run may step over before the guess gives up.
constexpr uint64_t kMaxSkipped = 65536;

// Slots behind the end of a directory and deleted ones may be leftovers; a short entry
// whose name or reserved bits could never have been written is not taken as one. A live
// slot before the end keeps any name bytes: double-byte code pages (Shift-JIS, GBK) put
// backslashes and bars in their trail bytes.
bool isPlausibleShortSlot(const ShortSlot& slot, bool checkNameBytes) {
    if ((slot.attributes & 0xC0) != 0) return false;
    if (!checkNameBytes) return true;
    if (slot.nameBytes[0] == ' ') return false;
    for (size_t i = 1; i < 11; ++i)
        if (!isShortNameByte(slot.nameBytes[i])) return false;
    return true;
}

std::string asciiUpper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::span<const uint8_t, kSlotBytes> slotAt(std::span<const uint8_t> bytes, size_t offset) {
    return bytes.subspan(offset).first<kSlotBytes>();
}

// The long name of the pieces just before a short slot (pending holds their offsets in
// disk order, the name's last piece first). Live pieces must count down to 1 and carry the
// short name's checksum; deleted ones lost their sequence byte, so the checksum (under
// any first letter) and the name's terminator bound them.
std::string longNameFor(std::span<const uint8_t> bytes, const std::vector<size_t>& pending,
                        const ShortSlot& shortSlot, bool deleted) {
    std::vector<uint16_t> units;
    if (!deleted) {
        const uint8_t checksum = shortNameChecksum(shortSlot.nameBytes);
        uint8_t expected = 1;
        for (size_t i = pending.size(); i-- > 0; ++expected) {
            auto slot = slotAt(bytes, pending[i]);
            if (slot[0] == kDeletedMark || (slot[0] & 0x1F) != expected || slot[13] != checksum)
                return {};
            auto piece = longNamePiece(slot);
            units.insert(units.end(), piece.begin(), piece.end());
            if ((slot[0] & 0x40) != 0) return utf16UnitsToUtf8(units);
        }
        return {};
    }
    // Deleted pieces lost their sequence numbers, so nothing marks the last one: a name
    // whose pieces run out before its end (the slots before them reused) keeps the short
    // entry's extension after a mark that it is cut.
    bool terminated = false;
    const auto finish = [&]() {
        std::string name = utf16UnitsToUtf8(units);
        if (name.empty() || terminated) return name;
        const std::string shortName = shortNameText(shortSlot, true);
        const size_t dot = shortName.rfind('.');
        if (dot == std::string::npos) return name;
        const std::string extension = shortName.substr(dot + 1);
        const size_t longDot = name.rfind('.');
        if (longDot != std::string::npos &&
            asciiUpper(name.substr(longDot + 1, extension.size())) == asciiUpper(extension))
            return name;
        return name + "\u2026." + extension;
    };
    bool checksums[256] = {};
    uint8_t nameBytes[11];
    std::copy(std::begin(shortSlot.nameBytes), std::end(shortSlot.nameBytes), nameBytes);
    for (int first = 0; first < 256; ++first) {
        nameBytes[0] = static_cast<uint8_t>(first);
        checksums[shortNameChecksum(nameBytes)] = true;
    }
    int checksum = -1;
    for (size_t i = pending.size(); i-- > 0;) {
        auto slot = slotAt(bytes, pending[i]);
        if (slot[0] != kDeletedMark || !checksums[slot[13]]) break;
        if (checksum >= 0 && slot[13] != checksum) break;
        checksum = slot[13];
        auto piece = longNamePiece(slot);
        units.insert(units.end(), piece.begin(), piece.end());
        if (piece.size() < 13) {  // the piece holding the name's end
            terminated = true;
            break;
        }
    }
    return finish();
}

const char* fatName(bool fat32Class) {
    return fat32Class ? "Fat32" : "Fat16";
}

}  // namespace

FatVolume::FatVolume(const VolumeView& view, const fs::OpenOptions& options, bool fat32Class,
                     VolumeInfo volume)
    : FileSystem(view), options_(options), fat32Class_(fat32Class), volume_(std::move(volume)) {}

void FatVolume::clearEntries() {
    entryTable.clear();
    names_.clear();
    tree_ = fs::EntryTree();
}

bool FatVolume::addEntry(const FatEntry& entry, std::string_view name, uint32_t parent) {
    if (entryTable.size() >= fs::kMaxEntries) return false;
    FatEntry& added = entryTable.emplace_back(entry);
    added.name = names_.add(name);
    tree_.add(parent, entry.isFolder());
    return true;
}

Status FatVolume::loadFat() {
    // Entries 0 .. lastCluster at the width, never more than the FAT holds.
    const uint64_t entries = uint64_t{boot.lastCluster()} + 1;
    uint64_t wanted = boot.width == FatWidth::Fat12   ? divideRoundingUp(entries * 3, 2)
                      : boot.width == FatWidth::Fat16 ? entries * 2
                                                      : entries * 4;
    wanted = std::min(wanted, boot.fatBytes);
    const VolumeView& view = volumeView();
    if (boot.fatOffset >= view.length)
        return corruptError("the FAT at byte " + std::to_string(boot.fatOffset) +
                            " lies past the disk's end");
    // A FAT cut off by the end of the image is read as far as it goes.
    wanted = std::min(wanted, view.length - boot.fatOffset);
    std::vector<uint8_t> bytes(static_cast<size_t>(wanted));
    fatUnread_ = false;
    for (uint64_t done = 0; done < wanted; done += kReadPieceBytes) {
        const uint64_t piece = std::min(kReadPieceBytes, wanted - done);
        fatUnread_ |= !view.readAt(boot.fatOffset + done,
                           std::span<uint8_t>(bytes).subspan(static_cast<size_t>(done),
                                                             static_cast<size_t>(piece)));
    }
    fatTable = FatTable(boot.width, std::move(bytes), boot.lastCluster());
    return {};
}

fs::FreeSpace FatVolume::unallocatedRanges() const {
    using fs::FreeSpace;
    if (boot.clusterBytes == 0 || fatTable.lastCluster() < 2)
        return FreeSpace::unknown("the volume was not parsed");
    if (advanced_)
        return FreeSpace::unknown("the FAT is a copy found by the search, not the volume's own");
    if (fatUnread_) return FreeSpace::unknown("part of the FAT could not be read");
    // A FAT of zeros would call every cluster free; a written one holds the media byte.
    if (fatTable.entry(0) == 0)
        return FreeSpace::unknown("the FAT's first entry is 0 where the media byte belongs");
    if (boot.width == FatWidth::Fat32 && fatTable.isFree(boot.rootCluster))
        return FreeSpace::unknown("the FAT marks the root folder's cluster " +
                                  std::to_string(boot.rootCluster) + " free");
    fs::FreeRanges free;
    const uint64_t length = volumeView().length;
    for (uint32_t cluster = 2; cluster <= boot.lastCluster(); ++cluster) {
        // An entry the table does not hold is unknown, so held.
        if (!fatTable.holds(cluster)) break;
        if (!fatTable.isFree(cluster)) continue;
        const uint64_t offset = boot.clusterOffset(cluster);
        if (offset >= length) break;
        if (!free.add(offset, std::min(boot.clusterBytes, length - offset))) break;
    }
    return FreeSpace::from(free, "the FAT", length);
}

std::vector<uint8_t> FatVolume::readClusters(const std::vector<uint32_t>& clusters,
                                             uint64_t* unreadClusters) {
    std::vector<uint8_t> out(clusters.size() * static_cast<size_t>(boot.clusterBytes));
    if (unreadClusters) *unreadClusters = 0;
    size_t i = 0;
    while (i < clusters.size()) {
        size_t run = 1;
        while (i + run < clusters.size() && clusters[i + run] == clusters[i] + run &&
               run * boot.clusterBytes < kReadPieceBytes)
            ++run;
        if (!volumeView().readAt(boot.clusterOffset(clusters[i]),
                          std::span<uint8_t>(out).subspan(i * boot.clusterBytes,
                                                          run * boot.clusterBytes)) &&
            unreadClusters)
            *unreadClusters += run;
        i += run;
    }
    return out;
}

void FatVolume::walkDirectory(uint32_t folderIndex, std::span<const uint8_t> bytes, bool isRoot,
                              uint32_t depth, std::vector<Pending>& work,
                              fs::ParseSummary& summary) {
    const bool folderDeleted = entryTable[folderIndex].deleted != 0;
    // A subdirectory's first slot is its "." entry; without it the cluster was reused.
    if (!isRoot && (bytes.size() < kSlotBytes || bytes[0] != '.')) {
        if (!folderDeleted)
            summary.warn("folder \"" + std::string(entryName(folderIndex)) +
                         "\" does not start with a \".\" entry; its contents are skipped");
        return;
    }
    std::vector<size_t> pending;
    bool pastEnd = false;
    for (size_t offset = 0; offset + kSlotBytes <= bytes.size(); offset += kSlotBytes) {
        auto slot = slotAt(bytes, offset);
        const uint8_t first = slot[0];
        const uint8_t attributes = slot[11];
        // Slots behind the end mark are read too: deleted entries may lie there.
        if (first == 0) {
            pastEnd = true;
            pending.clear();
            continue;
        }
        if ((attributes & 0x3F) == kLongNameAttributes) {
            pending.push_back(offset);
            if (pending.size() > kMaxLongNamePieces) pending.erase(pending.begin());
            continue;
        }
        if (first == '.' || (attributes & kVolumeLabel) != 0) {
            pending.clear();
            continue;
        }
        const ShortSlot shortSlot = decodeShortSlot(slot);
        const bool deleted = first == kDeletedMark;
        if (!isPlausibleShortSlot(shortSlot, deleted || pastEnd)) {
            pending.clear();
            continue;
        }
        FatEntry entry;
        entry.attributes = shortSlot.attributes;
        entry.createTenths = shortSlot.createTenths;
        entry.createTime = shortSlot.createTime;
        entry.createDate = shortSlot.createDate;
        entry.accessDate = shortSlot.accessDate;
        entry.clusterHigh = boot.width == FatWidth::Fat32 ? shortSlot.clusterHigh : 0;
        entry.writeTime = shortSlot.writeTime;
        entry.writeDate = shortSlot.writeDate;
        entry.clusterLow = shortSlot.clusterLow;
        entry.size = shortSlot.size;
        entry.deleted = deleted || folderDeleted ? 1 : 0;
        std::string name =
            pending.empty() ? std::string() : longNameFor(bytes, pending, shortSlot, deleted);
        if (name.empty()) name = shortNameText(shortSlot, deleted);
        pending.clear();
        const auto self = static_cast<uint32_t>(entryTable.size());
        if (!addEntry(entry, name, folderIndex)) {
            summary.warn("the volume holds more entries than " + std::to_string(fs::kMaxEntries) +
                         ": the rest are not listed");
            return;
        }
        if (entry.isFolder()) {
            if (depth + 1 < kMaxDepth)
                work.push_back({self, depth + 1});
            else
                summary.warn("folder \"" + name + "\" lies deeper than " +
                             std::to_string(kMaxDepth) + " levels; its contents are skipped");
        }
    }
}

Result<fs::ParseSummary> FatVolume::parse(fs::ParseMode mode, Progress& progress) {
    if (mode == fs::ParseMode::Advanced) return parseAdvanced(progress);
    advanced_ = false;
    const Error refused{ErrorKind::Unsupported, std::string("Selected Drive is not in ") +
                                                    fatName(fat32Class_) + " Format"};
    std::vector<uint8_t> sector(512);
    if (!volumeView().readAt(0, sector)) return refused;
    auto decoded = decodeBootSector(sector);
    if (!decoded) return refused;
    boot = decoded.value();
    if ((boot.width == FatWidth::Fat32) != fat32Class_) return refused;
    if (Status loaded = loadFat(); !loaded) return loaded.error();

    fs::ParseSummary summary;
    clearEntries();
    walkedDirectoryCluster_.assign(size_t{boot.lastCluster()} + 1, false);
    progress.status(std::string("Finding ") + fatName(fat32Class_) +
                    " File And Directory entries recursively....");

    FatEntry root;
    root.attributes = kDirectory;
    (void)addEntry(root, "DUMMY ENTRY", fs::kNoIndex);

    const uint64_t maxDirectoryClusters =
        std::max<uint64_t>(1, kMaxDirectoryBytes / boot.clusterBytes);
    std::vector<Pending> work;
    if (boot.width == FatWidth::Fat32) {
        bool looped = false;
        auto chain = followChain(fatTable, boot.rootCluster, maxDirectoryClusters, &looped);
        if (looped) summary.warn("the root folder's cluster chain loops; it ends at the loop");
        for (uint32_t cluster : chain) walkedDirectoryCluster_[cluster] = true;
        uint64_t unread = 0;
        auto bytes = readClusters(chain, &unread);
        // Nothing of the root read: an empty tree would look like an empty volume.
        if (!chain.empty() && unread == chain.size())
            return corruptError("the root folder at cluster " + std::to_string(boot.rootCluster) +
                                " could not be read: it lies past the disk's end");
        if (unread != 0)
            summary.warn("the root folder: " + std::to_string(unread) + " of its " +
                         std::to_string(chain.size()) +
                         " clusters could not be read (past the disk's end)");
        walkDirectory(0, bytes, true, 0, work, summary);
    } else {
        if (boot.rootDirectoryOffset >= volumeView().length)
            return corruptError("the root folder at byte " +
                                std::to_string(boot.rootDirectoryOffset) +
                                " lies past the disk's end");
        std::vector<uint8_t> bytes(static_cast<size_t>(boot.rootDirectoryBytes));
        if (!volumeView().readAt(boot.rootDirectoryOffset, bytes))
            summary.warn("the root folder runs past the disk's end");
        walkDirectory(0, bytes, true, 0, work, summary);
    }

    summary.stopped = !walkFolders(work, progress, summary);

    progress.status("maintaining tree Structure in vector...");
    linkEntries(progress);
    progress.status("Creating Tree Structure....");
    for (fs::EntryId id : topLevel()) {
        char text[64];
        std::snprintf(text, sizeof text, "filling entry =%llu in tree ",
                      static_cast<unsigned long long>(id));
        progress.status(text);
    }
    progress.status("Tree Structure Created.");

    summary.entryCount = entryTable.size() - 1;
    summary.deletedCount = static_cast<uint64_t>(std::count_if(
        entryTable.begin() + 1, entryTable.end(), [](const FatEntry& e) { return e.deleted; }));
    return summary;
}

bool FatVolume::walkFolders(std::vector<Pending>& work, Progress& progress,
                            fs::ParseSummary& summary) {
    const uint64_t maxDirectoryClusters =
        std::max<uint64_t>(1, kMaxDirectoryBytes / boot.clusterBytes);
    // Depth first with an explicit stack; each directory cluster is walked once, which
    // ends cycles and keeps the walk linear. Live folders go first, so that a deleted slot
    // pointing at a live folder's cluster never takes its children.
    std::vector<Pending> deferred;
    const auto queue = [&](std::vector<Pending>& found) {
        for (auto it = found.rbegin(); it != found.rend(); ++it)
            (entryTable[it->index].deleted != 0 ? deferred : work).push_back(*it);
        found.clear();
    };
    std::vector<Pending> found;
    found.swap(work);
    queue(found);
    while (!work.empty() || !deferred.empty()) {
        if (!progress.checkpoint()) return false;
        std::vector<Pending>& from = work.empty() ? deferred : work;
        const Pending folder = from.back();
        from.pop_back();
        const FatEntry& entry = entryTable[folder.index];
        const std::string name(entryName(folder.index));
        const uint32_t first = entry.firstCluster();
        if (!fatTable.inRange(first)) {
            if (first != 0 || entry.deleted == 0)
                summary.warn("folder \"" + name + "\" starts at cluster " +
                             std::to_string(first) + ", outside 2.." +
                             std::to_string(boot.lastCluster()));
            continue;
        }
        std::vector<uint32_t> chain;
        // A deleted folder's chain is gone from the FAT: its first cluster is what is left.
        if (entry.deleted != 0 || options_.driveFormatted || fatTable.isFree(first)) {
            chain.push_back(first);
        } else {
            bool looped = false;
            chain = followChain(fatTable, first, maxDirectoryClusters, &looped);
            if (looped) summary.warn("folder \"" + name + "\": its cluster chain loops");
            if (chain.size() == maxDirectoryClusters)
                summary.warn("folder \"" + name + "\" is read up to its first " +
                             std::to_string(kMaxDirectoryBytes) + " bytes");
        }
        size_t fresh = 0;
        while (fresh < chain.size() && !walkedDirectoryCluster_[chain[fresh]]) ++fresh;
        chain.resize(fresh);
        if (chain.empty()) continue;  // another folder's cluster: keep the entry, walk once
        for (uint32_t cluster : chain) walkedDirectoryCluster_[cluster] = true;
        uint64_t unread = 0;
        const bool deleted = entry.deleted != 0;
        const auto bytes = readClusters(chain, &unread);
        if (unread != 0 && !deleted)
            summary.warn("folder \"" + name + "\": " + std::to_string(unread) + " of its " +
                         std::to_string(chain.size()) +
                         " clusters could not be read (past the disk's end); the entries there "
                         "are missing");
        walkDirectory(folder.index, bytes, false, folder.depth, found, summary);
        queue(found);
    }

    return true;
}

void FatVolume::linkEntries(Progress& progress) {
    progress.progressRange(0, 1000);
    // Every entry was found in a folder walked before it; the advanced parse's ORPHAN ENTRY
    // (entry 1) holds what no walk from the root reached.
    tree_.link(0, advanced_ ? 1 : fs::kNoIndex);
    tree_.shrink();
    progress.progressPos(1000);
}

std::vector<fs::EntryId> FatVolume::children(fs::EntryId folder) const {
    if (folder >= entryTable.size()) return {};
    const auto children = tree_.children(static_cast<fs::Index>(folder));
    return {children.begin(), children.end()};
}

bool FatVolume::isFolder(fs::EntryId id) const {
    return id < entryTable.size() && entryTable[id].isFolder();
}

bool FatVolume::isDeleted(fs::EntryId id) const {
    return id < entryTable.size() && entryTable[id].deleted != 0;
}

fs::EntryFacts FatVolume::facts(fs::EntryId id) const {
    fs::EntryFacts out;
    if (id >= entryTable.size()) return out;
    const FatEntry& entry = entryTable[id];
    out.name = names_.view(entry.name);
    out.folder = entry.isFolder();
    out.deleted = entry.deleted != 0;
    out.size = out.folder ? 0 : entry.size;
    out.created =
        dosTimeToFileTime(entry.createDate, entry.createTime, entry.createTenths).value_or(0);
    out.modified = dosTimeToFileTime(entry.writeDate, entry.writeTime).value_or(0);
    out.accessed = dosTimeToFileTime(entry.accessDate, 0).value_or(0);
    out.attributes = entry.attributes;
    return out;
}

EntryDisplayText FatVolume::displayText(fs::EntryId id) const {
    EntryDisplayText out;
    if (id >= entryTable.size()) return out;
    const FatEntry& entry = entryTable[id];
    out.created = formatDosDateTime(entry.createDate, entry.createTime);
    out.accessed = formatDosDate(entry.accessDate);
    out.modified = formatDosDateTime(entry.writeDate, entry.writeTime);
    out.attributes = formatAttributeText(AttributeFlavour::Fat, entry.attributes);
    return out;
}

Result<std::vector<uint32_t>> FatVolume::dataClusters(fs::EntryId id) const {
    std::vector<uint32_t> clusters;
    if (id >= entryTable.size()) return corruptError("no entry " + std::to_string(id));
    const FatEntry& entry = entryTable[id];
    if (entry.size == 0) return clusters;
    const std::string_view name = entryName(id);
    const uint64_t needed = divideRoundingUp(entry.size, boot.clusterBytes);
    const uint32_t first = entry.firstCluster();
    if (!fatTable.inRange(first))
        return corruptError("\"" + std::string(name) + "\" starts at cluster " + std::to_string(first) +
                            ", outside 2.." + std::to_string(boot.lastCluster()));
    if (options_.driveFormatted) {
        // The FAT was rewritten by a format: the file is taken as contiguous.
        const uint64_t available = uint64_t{boot.lastCluster()} - first + 1;
        for (uint64_t i = 0; i < std::min(needed, available); ++i)
            clusters.push_back(static_cast<uint32_t>(first + i));
    } else if (entry.deleted == 0 && !(advanced_ && fatTable.isFree(first))) {
        bool looped = false;
        clusters = followChain(fatTable, first, needed, &looped);
        if (looped)
            return corruptError("\"" + std::string(name) + "\": its cluster chain loops after " +
                                std::to_string(clusters.size()) + " clusters");
    } else {
        // A deleted file's chain is freed (and a found FAT copy, written by a later format,
        // knows nothing of the file): the usual best guess is the free clusters that
        // follow its first one, skipping those live files hold now.
        if (!fatTable.isFree(first))
            return corruptError("the first cluster " + std::to_string(first) + " of deleted \"" +
                                std::string(name) + "\" belongs to a live file now");
        // Skipping is bounded, so that a nearly full volume is not scanned to its end for
        // every deleted file.
        uint64_t skipped = 0;
        for (uint32_t cluster = first;
             clusters.size() < needed && cluster <= boot.lastCluster() && skipped <= kMaxSkipped;
             ++cluster) {
            if (fatTable.isFree(cluster))
                clusters.push_back(cluster);
            else
                ++skipped;
        }
    }
    return clusters;
}

Result<fs::DataLayout> FatVolume::layoutOf(fs::EntryId id) const {
    if (!usable(id)) return corruptError("no entry " + std::to_string(id));
    const FatEntry& entry = entryTable[id];
    const std::string name(entryName(id));
    if (entry.isFolder()) return unsupportedError("\"" + name + "\" is a folder");
    auto found = dataClusters(id);
    if (!found) return found.error();
    fs::DataLayout layout;
    layout.size = entry.size;
    uint64_t remaining = entry.size;
    for (uint32_t cluster : found.value()) {
        if (remaining == 0) break;
        const uint64_t bytes = std::min<uint64_t>(remaining, boot.clusterBytes);
        const uint64_t at = boot.clusterOffset(cluster);
        if (!layout.pieces.empty() &&
            layout.pieces.back().volumeOffset + layout.pieces.back().length == at)
            layout.pieces.back().length += bytes;
        else
            layout.pieces.push_back({at, bytes});
        remaining -= bytes;
    }
    if (remaining > 0)
        return corruptError("\"" + name + "\": its clusters hold " +
                            std::to_string(entry.size - remaining) + " of its " +
                            std::to_string(entry.size) + " bytes");
    return layout;
}

std::optional<fs::DataLayout> FatVolume::layout(fs::EntryId id, std::span<const uint8_t>) const {
    auto laidOut = layoutOf(id);
    if (!laidOut) return std::nullopt;  // extract() reports why
    return std::move(laidOut.value());
}

Status FatVolume::extract(fs::EntryId id, const FileHandle& out, Progress& progress) {
    auto laidOut = layoutOf(id);
    if (!laidOut) return laidOut.error();
    if (Status written = fs::writeLayout(*this, laidOut.value(), out, progress); !written)
        return Error{written.error().kind,
                     "\"" + std::string(entryName(id)) + "\": " + written.error().message};
    return {};
}

}  // namespace prendle::fat

namespace prendle::fs {

namespace {
template <class Class>
std::unique_ptr<FileSystem> openFat(const VolumeView& view, const VolumeInfo& volume,
                                    const OpenOptions& options) {
    return std::make_unique<Class>(view, options, volume);
}

// FAT12, FAT16 and FAT32 by their boot sectors: Windows' "MSDO" or a sound parameter block.
std::optional<FileSystemProbe> probeFat(std::span<const uint8_t> head) {
    const BootSectorId id = identifyBootSector(head.first(512), BootSectorRules{});
    switch (id.kind) {
        case BootKind::Fat12:
            return FileSystemProbe{FileSystemKind::Fat12, id.sizeBytes};
        case BootKind::Fat16:
            return FileSystemProbe{FileSystemKind::Fat16, id.sizeBytes};
        case BootKind::Fat32:
            return FileSystemProbe{FileSystemKind::Fat32, id.sizeBytes};
        default:
            return std::nullopt;
    }
}
}  // namespace

FileSystemType fatFileSystem16() {
    FileSystemType type;
    type.name = "fat16";
    type.volumeKinds = {FileSystemKind::Fat12, FileSystemKind::Fat16};
    type.kindNames = {{FileSystemKind::Fat12, {"fat12"}},
                      {FileSystemKind::Fat16, {"fat16", "fat"}}};
    type.probe = [](std::span<const uint8_t> head) {
        auto found = probeFat(head);
        return found && found->kind != FileSystemKind::Fat32 ? found : std::nullopt;
    };
    type.treatAsItem = "FAT16";
    type.treatAsName = "fat16";
    type.modes = {ParseMode::Standard, ParseMode::Advanced};
    type.offersFormattedChoice = true;
    // extract() only reads the view and tables the parse left behind.
    type.parallelExtract = true;
    type.open = &openFat<fat::Fat16Class>;
    return type;
}

FileSystemType fatFileSystem32() {
    FileSystemType type = fatFileSystem16();
    type.name = "fat32";
    type.volumeKinds = {FileSystemKind::Fat32};
    type.kindNames = {{FileSystemKind::Fat32, {"fat32"}}};
    type.probe = [](std::span<const uint8_t> head) {
        auto found = probeFat(head);
        return found && found->kind == FileSystemKind::Fat32 ? found : std::nullopt;
    };
    type.treatAsItem = "FAT32";
    type.treatAsName = "fat32";
    type.open = &openFat<fat::Fat32Class>;
    return type;
}

}  // namespace prendle::fs

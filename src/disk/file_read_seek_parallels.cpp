/*
 * Opens a Parallels disk in either of two shapes and maps disk positions to stored bytes. open
 * sniffs the first 64 bytes: if they contain "<?xml" or "<Parallels_disk_image", openBundle parses
 * DiskDescriptor.xml with the small tag scanner below, builds the snapshot chain with
 * parallelsChain, and opens one layer object per chain entry for every storage. Anything else goes
 * to openExpanding, which decodes the header and block table. mapRun then either names the storage
 * holding a position (bundle) or turns block table entries into file offsets (expanding), and
 * readDecoded fills the runs that come from another layer. Expanding layers inside a bundle are
 * linked through below_ so that unstored clusters fall through to their parent.
 */
#include "disk/file_read_seek_parallels.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <set>

#include "common/byte_reader.h"
#include "common/checked.h"
#include "disk/file_read_seek_flat.h"

using namespace prendle;

namespace prendle {

namespace {

// The fixed header is 64 bytes and the block table starts right after it; open sniffs these same
// 64 bytes for XML.
constexpr size_t kHeaderBytes = 64;
// A cluster of 2^16 sectors (32 MiB) is far past what Parallels and qemu write.
constexpr uint32_t kMaxClusterSectors = 1u << 16;
// Bounds the table before it sizes an allocation: 2^28 entries of 4 bytes is 1 GiB.
constexpr uint64_t kMaxBatEntries = 1u << 28;
// DiskDescriptor.xml is read whole into memory, so a larger descriptor is refused before anything
// is allocated.
constexpr uint64_t kMaxDescriptorBytes = 4u * 1024 * 1024;
// Caps how far parallelsChain follows parent links, and so how many layers each storage opens.
constexpr size_t kMaxLayers = 64;

// Returns the text between the first exact "<tag>" at or after `from` and the next "</tag>", and
// sets *after just past that closing tag so callers can step through repeated elements. Example:
// inner("<a><b>7</b></a>", "b") gives "7" and sets after to 11. When the tag or its close is
// missing, the result is a default view whose data() is null, which the loops below test. An
// opening tag with attributes is not the exact text and is not found.
std::string_view inner(std::string_view xml, std::string_view tag, size_t from = 0,
                       size_t* after = nullptr) {
    std::string open(1, '<');
    open.append(tag).push_back('>');
    std::string close("</");
    close.append(tag).push_back('>');
    size_t start = xml.find(open, from);
    if (start == std::string_view::npos) return {};
    start += open.size();
    size_t end = xml.find(close, start);
    if (end == std::string_view::npos) return {};
    if (after) *after = end + close.size();
    return xml.substr(start, end - start);
}

// Strips white space at both ends and returns a copy; the cast to uint8_t keeps std::isspace
// defined for bytes above 127.
std::string trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<uint8_t>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<uint8_t>(text.back()))) text.remove_suffix(1);
    return std::string(text);
}

// Parses leading decimal digits after trimming, so "512abc" gives 512. from_chars leaves `out`
// untouched on failure or overflow, so text that does not start with a digit, or a number too
// large for 64 bits, reads as 0.
uint64_t number(std::string_view text) {
    const std::string value = trimmed(text);
    uint64_t out = 0;
    std::from_chars(value.data(), value.data() + value.size(), out);
    return out;
}

// An empty GUID, or one made only of '0', braces and dashes, names no snapshot; parallelsChain
// stops walking at it.
bool isZeroGuid(const std::string& guid) {
    return guid.empty() ||
           std::all_of(guid.begin(), guid.end(), [](char c) { return c == '0' || c == '{' ||
                                                                   c == '}' || c == '-'; });
}

}  // namespace

// Reads little-endian fields in header order: the 16-byte magic, then fields from offset 16 up to
// 56. A short buffer makes reader.ok() false, which fails the decode before the magic is checked.
// Both magics are accepted here; openExpanding uses which one was found to pick the unit of table
// entries.
Result<ParallelsHeader> decodeParallelsHeader(std::span<const uint8_t> bytes) {
    ByteReader reader(bytes);
    auto magic = reader.bytes(16);
    ParallelsHeader out;
    out.magic.assign(magic.begin(), magic.end());
    out.version = reader.le32();
    out.heads = reader.le32();
    out.cylinders = reader.le32();
    out.clusterSectors = reader.le32();
    out.batEntries = reader.le32();
    out.diskSectors = reader.le64();
    out.inUse = reader.le32();
    out.dataSector = reader.le32();
    out.flags = reader.le32();
    out.extensionSector = reader.le64();
    if (!reader.ok()) return corruptError("Parallels header: " + reader.error());
    if (out.magic != "WithoutFreeSpace" && out.magic != "WithouFreSpacExt")
        return corruptError("Parallels: no \"WithoutFreeSpace\" header");
    return out;
}

// Takes Disk_size from Disk_Parameters, each Storage in StorageData with its Start, End, Blocksize
// and list of Image elements, and from Snapshots the TopGUID and each Shot's (GUID, ParentGUID)
// pair. Missing numbers read as 0 and missing texts as empty. Only a document without the root
// element, or one listing no storage, is refused.
Result<ParallelsDescriptor> parseParallelsDescriptor(std::string_view xml) {
    if (xml.find("<Parallels_disk_image") == std::string_view::npos)
        return corruptError("Parallels descriptor: no <Parallels_disk_image> element");
    ParallelsDescriptor out;
    out.diskSectors = number(inner(inner(xml, "Disk_Parameters"), "Disk_size"));
    std::string_view storageData = inner(xml, "StorageData");
    size_t at = 0;
    while (true) {
        size_t after = 0;
        std::string_view storage = inner(storageData, "Storage", at, &after);
        // A null view means no further closed Storage element follows `at`, which ends the list.
        if (storage.data() == nullptr || after == 0) break;
        ParallelsStorage s;
        s.startSector = number(inner(storage, "Start"));
        s.endSector = number(inner(storage, "End"));
        s.blockSectors = number(inner(storage, "Blocksize"));
        size_t imageAt = 0;
        while (true) {
            size_t imageAfter = 0;
            std::string_view image = inner(storage, "Image", imageAt, &imageAfter);
            if (image.data() == nullptr || imageAfter == 0) break;
            // Images keep their descriptor order; parallelsChain and openBundle look them up by
            // GUID, not by position.
            s.images.push_back({trimmed(inner(image, "GUID")), trimmed(inner(image, "Type")),
                                trimmed(inner(image, "File"))});
            imageAt = imageAfter;
        }
        out.storages.push_back(std::move(s));
        // The next search resumes after this storage's closing tag, so each storage is read once.
        at = after;
    }
    std::string_view snapshots = inner(xml, "Snapshots");
    out.topGuid = trimmed(inner(snapshots, "TopGUID"));
    at = 0;
    while (true) {
        size_t after = 0;
        std::string_view shot = inner(snapshots, "Shot", at, &after);
        if (shot.data() == nullptr || after == 0) break;
        // Each Shot becomes one (GUID, parent GUID) pair; a parent that is missing stays empty,
        // and isZeroGuid treats empty as the end of the chain.
        out.snapshots.emplace_back(trimmed(inner(shot, "GUID")), trimmed(inner(shot, "ParentGUID")));
        at = after;
    }
    if (out.storages.empty()) return corruptError("Parallels descriptor lists no storage");
    return out;
}

// Lists the layer GUIDs from the top snapshot down through ParentGUID links until a zero GUID ends
// the walk. Without a TopGUID, the top is a snapshot that no other one names as its parent; if
// several qualify, the last one listed wins, because the loop keeps overwriting `top`. With
// neither, a first storage that holds exactly one image gives a one-layer chain made of that
// image.
Result<std::vector<std::string>> parallelsChain(const ParallelsDescriptor& d) {
    std::string top = d.topGuid;
    if (top.empty()) {
        // The snapshot no other one names as its parent.
        for (const auto& shot : d.snapshots) {
            const bool isParent =
                std::any_of(d.snapshots.begin(), d.snapshots.end(),
                            [&](const auto& other) { return other.second == shot.first; });
            if (!isParent) top = shot.first;
        }
    }
    if (top.empty()) {
        // No snapshot list: the storage's one image.
        if (!d.storages.empty() && d.storages.front().images.size() == 1)
            return std::vector<std::string>{d.storages.front().images.front().guid};
        return corruptError("Parallels descriptor: no snapshot is the top of the chain");
    }
    std::vector<std::string> chain;
    std::set<std::string> seen;
    // Each step refuses a GUID already seen (a loop), records it, and then moves to its parent.
    for (std::string guid = top; !isZeroGuid(guid);) {
        if (!seen.insert(guid).second)
            return corruptError("Parallels descriptor: snapshot " + guid +
                                " is its own ancestor (a loop in ParentGUID)");
        // Checked before push_back, so at most kMaxLayers GUIDs enter the chain.
        if (chain.size() >= kMaxLayers)
            return corruptError("Parallels descriptor: more than " + std::to_string(kMaxLayers) +
                                " snapshot layers");
        chain.push_back(guid);
        auto shot = std::find_if(d.snapshots.begin(), d.snapshots.end(),
                                 [&](const auto& s) { return s.first == guid; });
        // A top GUID without a snapshot entry stands alone as a one-layer chain. Any deeper GUID
        // must be listed, because its own parent link is what continues the walk.
        if (shot == d.snapshots.end()) {
            if (chain.size() == 1 && d.snapshots.empty()) break;
            if (chain.size() == 1) break;
            return corruptError("Parallels descriptor: parent snapshot " + guid +
                                " is not listed (parent not found)");
        }
        guid = shot->second;
    }
    // A top that is the zero GUID names no layer at all.
    if (chain.empty()) return corruptError("Parallels descriptor: the top snapshot is the zero GUID");
    return chain;
}

}  // namespace prendle

// Resets all state from any earlier open. A bundle folder is accepted by opening its
// DiskDescriptor.xml. The first 64 bytes then decide the format: XML text means a bundle
// descriptor, and anything else is tried as an expanding image.
bool FileReadSeekParallels::open(const std::string& fileName) {
    bat_.clear();
    storages_.clear();
    descriptor_ = {};
    warnings_.clear();
    header_ = {};
    std::string path = fileName;
    std::error_code error;
    if (std::filesystem::is_directory(fileName, error))
        path = (std::filesystem::path(fileName) / "DiskDescriptor.xml").string();
    if (!openContainer(path)) return false;
    std::array<uint8_t, kHeaderBytes> head{};
    auto got = container_.readAt(0, head);
    if (!got) return failOpen(got.error());
    // got.value() can be under 64 for a short file; the view covers only the bytes actually read.
    std::string_view text(reinterpret_cast<const char*>(head.data()), got.value());
    if (text.find("<?xml") != std::string_view::npos ||
        text.find("<Parallels_disk_image") != std::string_view::npos)
        return openBundle(path);
    return openExpanding();
}

// Rereads the header and checks, in order, the version, the cluster size, the disk size and
// whether the table fits the file. A table shorter than the disk then shrinks the disk. Only after
// all of these does it read the table, so no allocation is sized from an unchecked field.
bool FileReadSeekParallels::openExpanding() {
    std::array<uint8_t, kHeaderBytes> head{};
    auto got = container_.readAt(0, head);
    if (!got) return failOpen(got.error());
    auto decoded = decodeParallelsHeader(std::span<const uint8_t>(head).first(got.value()));
    if (!decoded) return failOpen(decoded.error());
    header_ = decoded.value();
    if (header_.version != 2)
        return failOpen(unsupportedError("Parallels header version " +
                                         std::to_string(header_.version) + ", only 2 is known"));
    if (header_.clusterSectors == 0 || header_.clusterSectors > kMaxClusterSectors)
        return failOpen(corruptError("Parallels: clusters of " +
                                     std::to_string(header_.clusterSectors) + " sectors"));
    // Example: 2048 sectors per cluster gives 1 MiB clusters.
    clusterBytes_ = uint64_t{header_.clusterSectors} * kSectorBytes;
    // The older header counts table entries in sectors, the newer one in clusters.
    offsetUnitBytes_ = header_.magic == "WithouFreSpacExt" ? clusterBytes_ : kSectorBytes;
    // diskSectors is 64 bits, so the byte count is computed with an overflow check.
    auto diskBytes = checkedMul(header_.diskSectors, kSectorBytes);
    if (!diskBytes) return failOpen(corruptError("Parallels: the disk size overflows"));
    // Example: 4194304 sectors (2 GiB) in 1 MiB clusters need 2048 table entries.
    const uint64_t needed = divideRoundingUp(*diskBytes, clusterBytes_);
    // The table must fit in the file after the 64-byte header; std::min keeps the subtraction from
    // wrapping when the file is shorter than the header.
    if (header_.batEntries > kMaxBatEntries || uint64_t{header_.batEntries} * 4 >
                                                   containerLength - std::min<uint64_t>(containerLength, kHeaderBytes))
        return failOpen(corruptError("Parallels: a table of " + std::to_string(header_.batEntries) +
                                     " entries does not fit the " +
                                     std::to_string(containerLength) + "-byte file"),
                        "The Parallels image's block table is cut off");
    // A sound image's table covers its disk; past a short one nothing can be stored, so a
    // damaged size cannot make a disk of terabytes of zeros.
    if (header_.batEntries < needed) {
        // Example: 1000 entries where 2048 were needed cut the disk to 1000 MiB, and diskSectors
        // becomes 2048000.
        warnings_.push_back("the table maps " + std::to_string(header_.batEntries) + " of " +
                            std::to_string(needed) + " clusters; the disk ends with it");
        diskBytes = uint64_t{header_.batEntries} * clusterBytes_;
        header_.diskSectors = *diskBytes / kSectorBytes;
    }
    // This size is now bounded: there are at most 2^28 entries, and they fit the file.
    std::vector<uint8_t> raw(uint64_t{header_.batEntries} * 4);
    auto batGot = container_.readAt(kHeaderBytes, raw);
    if (!batGot) return failOpen(batGot.error());
    if (batGot.value() < raw.size())
        return failOpen(corruptError("Parallels: the block table is cut off"));
    // Entries are kept as stored; mapRun multiplies them by offsetUnitBytes_.
    bat_.resize(header_.batEntries);
    ByteReader reader(raw);
    for (auto& entry : bat_) entry = reader.le32();
    if (header_.inUse == kParallelsInUse)
        warnings_.push_back("the image is marked in use: it was not closed cleanly");
    // Warnings are passed to the reader now and are listed again by info.
    for (const auto& warning : warnings_) addReadWarning("Parallels: " + warning);
    setMappedBytes(*diskBytes);
    setTotalSectors(header_.diskSectors);
    return true;
}

// Reads the whole descriptor, parses it and builds the chain once. For each storage in order, it
// opens one layer per chain GUID, top first, from files next to the descriptor, and then links the
// layers. Any missing, unreadable or misplaced layer fails the whole open.
bool FileReadSeekParallels::openBundle(const std::string& descriptorPath) {
    if (containerLength > kMaxDescriptorBytes)
        return failOpen(corruptError("Parallels descriptor of " + std::to_string(containerLength) +
                                     " bytes"));
    std::string xml(containerLength, '\0');
    auto got = container_.readAt(0, std::span(reinterpret_cast<uint8_t*>(xml.data()), xml.size()));
    if (!got) return failOpen(got.error());
    // The string is sized to the file, then shrunk to what the read returned.
    xml.resize(got.value());
    auto parsed = parseParallelsDescriptor(xml);
    if (!parsed) return failOpen(parsed.error());
    descriptor_ = std::move(parsed.value());
    auto chain = parallelsChain(descriptor_);
    // The same chain applies to every storage, so each storage must hold an image for every GUID
    // in it.
    if (!chain) return failOpen(chain.error(), chain.error().message);
    const std::string folder = std::filesystem::path(descriptorPath).parent_path().string();
    uint64_t end = 0;
    for (const auto& storage : descriptor_.storages) {
        Storage s;
        auto start = checkedMul(storage.startSector, kSectorBytes);
        auto stop = checkedMul(storage.endSector, kSectorBytes);
        // A storage must be non-empty, must not overflow in bytes, and must start at or after the
        // previous one's end. Gaps between storages are allowed; mapRun reports them as unstored
        // runs.
        if (!start || !stop || *stop <= *start || *start < end)
            return failOpen(corruptError("Parallels descriptor: storage from sector " +
                                         std::to_string(storage.startSector) + " to " +
                                         std::to_string(storage.endSector)));
        s.diskStart = *start;
        s.diskBytes = *stop - *start;
        // Layers from the top down; a layer the chain names must be in the storage.
        for (const auto& guid : chain.value()) {
            auto image = std::find_if(storage.images.begin(), storage.images.end(),
                                      [&](const ParallelsImage& i) { return i.guid == guid; });
            if (image == storage.images.end())
                return failOpen(corruptError("Parallels descriptor: snapshot " + guid +
                                             " has no image in the storage at sector " +
                                             std::to_string(storage.startSector)),
                                "The Parallels snapshot " + guid + " has no image file");
            // Image file names are relative to the descriptor's folder.
            const std::string path = (std::filesystem::path(folder) / image->file).string();
            std::error_code error;
            auto status = std::filesystem::status(path, error);
            if (error || !std::filesystem::exists(status))
                return failOpen(ioError("Parallels layer " + path + " of snapshot " + guid +
                                        " is missing"),
                                "The Parallels image file " + image->file + " is missing");
            if (!std::filesystem::is_regular_file(status))
                return failOpen(corruptError("Parallels layer " + path + " is not a regular file"));
            std::unique_ptr<readWriteInterface> layer;
            // Only the type "Plain" is opened as a flat file; any other type is opened by this
            // class, whose open does the same header sniffing.
            if (image->type == "Plain") {
                layer = std::make_unique<FileReadSeekFlat>();
            } else {
                auto expanding = std::make_unique<FileReadSeekParallels>();
                layer = std::move(expanding);
            }
            if (!layer->open(path))
                return failOpen(corruptError("Parallels layer " + path + ": " + layer->lastError()),
                                "The Parallels image file " + image->file + " cannot be read");
            s.names.push_back(image->file + " (" + image->type + ")");
            s.layers.push_back(std::move(layer));
        }
        if (s.layers.empty())
            return failOpen(corruptError("Parallels descriptor: no layer for the storage at sector " +
                                         std::to_string(storage.startSector)));
        // Each layer reads what it does not store from the one below.
        for (size_t i = 0; i + 1 < s.layers.size(); ++i)
            if (auto* expanding = dynamic_cast<FileReadSeekParallels*>(s.layers[i].get()))
                expanding->below_ = s.layers[i + 1].get();
        end = *stop;
        storages_.push_back(std::move(s));
    }
    // A Disk_size that overflows falls back to the storages' end and raises no warning. Either way
    // the disk is sized by the storages' end.
    const uint64_t diskBytes = checkedMul(descriptor_.diskSectors, kSectorBytes).value_or(end);
    if (diskBytes != end)
        warnings_.push_back("the disk is " + std::to_string(descriptor_.diskSectors) +
                            " sectors, its storages end at " + std::to_string(end / kSectorBytes));
    for (const auto& warning : warnings_) addReadWarning("Parallels: " + warning);
    setMappedBytes(end);
    setTotalSectors(end / kSectorBytes);
    return true;
}

// Bundle: a position before a storage (a gap) is an unstored run up to that storage's start.
// Inside a storage, the run carries the storage index in its offset field, which readDecoded reads
// back as storages_[run.fileOffset], and the run is capped at the storage's end. A position past
// every storage is an error.
Result<StoredRun> FileReadSeekParallels::mapRun(uint64_t diskPosition, uint64_t maxLength) const {
    if (!storages_.empty()) {
        for (size_t i = 0; i < storages_.size(); ++i) {
            const Storage& s = storages_[i];
            if (diskPosition < s.diskStart) return StoredRun{false, 0, std::min(maxLength, s.diskStart - diskPosition)};
            if (diskPosition - s.diskStart < s.diskBytes)
                return StoredRun{false, i,
                                 std::min(maxLength, s.diskBytes - (diskPosition - s.diskStart)),
                                 true};
        }
        return corruptError("disk byte " + std::to_string(diskPosition) + " lies past the storages");
    }
    // Example: with 1 MiB clusters, position 3.5 MiB is cluster 3 and 0.5 MiB into it. An
    // old-header entry of 4096 counts sectors, which puts the cluster at byte 2 MiB; a new-header
    // entry counts whole clusters.
    const uint64_t cluster = diskPosition / clusterBytes_;
    const uint64_t within = diskPosition % clusterBytes_;
    // Indexes past the table read as 0, the same as an unstored cluster.
    auto offsetOf = [&](uint64_t index) -> uint64_t {
        return index < bat_.size() ? uint64_t{bat_[index]} * offsetUnitBytes_ : 0;
    };
    const uint64_t first = offsetOf(cluster);
    uint64_t length = clusterBytes_ - within;
    // Following clusters join the run while both are unstored, or both are stored and sit next to
    // each other in the file: a cluster 4 joins a cluster 3 at 2 MiB only if it is at 3 MiB. The
    // run stops at the mapped disk end.
    for (uint64_t next = cluster + 1; length < maxLength; ++next) {
        const uint64_t offset = offsetOf(next);
        if ((first == 0) != (offset == 0)) break;
        if (first != 0 && offset != first + (next - cluster) * clusterBytes_) break;
        if (next * clusterBytes_ >= mappedBytes()) break;
        length += clusterBytes_;
    }
    length = std::min(length, maxLength);
    // An unstored run goes to readDecoded when a layer lies below this one; otherwise the run
    // carries no flag and no offset.
    if (first == 0) return below_ ? StoredRun{false, 0, length, true} : StoredRun{false, 0, length};
    // Clusters past the file's end were never written (a cut-off image): they are damage.
    if (first + within >= containerLength)
        return corruptError("Parallels cluster " + std::to_string(cluster) + " at byte " +
                            std::to_string(first) + " lies past the end of the " +
                            std::to_string(containerLength) + "-byte file");
    // The stored offset is the cluster's start plus the position within the cluster.
    return StoredRun{true, first + within, length};
}

// Fills runs that come from another layer. For a bundle, the source is the storage's top layer, at
// the position relative to the storage's start; for an expanding layer, it is below_ at the same
// position. Bytes past the source's mapped size are zeroed, and with no source every byte is zero.
// Example: a 100-byte read at 90 from a 150-byte source copies 60 bytes and zeroes 40.
bool FileReadSeekParallels::readDecoded(const StoredRun& run, uint64_t diskPosition,
                                        std::span<uint8_t> out) const {
    const readWriteInterface* source = below_;
    uint64_t position = diskPosition;
    if (!storages_.empty()) {
        const Storage& s = storages_[run.fileOffset];
        source = s.layers.front().get();
        position = diskPosition - s.diskStart;
    }
    const uint64_t available = source ? source->mappedBytes() : 0;
    const size_t inside =
        position < available ? static_cast<size_t>(std::min<uint64_t>(out.size(), available - position))
                             : 0;
    std::memset(out.data() + inside, 0, out.size() - inside);
    // A failing source has its last error recorded here, and the read fails.
    if (inside == 0 || source->readDiskAt(position, out.first(inside))) return true;
    recordError(corruptError("Parallels layer " + source->fileName() + ": " + source->lastError()));
    return false;
}

// For a bundle, the layer count is the largest over all storages, and names are listed top layer
// first. For an expanding image, allocatedBlocks counts the nonzero table entries.
ContainerInfo FileReadSeekParallels::info() const {
    ContainerInfo out;
    if (!storages_.empty()) {
        out.kind = "Parallels (bundle)";
        out.virtualBytes = mappedBytes();
        size_t layers = 0;
        for (const auto& s : storages_) layers = std::max(layers, s.layers.size());
        out.details = {{"storages", std::to_string(storages_.size())},
                       {"snapshot layers", std::to_string(layers)}};
        for (const auto& s : storages_)
            for (size_t i = 0; i < s.names.size(); ++i)
                out.details.emplace_back(i == 0 ? "top layer" : "layer " + std::to_string(i),
                                         s.names[i]);
    } else {
        out.kind = "Parallels (expanding)";
        out.virtualBytes = mappedBytes();
        out.blockBytes = clusterBytes_;
        out.blockCount = clusterBytes_ ? divideRoundingUp(mappedBytes(), clusterBytes_) : 0;
        out.allocatedBlocks = static_cast<uint64_t>(
            std::count_if(bat_.begin(), bat_.end(), [](uint32_t e) { return e != 0; }));
        out.details = {{"header", header_.magic},
                       {"geometry", std::to_string(header_.cylinders) + " cylinders, " +
                                        std::to_string(header_.heads) + " heads"}};
    }
    for (const auto& warning : warnings_) out.details.emplace_back("warning", warning);
    return out;
}

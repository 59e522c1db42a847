/*
 * Finds LVM2 physical volumes among whole disks and unnamed partition rows, reads the metadata
 * text they hold, and builds a byte source for each logical volume. readPvMetadata checks each
 * metadata area's header, then reads and checksums the newest copy; only when that copy is damaged
 * does it search the circular buffer for older copies. gather groups copies by volume group id and
 * chooses the highest seqno among newest copies, falling back to older ones. It then builds each
 * LV through snapshotSource, thinVolumeSource or logicalVolumeSource, which join linear, striped,
 * zero, mirror and thin segments over the PV sources. identifyContents names what each LV holds. A
 * depth counter bounds recursion through mirror legs and thin pools.
 */
#include "volumes/lvm2/lvm2.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "common/checked.h"
#include "volumes/boot_sector.h"
#include "volumes/lvm2/snapshot_source.h"
#include "volumes/lvm2/striped_source.h"
#include "volumes/lvm2/thin_pool.h"

namespace prendle::lvm2 {

namespace {

// LVM counts extent sizes, PE starts and stripe sizes in 512-byte sectors; older copies also start
// on this boundary.
constexpr uint64_t kSector = 512;
constexpr uint64_t kMegabyte = 1048576;
// A metadata area lists its copies as raw locations: two at most are used (committed and
// precommitted); more areas than this on one PV are not written by any version.
constexpr size_t kMaxAreasPerPv = 8;

// The text of a copy at `offset` in the area, `size` bytes, wrapping to just past the header
// where it runs past the area's end.
Result<std::string> readCopyText(const ByteSource& pv, const MetadataAreaHeader& header,
                                 uint64_t areaStart, uint64_t offset, uint64_t size) {
    const std::string where = "metadata at area offset " + std::to_string(offset);
    // A copy must start past the area's own header and inside the area.
    if (offset < kMetadataHeaderBytes || offset >= header.size)
        return corruptError(where + ": outside the area of " + std::to_string(header.size) +
                            " bytes");
    // An empty copy is rejected, as is one longer than the area's ring or than kMaxMetadataBytes.
    if (size == 0 || size > header.size - kMetadataHeaderBytes || size > kMaxMetadataBytes)
        return corruptError(where + ": size " + std::to_string(size));
    std::string text(size, '\0');
    auto bytes = std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size());
    // Reads up to the area's end, then the rest from just past the header. For an area of 1048576
    // bytes, a 3000-byte copy at offset 1047552 gives 1024 bytes at the end and 1976 from the
    // ring's start.
    const uint64_t first = std::min(size, header.size - offset);
    if (Status read = pv.readAt(areaStart + offset, bytes.first(first)); !read) return read.error();
    if (first < size)
        if (Status read = pv.readAt(areaStart + kMetadataHeaderBytes, bytes.subspan(first)); !read)
            return read.error();
    return text;
}

// Parses, then decodes; an error from either step is passed back unchanged.
Result<VolumeGroup> decodeCopy(std::string_view text) {
    auto parsed = parseMetadataText(text);
    if (!parsed) return parsed.error();
    return decodeVolumeGroup(parsed.value());
}

// A copy's text starts with the VG's name and " {" alone on its first line.
bool looksLikeCopyStart(std::string_view text) {
    // Only the first 256 bytes are searched for the newline, so a longer first line is rejected.
    // An end under 3 leaves no room for a name plus " {".
    const size_t end = text.substr(0, 256).find('\n');
    if (end == std::string_view::npos || end < 3) return false;
    const std::string_view line = text.substr(0, end);
    // "vg0 {" passes; "vg0{" fails on its ending, and "a b {" fails because its name holds a
    // space.
    if (line.substr(line.size() - 2) != " {") return false;
    return line.substr(0, line.size() - 2).find_first_of(" \t#={}[]\",") == std::string_view::npos;
}

// Bytes the search for older copies may scan and parse in one area: a hostile area with a
// copy's first line on every boundary must not cost each candidate the whole ring.
constexpr uint64_t kMaxSearchWork = 64ull << 20;

// Older copies left in the circular buffer: each starts on a 512-byte boundary of the area.
void searchOlderCopies(const ByteSource& pv, const MetadataAreaHeader& header, uint64_t areaStart,
                       uint64_t newestOffset, const std::string& where,
                       std::vector<MetadataCopy>& out) {
    // Areas above kMaxSearchedAreaBytes are not searched, nor are areas with nothing past their
    // header.
    if (header.size > kMaxSearchedAreaBytes || header.size <= kMetadataHeaderBytes) return;
    // The ring is the area after its header, so ring index at is area offset at +
    // kMetadataHeaderBytes.
    std::string ring(header.size - kMetadataHeaderBytes, '\0');
    if (!pv.readAt(areaStart + kMetadataHeaderBytes,
                   std::span<uint8_t>(reinterpret_cast<uint8_t*>(ring.data()), ring.size())))
        return;
    const std::string_view all(ring);
    uint64_t work = 0;
    // Tries every 512-byte boundary of the ring and stops early once the work budget is spent.
    for (size_t at = 0; at < ring.size() && work < kMaxSearchWork; at += kSector) {
        // Skips the newest copy's own position, which has already been reported as damaged.
        if (at + kMetadataHeaderBytes == newestOffset) continue;
        if (!looksLikeCopyStart(all.substr(at))) continue;
        // The copy runs to its NUL, past the area's end on from its start where it wraps.
        std::string_view head = all.substr(at, kMaxMetadataBytes);
        const size_t headEnd = head.find('\0');
        work += headEnd == std::string_view::npos ? head.size() : headEnd;
        std::string text(head.substr(0, headEnd));
        if (headEnd == std::string_view::npos && text.size() < kMaxMetadataBytes) {
            // With no NUL before the ring's end, the text goes on from the ring's start. It takes
            // at most at bytes, so the wrap never reaches back into the candidate's own start, and
            // no more than the remaining size allowance.
            const std::string_view tail = all.substr(0, std::min<size_t>(at, kMaxMetadataBytes - text.size()));
            const size_t tailEnd = tail.find('\0');
            work += tailEnd == std::string_view::npos ? tail.size() : tailEnd;
            text.append(tail.substr(0, tailEnd));
        }
        // The text is counted again, so each candidate costs about twice its length toward the
        // budget.
        work += text.size();
        auto group = decodeCopy(text);
        // A candidate that fails to parse or decode is passed over without a warning.
        if (!group) continue;
        // Found copies are marked not newest, and their offset is given in area terms, header
        // included.
        out.push_back({std::move(group.value()), false,
                       where + ", an older copy at offset " +
                           std::to_string(at + kMetadataHeaderBytes)});
    }
}

// Only 32-character ids are split, e.g. into groups of 6, 4, 4, 4, 4, 4 and 6 characters joined by
// dashes; any other length comes back unchanged.
std::string dashed(const std::string& uuid) {
    // LVM shows ids as 6-4-4-4-4-4-6 characters.
    if (uuid.size() != 32) return uuid;
    static constexpr std::array<size_t, 7> kParts = {6, 4, 4, 4, 4, 4, 6};
    std::string out;
    size_t at = 0;
    for (size_t part : kParts) {
        if (!out.empty()) out.push_back('-');
        out += uuid.substr(at, part);
        at += part;
    }
    return out;
}

// Unlike the GPT mapping, kinds outside the four give "", which leaves a FatUnknown LV without a
// name.
const char* fatName(BootKind kind) {
    switch (kind) {
        case BootKind::Fat32:
            return "FAT32";
        case BootKind::Fat16:
            return "FAT16";
        case BootKind::Fat12:
            return "FAT12";
        case BootKind::ExFat:
            return "FAT64";
        default:
            return "";
    }
}

// Names what the LV holds from its first bytes, as the partition tables name their rows.
void identifyContents(VolumeInfo& row) {
    // The size text comes from the LV's size whether or not anything is identified.
    const uint64_t megabytes = row.sizeBytes / kMegabyte;
    row.sizeText = sizeTextThreeSpaces(megabytes);
    // Unreadable rows keep only their size text and the kind they already had.
    if (!row.source) return;
    std::array<uint8_t, 2048> head{};
    // Reads at most the source's length, so a short LV leaves the rest of head zeroed, and the
    // checks at byte 1024 then see zeros.
    if (!row.source->readAt(0, std::span<uint8_t>(head).first(
                                   std::min<size_t>(head.size(), row.source->size()))))
        return;
    const auto bytes = std::span<const uint8_t>(head);
    // Same default rules as the GPT decoder, so names match those of partition rows.
    const BootSectorId boot = identifyBootSector(bytes.first(512), BootSectorRules{});
    if (boot.kind == BootKind::Ntfs) {
        row.fsName = "NTFS";
    } else if (boot.kind != BootKind::None) {
        row.fsName = fatName(boot.kind);
        // FAT and exFAT rows use the two-space size text; every other row keeps the three-space
        // one.
        row.sizeText = sizeTextTwoSpaces(megabytes);
    } else if (identifyXfsSuperblock(bytes.first(512)).kind == BootKind::Xfs) {
        row.fsName = "XFS";
    } else if (identifyExtSuperblock(bytes.subspan(1024, 512)).kind == BootKind::Ext) {
        row.fsName = "extX";
    } else if (identifyHfsPlusHeader(bytes.subspan(1024, 512)).kind == BootKind::HfsPlus) {
        row.fsName = "HFS+";
    }
    // Nothing recognised, or a FatUnknown boot sector, leaves the kind Unknown.
    row.kind = row.fsName.empty() ? FileSystemKind::Unknown : kindOfListedName(row.fsName);
}

// A PV found on a disk or a row, with its decoded label and metadata copies.
struct FoundPv {
    PvMetadata metadata;
    SourcePtr source;
    int row = -1;  // -1: the disk `image` itself
    // Index of the disk image the PV lies in.
    int image = 0;
};

// Legs of legs: a mirror of LVs that are mirrors, no deeper (hostile metadata can name rings).
constexpr int kMaxLegDepth = 3;

bool isMirror(const LvSegment& segment) {
    return segment.type == "raid1" || segment.type == "mirror";
}

// The name of a segment kind that is not read, or "" for those that are.
std::string unreadKind(const LogicalVolumeEntry& lv) {
    // Returns the first segment type that is not read, e.g. "thin-pool" or "snapshot". A plain LV
    // whose segments are all striped, linear, zero, thin or mirror gives "".
    for (const LvSegment& segment : lv.segments) {
        if (segment.type == "striped" || segment.type == "linear" || segment.type == "zero" ||
            segment.type == "thin" || isMirror(segment))
            continue;
        return segment.type;
    }
    return {};
}

// Linear search by name; the first match wins, and nullptr when none matches.
const LogicalVolumeEntry* logicalVolume(const VolumeGroup& group, const std::string& name) {
    for (const LogicalVolumeEntry& lv : group.logicalVolumes)
        if (lv.name == name) return &lv;
    return nullptr;
}

// The legs of a mirror segment: raid1 lists (metadata, image) pairs, mirror the images.
std::vector<const SegmentArea*> mirrorLegs(const LvSegment& segment) {
    std::vector<const SegmentArea*> legs;
    for (size_t i = 0; i < segment.areas.size(); ++i)
        if (segment.type == "mirror" || i % 2 == 1) legs.push_back(&segment.areas[i]);
    return legs;
}

bool isThin(const LogicalVolumeEntry& lv) {
    return std::any_of(lv.segments.begin(), lv.segments.end(),
                       [](const LvSegment& segment) { return segment.type == "thin"; });
}

// One line per segment: where its extents lie, for the volume list's tooltip.
std::string describeSegments(const LogicalVolumeEntry& lv) {
    std::string out;
    for (const LvSegment& segment : lv.segments) {
        if (!out.empty()) out += "\n";
        // The range is inclusive: start 0 with 256 extents shows "extents 0-255".
        out += "extents " + std::to_string(segment.startExtent) + "-" +
               std::to_string(segment.startExtent + segment.extentCount - 1) + ": ";
        // A "striped" segment with a single area is shown as linear.
        const bool striped = segment.type == "striped" && segment.areas.size() > 1;
        out += segment.type == "striped" && !striped ? std::string("linear") : segment.type;
        if (segment.type == "thin") {
            out += " device " + std::to_string(segment.deviceId) + " of pool " + segment.thinPool;
        } else if (segment.type == "snapshot") {
            out += " of " + segment.origin;
        } else if (!segment.areas.empty()) {
            out += striped ? " over " : " on ";
            // Extents each area holds. It is 0 for areas on other LVs, so no range is printed for
            // those.
            const uint64_t perArea =
                segment.areas[0].onLogicalVolume ? 0 : segment.extentCount / segment.areas.size();
            for (size_t i = 0; i < segment.areas.size(); ++i) {
                const SegmentArea& area = segment.areas[i];
                if (i > 0) out += ", ";
                out += area.name;
                if (!area.onLogicalVolume && perArea > 0)
                    out += " extents " + std::to_string(area.startExtent) + "-" +
                           std::to_string(area.startExtent + perArea - 1);
            }
            if (striped)
                out += ", stripes of " + std::to_string(segment.stripeSizeSectors / 2) + " KiB";
        }
    }
    return out;
}

}  // namespace

// Follows a thin LV to its pool, then to the pool's metadata and data LVs, and builds both at
// depth + 1. It reads the pool superblock for the block size, maps the device's blocks with
// readThinDevice and wraps the data source in a ThinSource of the LV's size.
Result<SourcePtr> thinVolumeSource(const VolumeGroup& group, const LogicalVolumeEntry& lv,
                                   const std::vector<PvSource>& pvs,
                                   std::vector<std::string>* warnings, int depth) {
    const std::string name = group.name + "/" + lv.name;
    // lvm2 gives a thin LV one segment over its whole size.
    if (lv.segments.size() != 1 || lv.segments[0].type != "thin")
        return corruptError(name + ": a thin volume of " + std::to_string(lv.segments.size()) +
                            " segments");
    // The same depth counter covers pool hops and mirror nesting, so a pool naming a thin LV in a
    // ring stops at kMaxLegDepth.
    if (depth >= kMaxLegDepth)
        return corruptError(name + ": pools nest deeper than " + std::to_string(kMaxLegDepth));
    const LvSegment& segment = lv.segments[0];
    const LogicalVolumeEntry* pool = logicalVolume(group, segment.thinPool);
    // The pool must exist, differ from this LV and consist of a single thin-pool segment.
    if (pool == nullptr || pool == &lv || pool->segments.size() != 1 ||
        pool->segments[0].type != "thin-pool")
        return corruptError(name + ": its thin pool \"" + segment.thinPool +
                            "\" is not in the metadata");
    const LvSegment& poolSegment = pool->segments[0];
    const LogicalVolumeEntry* metadataLv = logicalVolume(group, poolSegment.poolMetadata);
    const LogicalVolumeEntry* dataLv = logicalVolume(group, poolSegment.poolData);
    if (metadataLv == nullptr || dataLv == nullptr || metadataLv == &lv || dataLv == &lv)
        return corruptError(name + ": the metadata or data volume of pool " + pool->name +
                            " is not in the metadata");
    // Inner volumes collect no leg names; their own thin warnings are not passed up either.
    auto metadata = logicalVolumeSource(group, *metadataLv, pvs, nullptr, depth + 1);
    if (!metadata) return metadata.error();
    auto data = logicalVolumeSource(group, *dataLv, pvs, nullptr, depth + 1);
    if (!data) return data.error();
    const uint64_t extentBytes = group.extentSizeSectors * kSector;
    const auto size = checkedMul(lv.extentCount, extentBytes);
    if (!size) return corruptError(name + ": extents overflow");
    // The superblock gives the block size the LV's and the pool's blocks are counted in.
    std::array<uint8_t, kThinBlockBytes> head{};
    // A metadata volume shorter than one thin block is refused before it is read.
    if (metadata.value()->size() < head.size())
        return corruptError(name + ": the metadata volume of pool " + pool->name + " is empty");
    if (Status read = metadata.value()->readAt(0, head); !read) return read.error();
    auto superblock = decodeThinSuperblock(head);
    if (!superblock)
        return Error{superblock.error().kind,
                     name + ": pool " + pool->name + ": " + superblock.error().message};
    // Data block size in bytes, e.g. 128 sectors give 65536.
    const uint64_t blockBytes = uint64_t{superblock.value().dataBlockSectors} * kSector;
    // A chunk size of 0 in the text is not compared; any other value must match the superblock's.
    if (poolSegment.chunkSizeSectors != 0 &&
        poolSegment.chunkSizeSectors != superblock.value().dataBlockSectors)
        return corruptError(name + ": pool " + pool->name + " has chunks of " +
                            std::to_string(poolSegment.chunkSizeSectors) +
                            " sectors, its metadata blocks of " +
                            std::to_string(superblock.value().dataBlockSectors));
    // The LV's size is rounded up to whole blocks (1 MiB + 1 byte over 65536-byte blocks gives
    // 17), and the data LV's block count is rounded down.
    auto device = readThinDevice(*metadata.value(), segment.deviceId,
                                 divideRoundingUp(*size, blockBytes),
                                 data.value()->size() / blockBytes);
    if (!device)
        return Error{device.error().kind,
                     name + ": pool " + pool->name + ": " + device.error().message};
    // Device warnings reach the row only when the caller passes a list, each with the LV's name
    // before it.
    if (warnings != nullptr)
        for (const std::string& warning : device.value().warnings)
            warnings->push_back(name + ": " + warning);
    auto source = ThinSource::make(data.value(), blockBytes, std::move(device.value().runs),
                                   *size, name);
    if (!source) return source.error();
    return SourcePtr(source.value());
}

// Builds the origin and the copy-on-write store as plain LV sources and joins them in a
// SnapshotSource named after the store.
Result<SourcePtr> snapshotSource(const VolumeGroup& group, const LogicalVolumeEntry& store,
                                 const std::string& originName, const std::vector<PvSource>& pvs) {
    const LogicalVolumeEntry* origin = logicalVolume(group, originName);
    // The origin must exist and be a different LV from the store.
    if (origin == nullptr || origin == &store)
        return corruptError("snapshot origin " + originName + " is not in the metadata");
    auto originBytes = logicalVolumeSource(group, *origin, pvs);
    if (!originBytes) return originBytes.error();
    auto storeBytes = logicalVolumeSource(group, store, pvs);
    if (!storeBytes) return storeBytes.error();
    auto snapshot = SnapshotSource::make(originBytes.value(), storeBytes.value(),
                                         group.name + "/" + store.name);
    if (!snapshot) return snapshot.error();
    return SourcePtr(snapshot.value());
}

bool probe(const ByteSource& source) {
    // All label sectors are fetched in one read from byte 0; a signature in any of them is enough.
    std::array<uint8_t, kLabelBytes * kLabelSectors> sectors{};
    if (!source.readAt(0, sectors)) return false;
    for (uint64_t i = 0; i < kLabelSectors; ++i)
        if (hasLabelSignature(std::span<const uint8_t>(sectors).subspan(i * kLabelBytes)))
            return true;
    return false;
}

// Only a bad label fails the whole PV. Each area's problems go to damage, and the next area is
// read.
Result<PvMetadata> readPvMetadata(const ByteSource& pv) {
    auto label = readPvLabel(pv);
    if (!label) return label.error();
    PvMetadata out;
    out.label = std::move(label.value());
    const std::string pvName = "PV " + dashed(out.label.uuid);
    // More areas than kMaxAreasPerPv reject the PV before any area is read.
    if (out.label.metadataAreas.size() > kMaxAreasPerPv)
        return corruptError(pvName + ": " + std::to_string(out.label.metadataAreas.size()) +
                            " metadata areas");
    for (size_t i = 0; i < out.label.metadataAreas.size(); ++i) {
        const DiskArea& area = out.label.metadataAreas[i];
        const std::string where = "metadata area " + std::to_string(i + 1) + " of " + pvName;
        std::array<uint8_t, kMetadataHeaderBytes> headerBytes{};
        if (Status read = pv.readAt(area.offset, headerBytes); !read) {
            out.damage.push_back(where + ": " + read.error().message);
            continue;
        }
        auto header = decodeMetadataAreaHeader(headerBytes);
        if (!header) {
            out.damage.push_back(where + ": " + header.error().message);
            continue;
        }
        // The area header must agree with the PV label on where the area starts.
        if (header.value().start != area.offset) {
            out.damage.push_back(where + ": its header says it starts at byte " +
                                 std::to_string(header.value().start) + ", the PV header at " +
                                 std::to_string(area.offset));
            continue;
        }
        // The area must end inside the PV and hold more than its own header.
        const auto end = checkedAdd(area.offset, header.value().size);
        if (!end || *end > pv.size() || header.value().size <= kMetadataHeaderBytes) {
            out.damage.push_back(where + ": " + std::to_string(header.value().size) +
                                 " bytes do not fit in the PV");
            continue;
        }
        // The first raw location is the newest copy. An empty list or an ignored area yields no
        // copy and no damage.
        if (header.value().locations.empty() ||
            (header.value().locations[0].flags & kRawLocationIgnored) != 0)
            continue;  // an empty PV, or one whose area is set to be ignored
        const RawLocation& newest = header.value().locations[0];
        std::string problem;
        auto text = readCopyText(pv, header.value(), area.offset, newest.offset, newest.size);
        if (!text) {
            problem = text.error().message;
        } else if (const uint32_t crc = lvmCrc(kInitialCrc, std::span<const uint8_t>(
                                                                 reinterpret_cast<const uint8_t*>(
                                                                     text.value().data()),
                                                                 text.value().size()));
                   crc != newest.checksum) {
            problem = "checksum " + std::to_string(newest.checksum) + ", computed " +
                      std::to_string(crc);
        } else if (auto group = decodeCopy(text.value()); !group) {
            problem = group.error().message;
        } else {
            // A sound newest copy ends this area; older copies are searched for only when it is
            // damaged.
            out.copies.push_back({std::move(group.value()), true, where});
            continue;
        }
        out.damage.push_back(where + ": the newest copy is damaged: " + problem);
        // Older copies found here are added to the same list and marked as not newest.
        searchOlderCopies(pv, header.value(), area.offset, newest.offset, where, out.copies);
    }
    return out;
}

// Builds an LV from its segments: zero segments, mirror legs taken from the first readable leg,
// and one or more stripe areas on present PVs. All of them are joined in a SegmentSource of the
// LV's whole extent count.
Result<SourcePtr> logicalVolumeSource(const VolumeGroup& group, const LogicalVolumeEntry& lv,
                                      const std::vector<PvSource>& pvs,
                                      std::vector<std::string>* legs, int depth) {
    const std::string name = group.name + "/" + lv.name;
    // One unread segment kind makes the whole LV unreadable.
    if (const std::string kind = unreadKind(lv); !kind.empty())
        return unsupportedError(name + ": " + kind + " is not read");
    if (isThin(lv)) return thinVolumeSource(group, lv, pvs, nullptr, depth);
    const uint64_t extentBytes = group.extentSizeSectors * kSector;  // bounded by the decoder
    // Maps an area's PV name to its uuid, then to the caller's PV sources. Gives nullptr when the
    // name is unknown or that PV was not found.
    auto sourceOf = [&](const SegmentArea& area) -> const PvSource* {
        const PhysicalVolumeEntry* pv = group.physicalVolume(area.name);
        if (pv == nullptr) return nullptr;
        for (const PvSource& found : pvs)
            if (found.uuid == pv->uuid) return &found;
        return nullptr;
    };
    // The first byte of an area's extents in its PV, checked against the PV's extent count.
    auto areaStart = [&](const SegmentArea& area,
                         uint64_t extents) -> std::optional<uint64_t> {
        const PhysicalVolumeEntry* pv = group.physicalVolume(area.name);
        if (pv == nullptr) return std::nullopt;
        const auto last = checkedAdd(area.startExtent, extents);
        if (!last || *last > pv->peCount) return std::nullopt;
        const auto peStart = checkedMul(pv->peStartSectors, kSector);
        const auto into = checkedMul(area.startExtent, extentBytes);
        if (!peStart || !into) return std::nullopt;
        return checkedAdd(*peStart, *into);
    };
    std::vector<Segment> segments;
    for (const LvSegment& lvSegment : lv.segments) {
        const std::string which = name + " segment at extent " +
                                  std::to_string(lvSegment.startExtent);
        // The segment's place in the LV, in bytes.
        const auto offset = checkedMul(lvSegment.startExtent, extentBytes);
        const auto length = checkedMul(lvSegment.extentCount, extentBytes);
        if (!offset || !length) return corruptError(which + ": extents overflow");
        if (lvSegment.type == "zero") {
            // A zero segment has no source and is flagged as zero-filled.
            segments.push_back({*offset, *length, nullptr, 0, true});
            continue;
        }
        if (isMirror(lvSegment)) {
            // Mirror legs are LVs themselves, so nesting is bounded before any recursion.
            if (depth >= kMaxLegDepth)
                return corruptError(which + ": mirrors nest deeper than " +
                                    std::to_string(kMaxLegDepth));
            // Every leg holds the same bytes: the first one that reads whole is taken.
            std::string why = "no legs";
            bool placed = false;
            // Legs are tried in order and the first usable one is taken. why keeps the last
            // failure for the error text.
            for (const SegmentArea* area : mirrorLegs(lvSegment)) {
                const LogicalVolumeEntry* leg = logicalVolume(group, area->name);
                if (leg == nullptr) {
                    why = "leg " + area->name + " is not in the metadata";
                    continue;
                }
                // raid1 images count extents as the volume does; mirror legs say where.
                const uint64_t first =
                    lvSegment.type == "raid1" ? lvSegment.startExtent : area->startExtent;
                auto legSource = logicalVolumeSource(group, *leg, pvs, nullptr, depth + 1);
                const auto legOffset = checkedMul(first, extentBytes);
                if (!legSource) {
                    why = legSource.error().message;
                    continue;
                }
                // The bounds are checked by subtracting from the leg's size, so offset + length
                // never needs to be computed.
                if (!legOffset || *legOffset > legSource.value()->size() ||
                    *length > legSource.value()->size() - *legOffset) {
                    why = "leg " + area->name + " is shorter than the segment";
                    continue;
                }
                segments.push_back({*offset, *length, legSource.value(), *legOffset, false});
                // Each leg name is recorded once, for the row's mirror warning.
                if (legs != nullptr &&
                    std::find(legs->begin(), legs->end(), leg->name) == legs->end())
                    legs->push_back(leg->name);
                placed = true;
                break;
            }
            if (!placed) return corruptError(which + ": no leg can be read: " + why);
            continue;
        }
        const size_t stripes = lvSegment.areas.size();
        if (stripes == 0) return corruptError(which + ": no stripes");
        // Extents must divide evenly among the stripes: 300 extents over 4 stripes are refused.
        if (lvSegment.extentCount % stripes != 0)
            return corruptError(which + ": " + std::to_string(lvSegment.extentCount) +
                                " extents over " + std::to_string(stripes) + " stripes");
        // Each stripe area holds this many extents: 400 over 4 stripes gives 100.
        const uint64_t areaExtents = lvSegment.extentCount / stripes;
        std::vector<StripeArea> areas;
        for (const SegmentArea& area : lvSegment.areas) {
            const PvSource* pv = sourceOf(area);
            if (pv == nullptr) return corruptError(which + ": PV " + area.name + " is missing");
            const auto start = areaStart(area, areaExtents);
            if (!start)
                return corruptError(which + ": extents " + std::to_string(area.startExtent) +
                                    "+" + std::to_string(areaExtents) + " lie outside PV " +
                                    area.name);
            areas.push_back({pv->source, *start});
        }
        // A single area points straight into the PV, with no striping layer.
        if (stripes == 1) {
            segments.push_back({*offset, *length, areas[0].source, areas[0].offset, false});
            continue;
        }
        const auto stripeBytes = checkedMul(lvSegment.stripeSizeSectors, kSector);
        // Each area spans areaExtents × extentBytes bytes of its PV, and the segment reads the
        // striped source from its byte 0.
        auto striped = StripedSource::make(std::move(areas), stripeBytes.value_or(0),
                                           areaExtents * extentBytes, which);
        if (!striped) return striped.error();
        segments.push_back({*offset, *length, striped.value(), 0, false});
    }
    const auto size = checkedMul(lv.extentCount, extentBytes);
    if (!size) return corruptError(name + ": extents overflow");
    // The joined LV reports 512-byte sectors, whatever its PVs use.
    auto source = SegmentSource::make(std::move(segments), *size, 512, name);
    if (!source) return source.error();
    return SourcePtr(source.value());
}

// Finds every PV on the disks and on unnamed rows, picks a copy per volume group and produces one
// row per listed LV, each under the row or disk holding its first PV.
Result<VolumeSystemResult> gather(std::span<const SourcePtr> disks,
                                  std::span<const VolumeInfo> rows,
                                  const VolumeSystemOptions& /*options*/, Progress& progress) {
    VolumeSystemResult out;
    std::vector<FoundPv> found;
    std::set<std::string> seen;
    // Only sources that probe as PVs are read. A uuid seen before is warned about and skipped, so
    // the first one seen is kept.
    auto consider = [&](const SourcePtr& source, int row, int image) {
        if (!source || !probe(*source)) return;
        auto metadata = readPvMetadata(*source);
        if (!metadata) {
            out.warnings.push_back("LVM2 PV in " + source->describe() + ": " +
                                   metadata.error().message);
            return;
        }
        if (!seen.insert(metadata.value().label.uuid).second) {
            out.warnings.push_back("LVM2 PV " + dashed(metadata.value().label.uuid) + " in " +
                                   source->describe() + " appears twice; the first is read");
            return;
        }
        found.push_back({std::move(metadata.value()), source, row, image});
    };
    // Whole disks are considered before rows, so a PV found both ways keeps its disk.
    for (size_t image = 0; image < disks.size(); ++image)
        if (disks[image]) consider(disks[image], -1, static_cast<int>(image));
    for (size_t i = 0; i < rows.size(); ++i) {
        // Progress is checked once per row; a stop returns with no LVs built.
        if (!progress.checkpoint()) {
            out.stopped = true;
            return out;
        }
        // Only rows no decoder has named are searched for PVs.
        if (rows[i].kind == FileSystemKind::Unknown)
            consider(rows[i].source, static_cast<int>(i), rows[i].image);
    }
    if (found.empty()) return out;

    // The copies of each VG on every PV, by VG id.
    struct Candidate {
        const MetadataCopy* copy;
        const FoundPv* pv;
    };
    // The map is ordered by id; groupOrder keeps the order in which groups were first seen, for
    // the output.
    std::map<std::string, std::vector<Candidate>> byGroup;
    std::vector<std::string> groupOrder;
    for (const FoundPv& pv : found) {
        for (const MetadataCopy& copy : pv.metadata.copies) {
            auto& list = byGroup[copy.group.id];
            if (list.empty()) groupOrder.push_back(copy.group.id);
            list.push_back({&copy, &pv});
        }
        // A PV with no readable copy has its damage reported here.
        if (pv.metadata.copies.empty())
            for (const std::string& damage : pv.metadata.damage)
                out.warnings.push_back(damage + "; no copy of its metadata is readable");
    }

    for (const std::string& id : groupOrder) {
        const auto& candidates = byGroup[id];
        const Candidate* chosen = nullptr;
        // The first pass looks only at newest copies and takes the highest seqno, the first one
        // winning ties. Older copies are looked at only when no newest copy exists. Every id has
        // at least one candidate, so chosen is set.
        for (bool newest : {true, false}) {
            for (const Candidate& candidate : candidates)
                if (candidate.copy->newest == newest &&
                    (chosen == nullptr || candidate.copy->group.seqno > chosen->copy->group.seqno))
                    chosen = &candidate;
            if (chosen != nullptr) break;
        }
        const VolumeGroup& group = chosen->copy->group;
        // Damage on any PV of the group is told, and a copy older than the newest named.
        for (const FoundPv& pv : found) {
            // Membership goes by the chosen copy's PV list, compared by uuid.
            const bool member = std::any_of(
                group.physicalVolumes.begin(), group.physicalVolumes.end(),
                [&](const PhysicalVolumeEntry& entry) { return entry.uuid == pv.metadata.label.uuid; });
            if (!member) continue;
            for (const std::string& damage : pv.metadata.damage)
                out.warnings.push_back("volume group " + group.name + ": " + damage);
        }
        if (!chosen->copy->newest)
            out.warnings.push_back("volume group " + group.name +
                                   ": no sound newest metadata copy; an older copy (seqno " +
                                   std::to_string(group.seqno) + ", " + chosen->copy->where +
                                   ") is read, so changes after it are missing");
        for (const std::string& warning : group.warnings) out.warnings.push_back(warning);

        std::vector<PvSource> present;
        std::vector<std::string> missing;
        // Splits the group's PVs into those found, by uuid, and the keys of those absent.
        for (const PhysicalVolumeEntry& entry : group.physicalVolumes) {
            auto at = std::find_if(found.begin(), found.end(), [&](const FoundPv& pv) {
                return pv.metadata.label.uuid == entry.uuid;
            });
            if (at == found.end())
                missing.push_back(entry.key);
            else
                present.push_back({entry.uuid, at->source});
        }
        for (const std::string& key : missing) {
            const PhysicalVolumeEntry* entry = group.physicalVolume(key);
            out.warnings.push_back("volume group " + group.name + ": PV " + key + " (" +
                                   dashed(entry->uuid) +
                                   (entry->device.empty() ? "" : ", last seen as " + entry->device) +
                                   (disks.size() > 1 ? ") is in none of the images"
                                                     : ") is not in the image"));
        }
        auto pvOf = [&](const std::string& key) -> const FoundPv* {
            const PhysicalVolumeEntry* entry = group.physicalVolume(key);
            if (entry == nullptr) return nullptr;
            for (const FoundPv& pv : found)
                if (pv.metadata.label.uuid == entry->uuid) return &pv;
            return nullptr;
        };
        // The group's first found PV, used as the parent of LVs whose first extent is not on a
        // found PV.
        const FoundPv* groupPv = nullptr;
        for (const PhysicalVolumeEntry& entry : group.physicalVolumes)
            if (groupPv == nullptr) groupPv = pvOf(entry.key);

        // A classic snapshot: its visible LV is the copy-on-write store, its hidden one names
        // the origin.
        std::map<std::string, const LvSegment*> snapshotOf;
        // Maps each copy-on-write store's name to its snapshot segment; a store named twice keeps
        // its first segment.
        for (const LogicalVolumeEntry& lv : group.logicalVolumes)
            for (const LvSegment& segment : lv.segments)
                if (segment.type == "snapshot" && !segment.cowStore.empty())
                    snapshotOf.emplace(segment.cowStore, &segment);

        for (const LogicalVolumeEntry& lv : group.logicalVolumes) {
            // lvm2 writes a snapshot's store without VISIBLE, yet lists it as the snapshot.
            if (!lv.visible && snapshotOf.count(lv.name) == 0) continue;
            VolumeInfo row;
            row.system = "lvm2";
            row.name = group.name + "/" + lv.name;
            // The extent size is at most 2^32 sectors; a count that overflows leaves no size.
            row.sizeBytes =
                checkedMul(lv.extentCount, group.extentSizeSectors * kSector).value_or(0);
            // Under the PV that holds its first extent, where that PV is in the image.
            const FoundPv* under = groupPv;
            // Only an area directly on a PV can move the row under that PV.
            if (!lv.segments.empty() && !lv.segments[0].areas.empty() &&
                !lv.segments[0].areas[0].onLogicalVolume)
                if (const FoundPv* first = pvOf(lv.segments[0].areas[0].name)) under = first;
            // -1 here means the PV is a whole disk or none was found.
            row.parent = under != nullptr ? under->row : -1;
            row.image = under != nullptr ? under->image : 0;
            row.detail = describeSegments(lv);
            std::vector<std::string> lvMissing;
            // Collects the missing PVs this LV's own areas use, each name once.
            for (const LvSegment& segment : lv.segments)
                for (const SegmentArea& area : segment.areas)
                    if (!area.onLogicalVolume &&
                        std::find(missing.begin(), missing.end(), area.name) != missing.end() &&
                        std::find(lvMissing.begin(), lvMissing.end(), area.name) == lvMissing.end())
                        lvMissing.push_back(area.name);
            const std::string kind = unreadKind(lv);
            const auto snapshot = snapshotOf.find(lv.name);
            const bool mirrored = std::any_of(lv.segments.begin(), lv.segments.end(), isMirror);
            // The first reason that applies is the one noted: damaged metadata, an unread kind,
            // missing PVs, then any failure while building the source.
            if (lv.segments.empty()) {
                row.note = "not readable: its metadata is damaged";
            } else if (!kind.empty()) {
                row.note = "not readable: " + kind;
            } else if (!lvMissing.empty()) {
                std::string names;
                for (const std::string& key : lvMissing) {
                    if (!names.empty()) names += ", ";
                    names += key + " (" + dashed(group.physicalVolume(key)->uuid) + ")";
                }
                row.note = "not readable: PV " + names + " missing from the image" +
                           (disks.size() > 1 ? "s" : "");
            } else {
                std::vector<std::string> legs;
                // Snapshot stores, thin LVs and all other LVs each go through their own builder;
                // only the plain path collects legs.
                auto source =
                    snapshot != snapshotOf.end()
                        ? snapshotSource(group, lv, snapshot->second->origin, present)
                    : isThin(lv) ? thinVolumeSource(group, lv, present, &row.warnings, 0)
                                 : logicalVolumeSource(group, lv, present, &legs);
                if (source && snapshot != snapshotOf.end()) {
                    // A snapshot's size comes from the built source, not from its extent count.
                    row.sizeBytes = source.value()->size();
                    row.warnings.push_back(row.name + ": a snapshot of " + group.name + "/" +
                                           snapshot->second->origin + ", read as it was when " +
                                           "the snapshot was taken");
                }
                if (source)
                    row.source = source.value();
                else
                    row.note = "not readable: " + source.error().message;
                // Names the legs actually read, for mirrored LVs.
                if (source && mirrored && !legs.empty()) {
                    std::string names;
                    for (const std::string& leg : legs)
                        names += (names.empty() ? "" : ", ") + leg;
                    row.warnings.push_back(row.name + ": a mirror, read from leg " + names);
                }
            }
            // Each note is repeated as a warning with the LV's name.
            if (!row.note.empty()) row.warnings.push_back(row.name + ": " + row.note);
            // Runs on unreadable rows too, so every row gets a size text.
            identifyContents(row);
            out.rows.push_back(std::move(row));
        }
    }
    return out;
}

}  // namespace prendle::lvm2

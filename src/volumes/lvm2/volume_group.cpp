/*
 * Turns the parsed metadata text tree into a VolumeGroup. decodeVolumeGroup finds the VG section
 * and reads its PVs, then reads each LV through decodeLogicalVolume. That function decodes every
 * segment child with decodeSegment, which reads area lists with decodeAreas; count and hasFlag are
 * the small accessors they all share. A PV that lacks a field is passed over, and an unsound LV is
 * kept without segments; each gets a warning. A missing VG section, a bad seqno or extent_size, or
 * too many PVs or LVs fails the whole decode.
 */
#include "volumes/lvm2/volume_group.h"

#include <algorithm>

#include "common/checked.h"

namespace prendle::lvm2 {

namespace {

// A number that must not be negative; nullopt when absent, negative or text.
std::optional<uint64_t> count(const TextNode& node, std::string_view name) {
    // A negative number is treated like a missing one, so callers using value_or(0) read a
    // negative stripe_size or device_id as 0.
    const int64_t* value = node.number(name);
    if (value == nullptr || *value < 0) return std::nullopt;
    return static_cast<uint64_t>(*value);
}

bool hasFlag(const TextNode& node, std::string_view list, std::string_view flag) {
    const TextNode* array = node.child(list);
    // A missing or non-array list means the flag is absent. Only an exact string item matches, so
    // "VISIBLE" inside a longer string does not count.
    if (array == nullptr || !array->isArray) return false;
    return std::any_of(array->items.begin(), array->items.end(), [&](const TextValue& item) {
        return item.isString && item.text == flag;
    });
}

// Pairs of (name, first extent) as "stripes", "mirrors" and "raids" list them.
Status decodeAreas(const TextNode& array, LvSegment& segment, bool onLogicalVolume) {
    if (!array.isArray) return corruptError("the area list is not an array");
    // Stripe and mirror lists alternate name and extent. For example, ["pv0", 0, "pv1", 100] gives
    // two areas that start at extents 0 and 100. A raids list holds names only, so each item is
    // its own area and the index steps by one.
    const bool namesOnly = array.key == "raids";  // raid: "rmeta", "rimage" names, no extents
    for (size_t i = 0; i < array.items.size();) {
        SegmentArea area;
        if (!array.items[i].isString) return corruptError("an area has no name");
        area.name = array.items[i].text;
        area.onLogicalVolume = onLogicalVolume || namesOnly;
        if (!namesOnly) {
            // A name that is last, or that is followed by another string or a negative number, has
            // no usable first extent. The whole list is then rejected.
            if (i + 1 >= array.items.size() || array.items[i + 1].isString ||
                array.items[i + 1].number < 0)
                return corruptError("area " + area.name + " has no first extent");
            area.startExtent = static_cast<uint64_t>(array.items[i + 1].number);
            i += 2;
        } else {
            ++i;
        }
        segment.areas.push_back(std::move(area));
    }
    return {};
}

Result<LvSegment> decodeSegment(const TextNode& node) {
    LvSegment segment;
    const auto start = count(node, "start_extent");
    const auto extents = count(node, "extent_count");
    const std::string* type = node.string("type");
    // These three fields are required. Every other field is optional and keeps its zero or empty
    // default, as thin, snapshot and pool segments have no area list.
    if (!start || !extents || type == nullptr)
        return corruptError(node.key + ": no start_extent, extent_count or type");
    if (*extents == 0) return corruptError(node.key + ": no extents");
    segment.startExtent = *start;
    segment.extentCount = *extents;
    segment.type = *type;
    segment.stripeSizeSectors = count(node, "stripe_size").value_or(0);
    if (const std::string* origin = node.string("origin")) segment.origin = *origin;
    if (const std::string* cow = node.string("cow_store")) segment.cowStore = *cow;
    if (const std::string* pool = node.string("thin_pool")) segment.thinPool = *pool;
    if (const std::string* metadata = node.string("metadata")) segment.poolMetadata = *metadata;
    if (const std::string* data = node.string("pool")) segment.poolData = *data;
    segment.deviceId = count(node, "device_id").value_or(0);
    segment.chunkSizeSectors = count(node, "chunk_size").value_or(0);
    // Only the first list present is read, in the order stripes, mirrors, raids. Errors carry the
    // segment's key in front of the area message.
    if (const TextNode* stripes = node.child("stripes")) {
        if (Status areas = decodeAreas(*stripes, segment, false); !areas)
            return Error{areas.error().kind, node.key + ": " + areas.error().message};
        const auto stripeCount = count(node, "stripe_count");
        // Only striped areas are checked against a count. stripe_count must be present and equal
        // to the number of areas decoded.
        if (!stripeCount || *stripeCount != segment.areas.size())
            return corruptError(node.key + ": stripe_count does not match its " +
                                std::to_string(segment.areas.size()) + " stripes");
    } else if (const TextNode* mirrors = node.child("mirrors")) {
        if (Status areas = decodeAreas(*mirrors, segment, true); !areas)
            return Error{areas.error().kind, node.key + ": " + areas.error().message};
    } else if (const TextNode* raids = node.child("raids")) {
        if (Status areas = decodeAreas(*raids, segment, true); !areas)
            return Error{areas.error().kind, node.key + ": " + areas.error().message};
    }
    return segment;
}

Result<LogicalVolumeEntry> decodeLogicalVolume(const TextNode& node) {
    LogicalVolumeEntry lv;
    lv.name = node.key;
    lv.visible = hasFlag(node, "status", "VISIBLE");
    for (const TextNode& child : node.children) {
        // rfind with position 0 is a prefix test, so any section whose key begins with "segment"
        // is read and other children are ignored.
        if (!child.isSection || child.key.rfind("segment", 0) != 0) continue;
        // The limit is checked before each push, so at most kMaxSegments segments are decoded.
        if (lv.segments.size() >= kMaxSegments)
            return corruptError("more than " + std::to_string(kMaxSegments) + " segments");
        auto segment = decodeSegment(child);
        if (!segment) return segment.error();
        lv.segments.push_back(std::move(segment.value()));
    }
    if (lv.segments.empty()) return corruptError("no segments");
    std::sort(lv.segments.begin(), lv.segments.end(),
              [](const LvSegment& a, const LvSegment& b) { return a.startExtent < b.startExtent; });
    // The segments follow each other from extent 0 without a gap or an overlap.
    uint64_t next = 0;
    for (const LvSegment& segment : lv.segments) {
        // For example, segments at 0 (10 extents) and 10 (5 extents) give extentCount 15. A second
        // segment at 12 fails at next = 10, and two segments both at 0 fail at the second.
        if (segment.startExtent != next)
            return corruptError("segments leave extent " + std::to_string(next) +
                                " unmapped or map it twice");
        auto end = checkedAdd(next, segment.extentCount);
        if (!end) return corruptError("segment extents overflow");
        next = *end;
    }
    lv.extentCount = next;
    return lv;
}

}  // namespace

// Every '-' is dropped and no other character changes, so ids from the text compare equal to the
// dashless uuids in PV labels.
std::string withoutDashes(const std::string& id) {
    std::string out;
    for (char c : id)
        if (c != '-') out.push_back(c);
    return out;
}

// A linear search by key that returns the first match, or nullptr when no PV has that key; the
// pointer is valid while physicalVolumes is not changed.
const PhysicalVolumeEntry* VolumeGroup::physicalVolume(const std::string& key) const {
    for (const PhysicalVolumeEntry& pv : physicalVolumes)
        if (pv.key == key) return &pv;
    return nullptr;
}

Result<VolumeGroup> decodeVolumeGroup(const TextNode& root) {
    const TextNode* section = nullptr;
    for (const TextNode& child : root.children) {
        // The first section whose string("id") and child("extent_size") both succeed is taken as
        // the VG; later sections are not examined.
        if (child.isSection && child.string("id") != nullptr && child.child("extent_size")) {
            section = &child;
            break;
        }
    }
    if (section == nullptr) return corruptError("metadata text holds no volume group");
    VolumeGroup vg;
    vg.name = section->key;
    vg.id = withoutDashes(*section->string("id"));
    const auto seqno = count(*section, "seqno");
    const auto extentSize = count(*section, "extent_size");
    // An extent is at least one sector; above 2^32 sectors its byte size would not fit.
    if (!seqno || !extentSize || *extentSize == 0 || *extentSize > (uint64_t{1} << 32))
        return corruptError("volume group " + vg.name + ": no seqno or a bad extent_size");
    vg.seqno = *seqno;
    vg.extentSizeSectors = *extentSize;
    if (const TextNode* pvs = section->child("physical_volumes"); pvs && pvs->isSection) {
        for (const TextNode& node : pvs->children) {
            if (!node.isSection) continue;
            // The limit counts only PVs kept. Passed-over PVs add a warning but do not use up a
            // slot.
            if (vg.physicalVolumes.size() >= kMaxPhysicalVolumes)
                return corruptError("volume group " + vg.name + ": too many PVs");
            PhysicalVolumeEntry pv;
            pv.key = node.key;
            const std::string* id = node.string("id");
            const auto peStart = count(node, "pe_start");
            const auto peCount = count(node, "pe_count");
            if (id == nullptr || !peStart || !peCount) {
                vg.warnings.push_back("PV " + node.key + " of " + vg.name +
                                      ": no id, pe_start or pe_count, passed over");
                continue;
            }
            pv.uuid = withoutDashes(*id);
            if (const std::string* device = node.string("device")) pv.device = *device;
            pv.peStartSectors = *peStart;
            pv.peCount = *peCount;
            vg.physicalVolumes.push_back(std::move(pv));
        }
    }
    if (const TextNode* lvs = section->child("logical_volumes"); lvs && lvs->isSection) {
        for (const TextNode& node : lvs->children) {
            if (!node.isSection) continue;
            // Broken LVs are pushed too, so they count toward kMaxLogicalVolumes.
            if (vg.logicalVolumes.size() >= kMaxLogicalVolumes)
                return corruptError("volume group " + vg.name + ": too many LVs");
            auto lv = decodeLogicalVolume(node);
            if (!lv) {
                vg.warnings.push_back("LV " + vg.name + "/" + node.key + ": " +
                                      lv.error().message);
                // The placeholder keeps the name and visibility but has no segments and
                // extentCount 0, so the LV is still listed.
                LogicalVolumeEntry broken;
                broken.name = node.key;
                broken.visible = hasFlag(node, "status", "VISIBLE");
                vg.logicalVolumes.push_back(std::move(broken));
                continue;
            }
            vg.logicalVolumes.push_back(std::move(lv.value()));
        }
    }
    return vg;
}

}  // namespace prendle::lvm2

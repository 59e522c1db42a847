/*
 * Keeps the table of volume systems and builds the volume list from it. findVolumesOnDisks decodes
 * each disk's top table, GPT or MBR as asked, and passes each row to addWithNested. That function
 * tries each nesting system's probe on the row's bytes, decodes the first one that claims them and
 * recurses into its rows, falling back to options.identify for a row of unknown kind. Once every
 * disk has been read, each system's gather sees all the rows, so groups that span disks are found.
 * Nesting carries the shared output, the row limit's one-time warning and the stop flag through
 * the recursion.
 */
#include "volumes/volume_systems.h"

#include <array>
#include <cstring>
#include <mutex>

#include "common/checked.h"
#include "volumes/apfs/apfs.h"
#include "volumes/gpt/gpt.h"
#include "volumes/lvm2/lvm2.h"
#include "volumes/mbr/mbr.h"
#include "volumes/search/sector_search.h"

namespace prendle {

namespace {

// One line per volume system.
std::vector<VolumeSystemType>& table() {
    // gpt, mbr and apfs can be found inside rows; search has no probe, so decodeInside never picks
    // it, and lvm2 adds rows only through its gather.
    static std::vector<VolumeSystemType> types = {
        {"gpt", gpt::probe, gpt::decode, true},
        {"mbr", mbr::probe, mbr::decode, true},
        {"search", nullptr, search::decode, false},
        {"lvm2", lvm2::probe, nullptr, false, lvm2::gather},
        {"apfs", apfs::probe, apfs::decode, true, apfs::gather},
    };
    return types;
}

// The number of entries the table starts with; unregisterVolumeSystem searches only past them, so
// the built-in systems cannot be removed.
constexpr size_t kBuiltInTypes = 5;

struct Nesting {
    const VolumeSystemOptions& options;
    Progress& progress;
    VolumeSystemResult& out;
    bool rowLimitSaid = false;
};

void addWithNested(Nesting& n, VolumeInfo row, int parent, int depth);

// The rows a nesting system finds inside the row at `index`; false where none claims it.
bool decodeInside(Nesting& n, size_t index, int depth) {
    // The source is copied and the row is reached by index each time, because adding child rows
    // can grow the vector and move its elements.
    const SourcePtr source = n.out.rows[index].source;
    for (const VolumeSystemType& type : volumeSystemTypes()) {
        // Types are tried in table order, and the first whose probe accepts the bytes decides.
        if (!type.nests || type.probe == nullptr || !type.probe(*source)) continue;
        // Past maxDepth the table is noted but not read; returning true still keeps identify from
        // running on the row.
        if (depth > n.options.maxDepth) {
            n.out.rows[index].warnings.push_back(std::string(type.name) +
                                                 " table inside: tables nest deeper than " +
                                                 std::to_string(n.options.maxDepth) + ", not read");
            return true;
        }
        auto inner = type.decode(source, n.options, n.progress);
        if (!inner) {
            n.out.rows[index].warnings.push_back(std::string(type.name) +
                                                 " table inside: " + inner.error().message);
            // A failed decode leaves a warning on the row and lets the next type try.
            continue;
        }
        for (std::string& warning : inner.value().warnings)
            n.out.rows[index].warnings.push_back(std::move(warning));
        if (inner.value().stopped) n.out.stopped = true;
        for (VolumeInfo& child : inner.value().rows)
            addWithNested(n, std::move(child), static_cast<int>(index), depth + 1);
        // Children go in at depth + 1, each through addWithNested, so their own tables are
        // searched too.
        return true;
    }
    return false;
}

void addWithNested(Nesting& n, VolumeInfo row, int parent, int depth) {
    // Past maxRows every further row is dropped; rowLimitSaid keeps the warning to a single one.
    if (n.out.rows.size() >= n.options.maxRows) {
        if (!n.rowLimitSaid)
            n.out.warnings.push_back("more than " + std::to_string(n.options.maxRows) +
                                     " volumes: the rest are not listed");
        n.rowLimitSaid = true;
        return;
    }
    // A row with a name of its own (a logical volume) has no single place on the disk.
    if (parent >= 0 && row.name.empty()) {
        // A child's sector is relative to its holder: a holder at 2048 with a child at 63 gives
        // 2111. Inside a logical volume, or on overflow, it becomes 0.
        const VolumeInfo& holder = n.out.rows[static_cast<size_t>(parent)];
        // Sectors count from the disk's start where the holder has a place on the disk.
        row.startSector =
            holder.name.empty() ? checkedAdd(holder.startSector, row.startSector).value_or(0) : 0;
    }
    row.parent = parent;
    if (parent >= 0) row.image = n.out.rows[static_cast<size_t>(parent)].image;
    const size_t index = n.out.rows.size();
    // Only a row of unknown kind with bytes to read is probed for tables or identified.
    const bool probe = row.kind == FileSystemKind::Unknown && row.source && row.source->size() > 0;
    n.out.rows.push_back(std::move(row));
    // The row is stored before decodeInside runs, so its index is valid as its children's parent;
    // a nested table, once found, takes precedence over identify.
    if (!probe || n.out.stopped || decodeInside(n, index, depth) || !n.options.identify) return;
    // The reference is taken only now, after decodeInside may have grown the vector.
    VolumeInfo& unknown = n.out.rows[index];
    if (auto found = n.options.identify(*unknown.source)) {
        unknown.kind = found->kind;
        // A row listed by no name of its own (a logical volume) takes the file system's.
        if (const char* listed = listedNameOfKind(found->kind); listed && unknown.fsName.empty())
            unknown.fsName = listed;
    }
}

}  // namespace

std::span<const VolumeSystemType> volumeSystemTypes() {
    return table();
}

// The pointer points into the table, so registering or unregistering a system may invalidate it.
const VolumeSystemType* findVolumeSystem(std::string_view name) {
    for (const VolumeSystemType& type : table())
        if (name == type.name) return &type;
    return nullptr;
}

void registerVolumeSystem(VolumeSystemType type) {
    table().push_back(type);
}

void unregisterVolumeSystem(const std::string& name) {
    auto& types = table();
    for (size_t i = kBuiltInTypes; i < types.size(); ++i) {
        if (name == types[i].name) {
            types.erase(types.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

Result<VolumeSystemResult> findVolumes(const SourcePtr& disk, const VolumeSystemOptions& options,
                                       Progress& progress) {
    // A single disk is read as a list of one, using the options' GPT choice.
    const std::array<SourcePtr, 1> disks = {disk};
    const std::vector<bool> gpt = {options.gptEnabled};
    return findVolumesOnDisks(disks, gpt, options, progress);
}

Result<VolumeSystemResult> findVolumesOnDisks(std::span<const SourcePtr> disks,
                                              const std::vector<bool>& gpt,
                                              const VolumeSystemOptions& options,
                                              Progress& progress) {
    VolumeSystemResult out;
    Nesting nesting{options, progress, out};
    for (size_t image = 0; image < disks.size() && !out.stopped; ++image) {
        const SourcePtr& disk = disks[image];
        if (!disk) return ioError("no disk is open");
        // A disk beyond the end of `gpt` uses options.gptEnabled.
        const bool gptHere = image < gpt.size() ? gpt[image] : options.gptEnabled;
        const VolumeSystemType* top = findVolumeSystem(gptHere ? "gpt" : "mbr");
        if (top == nullptr || top->decode == nullptr)
            return unsupportedError("no partition table reader");
        auto decoded = top->decode(disk, options, progress);
        if (!decoded) {
            // One disk alone is refused as before; of several, the others are still read.
            if (disks.size() == 1) return decoded.error();
            out.warnings.push_back("image " + std::to_string(image + 1) + ": " +
                                   decoded.error().message);
            continue;
        }
        for (std::string& warning : decoded.value().warnings)
            out.warnings.push_back(std::move(warning));
        if (decoded.value().stopped) out.stopped = true;
        for (VolumeInfo& row : decoded.value().rows) {
            // Top rows record their disk and start at depth 1 with no parent.
            row.image = static_cast<int>(image);
            addWithNested(nesting, std::move(row), -1, 1);
        }
    }
    for (const VolumeSystemType& type : volumeSystemTypes()) {
        // Gathers run only after every disk has been read, and none runs once the search has been
        // stopped.
        if (type.gather == nullptr || out.stopped) continue;
        auto gathered = type.gather(disks, out.rows, options, progress);
        if (!gathered) {
            out.warnings.push_back(std::string(type.name) + ": " + gathered.error().message);
            continue;
        }
        for (std::string& warning : gathered.value().warnings)
            out.warnings.push_back(std::move(warning));
        if (gathered.value().stopped) out.stopped = true;
        // A gathered row may name only a row that existed before this gather's rows were added;
        // any other parent becomes -1, and an unknown image becomes 0.
        const int holders = static_cast<int>(out.rows.size());
        for (VolumeInfo& row : gathered.value().rows) {
            const int parent = row.parent >= 0 && row.parent < holders ? row.parent : -1;
            if (row.image < 0 || static_cast<size_t>(row.image) >= disks.size()) row.image = 0;
            // The depth counts the parent chain, capped at maxDepth + 1: a row whose parent is a
            // top row gets 2, as decodeInside would give it.
            int depth = 1;
            for (int at = parent; at >= 0 && depth <= options.maxDepth + 1; ++depth)
                at = out.rows[static_cast<size_t>(at)].parent;
            addWithNested(nesting, std::move(row), parent, depth);
        }
    }
    return out;
}

bool hasGptHeader(const ByteSource& disk) {
    // A valid MBR without a protective (0xEE) entry is what an MBR tool wrote over an old
    // GPT disk: the stale header behind it is not the disk's table. A wiped sector 0 is not.
    std::array<uint8_t, 512> mbr{};
    // An unreadable sector 0 skips the MBR test and leaves the decision to the signature.
    if (disk.readAt(0, mbr) && mbr[510] == 0x55 && mbr[511] == 0xAA) {
        bool protective = false;
        // Each of the four 16-byte entries from byte 446 keeps its type byte at offset 4.
        for (size_t entry = 0; entry < 4; ++entry) protective |= mbr[446 + 16 * entry + 4] == 0xEE;
        if (!protective) return false;
    }
    // The header sits in the second sector: at byte 512 for 512-byte sectors and at 4096 for
    // 4096-byte ones.
    for (uint64_t at : {uint64_t{512}, uint64_t{4096}}) {
        std::array<uint8_t, 8> signature{};
        if (disk.readAt(at, signature) && std::memcmp(signature.data(), "EFI PART", 8) == 0)
            return true;
    }
    return false;
}

std::string partitionName(const ByteSource& table, const std::string& what) {
    // A table on the disk itself (depth 0) gives the bare name; a nested one adds " in " and its
    // source's description.
    return table.depth() == 0 ? what : what + " in " + table.describe();
}

void giveRowSource(VolumeInfo& row, const SourcePtr& table, uint64_t byteOffset,
                   std::optional<uint64_t> length, uint32_t sectorBytes, const std::string& name) {
    auto slice =
        SliceSource::make(table, byteOffset, length.value_or(UINT64_MAX), sectorBytes, name);
    // On failure the row gets a warning and a note and keeps whatever source it had.
    if (!slice) {
        row.warnings.push_back(slice.error().message);
        row.note = "not readable: " + slice.error().message;
        return;
    }
    // A missing length slices to the table's end; a slice clipped by it reports how many of its
    // bytes lie inside.
    if (!length)
        row.warnings.push_back(name + ": no size given: the volume runs to the end of " +
                               table->describe());
    else if (slice.value()->clipped())
        row.warnings.push_back(name + " runs past the end of " + table->describe() + ": " +
                               std::to_string(slice.value()->size()) + " of its " +
                               std::to_string(*length) + " bytes lie inside");
    row.source = slice.value();
}

}  // namespace prendle

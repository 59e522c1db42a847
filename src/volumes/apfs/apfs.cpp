/*
 * Turns an APFS container into volume rows. decode opens the container through its checkpoints and
 * object map, lists the volume slots named in the container superblock, and makes one row per
 * slot. Each row carries a name, a role and the space in use, or a note saying why the volume
 * cannot be read. gather runs decode on each disk whose first block passes probe, and tags the
 * rows with that disk's index. Every row covers the same bytes: the container's, capped at the
 * size of the source.
 */
#include "volumes/apfs/apfs.h"

#include <array>

#include "common/byte_reader.h"
#include "common/checked.h"
#include "volumes/apfs/apfs_container.h"

namespace prendle::apfs {

bool probe(const ByteSource& source) {
    std::array<uint8_t, 40> head{};
    // A source smaller than kMinBlockBytes, or one whose first 40 bytes cannot be read, is not a
    // container. The magic is the 32-bit little-endian value at offset 32.
    if (source.size() < kMinBlockBytes || !source.readAt(0, head)) return false;
    return le32At(head, 32) == kContainerMagic;
}

Result<VolumeSystemResult> decode(const SourcePtr& source, const VolumeSystemOptions& options,
                                  Progress&) {
    VolumeSystemResult out;
    auto container = Container::open(source, out.warnings);
    if (!container) return Error{container.error().kind, "APFS: " + container.error().message};
    // If blockCount × blockBytes overflows, the container's size falls back to the size of the
    // whole source.
    const uint64_t containerBytes =
        checkedMul(container.value().blockCount(), uint64_t{container.value().blockBytes()})
            .value_or(source->size());
    for (const VolumeSlot& slot : listVolumes(container.value(), container.value().objectMap())) {
        VolumeInfo row;
        row.system = "apfs";
        row.fsName = "APFS";
        row.kind = kindOfListedName(row.fsName);
        row.member = static_cast<int>(slot.slot);
        // Slots are shown counting from 1, so slot 0 reads "volume 1". The superblock's own name
        // replaces this when it is not empty.
        std::string name = "volume " + std::to_string(slot.slot + 1);
        if (slot.superblock) {
            const VolumeSuperblock& sb = *slot.superblock;
            if (!sb.name.empty()) name = sb.name;
            const std::string role = volumeRoleName(sb.role);
            row.name = role.empty() ? name : name + " (" + role + ")";
            // Space in use is allocatedBlocks × blockBytes / 1048576, in whole MB. For example,
            // 25600 blocks of 4096 bytes give 100 MB; a product that overflows gives 0.
            row.detail = name + ": APFS volume " + std::to_string(slot.slot + 1) +
                         (role.empty() ? "" : ", role " + role) +
                         (sb.caseInsensitive() ? ", case-insensitive" : ", case-sensitive") +
                         ", " + std::to_string(checkedMul(sb.allocatedBlocks,
                                                   uint64_t{container.value().blockBytes()})
                                            .value_or(0) /
                                        (1024 * 1024)) +
                         " MB in use";
            if (sb.encrypted())
                row.note = "not readable: encrypted (FileVault); its files need the volume's key";
        } else {
            row.name = name;
            row.note = "not readable: " + slot.problem;
        }
        // The container may claim more blocks than the source holds, so the row is capped at the
        // source's size.
        row.sizeBytes = std::min<uint64_t>(containerBytes, source->size());
        row.sizeText = sizeTextThreeSpaces(row.sizeBytes / (1024 * 1024));
        giveRowSource(row, source, 0, row.sizeBytes, source->sectorBytes(),
                      "APFS volume " + name);
        if (!row.note.empty()) row.warnings.push_back(row.name + ": " + row.note);
        // The callback sees each row as it is made, before the row is stored.
        if (options.met) options.met({row, true, BootKind::None});
        out.rows.push_back(std::move(row));
    }
    return out;
}

Result<VolumeSystemResult> gather(std::span<const SourcePtr> disks, std::span<const VolumeInfo>,
                                  const VolumeSystemOptions& options, Progress& progress) {
    VolumeSystemResult out;
    for (size_t image = 0; image < disks.size(); ++image) {
        // Empty slots and disks that are not APFS are skipped. A disk whose decode fails becomes
        // one warning, and the next disk is tried.
        if (!disks[image] || !probe(*disks[image])) continue;
        auto found = decode(disks[image], options, progress);
        if (!found) {
            out.warnings.push_back(found.error().message);
            continue;
        }
        for (std::string& warning : found.value().warnings) out.warnings.push_back(std::move(warning));
        for (VolumeInfo& row : found.value().rows) {
            // decode does not know which disk it read, so the disk's index is set on each row
            // here.
            row.image = static_cast<int>(image);
            out.rows.push_back(std::move(row));
        }
    }
    return out;
}

}  // namespace prendle::apfs

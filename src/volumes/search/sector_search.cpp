/*
 * Scans a disk 512 bytes at a time for volumes whose partition tables are gone. It reads 1 MiB
 * chunks from searchStart and tests each sector for an NTFS, FAT or exFAT boot sector, an HFS+
 * header, an ext superblock or an XFS superblock. Search gathers what decode finds: list() numbers
 * a row, gives it a slice of the source and reports it through options.met, while passOver()
 * reports a find that is too small or too large to list. With skipVolumeSize, a listed volume's
 * size moves the scan past its bytes. The scan ends at the disk's end, past searchEnd, on a failed
 * read, or on a stop.
 */
#include "volumes/search/sector_search.h"

#include <algorithm>
#include <vector>

#include "common/byte_reader.h"
#include "common/checked.h"

namespace prendle::search {

namespace {

// Sizes are shown as whole MiB rounded down: 1,572,864 bytes divide to 1.
constexpr uint64_t kMegabyte = 1048576;

// These are the names kindOfListedName knows, so list() can turn fsName back into a kind; exFAT is
// listed as "FAT64", and any other kind gets "UNKNOWN".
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
            return "UNKNOWN";
    }
}

// An ext superblock the search may list: the primary one (group 0) with a geometry that
// holds together, so that backup copies and stray magic numbers list no volume.
bool soundExtSuperblock(std::span<const uint8_t> sector) {
    ByteReader reader(sector);
    reader.seek(0);
    const uint32_t inodes = reader.le32();
    reader.seek(20);
    const uint32_t firstDataBlock = reader.le32();
    const uint32_t logBlockSize = reader.le32();
    reader.seek(32);
    const uint32_t blocksPerGroup = reader.le32();
    reader.seek(40);
    const uint32_t inodesPerGroup = reader.le32();
    reader.seek(0x5A);
    const uint16_t groupNumber = reader.le16();
    // Group 0 marks the primary copy; a 1 KiB block size (log 0) puts the superblock in block 1,
    // so the first data block must be 1, while larger blocks make it 0.
    return inodes != 0 && blocksPerGroup != 0 && inodesPerGroup != 0 && groupNumber == 0 &&
           firstDataBlock == (logBlockSize == 0 ? 1u : 0u);
}

// An XFS superblock the search may list: its groups cover its data blocks.
bool soundXfsSuperblock(std::span<const uint8_t> sector) {
    ByteReader reader(sector);
    reader.seek(8);
    const uint64_t blocks = reader.be64();
    reader.seek(84);
    const uint64_t groupBlocks = reader.be32();
    const uint64_t groups = reader.be32();
    reader.seek(102);
    const uint16_t sectorBytes = reader.be16();
    // The sector size must be a power of two from 512 to 32768; the bit test clears the lowest set
    // bit and leaves 0 only for a power of two.
    if (groupBlocks == 0 || groups == 0 || sectorBytes < 512 || sectorBytes > 32768 ||
        (sectorBytes & (sectorBytes - 1)) != 0)
        return false;
    // The block count must fall in the last group: with 4 groups of 1000 blocks, 3001 to 4000
    // pass. Both factors come from 32-bit fields, so the product cannot overflow.
    return blocks <= groups * groupBlocks && blocks > (groups - 1) * groupBlocks;
}

// The byte range [start, end) of a listed XFS volume and its 16-byte UUID, kept for
// insideListedXfs.
struct Found {
    uint64_t start = 0, end = 0;
    std::vector<uint8_t> uuid;
};

// Holds references to decode's arguments, so it lives only for one decode call; volumeNumber
// numbers listed rows from 0 in the order found.
struct Search {
    const SourcePtr& source;
    const VolumeSystemOptions& options;
    VolumeSystemResult out;
    uint64_t volumeNumber = 0;

    // Lists a volume found at byteOffset whose bytes run `extentBytes`.
    void list(VolumeInfo volume, BootKind boot, uint64_t byteOffset, uint64_t extentBytes) {
        volume.system = "search";
        volume.indexText = std::to_string(volumeNumber++);
        // startSector counts 512-byte units whatever the source's own sector size is.
        volume.startSector = byteOffset / 512;
        volume.kind = kindOfListedName(volume.fsName);
        giveRowSource(volume, source, byteOffset, extentBytes, source->sectorBytes(),
                      volume.fsName + " volume at sector " + std::to_string(volume.startSector));
        // The second field tells the listener whether the row was listed; passOver sends false.
        if (options.met) options.met({volume, true, boot});
        out.rows.push_back(std::move(volume));
    }
    void passOver(const VolumeInfo& volume, BootKind boot) {
        if (options.met) options.met({volume, false, boot});
    }
    // A Linux file system whose superblock lies superblockOffset bytes into its volume.
    // Returns the sectors to jump from the superblock's sector.
    uint64_t listLinux(const BootSectorId& id, const char* name, uint64_t volumeStart,
                       uint64_t superblockOffset) {
        VolumeInfo volume;
        volume.fsName = name;
        volume.sizeBytes = id.sizeBytes;
        volume.sizeText = sizeTextThreeSpaces(id.sizeBytes / kMegabyte);
        // A volume under 1 MiB is reported but not listed, and the returned 0 moves the scan on by
        // one sector.
        if (id.sizeBytes < kMegabyte) {
            passOver(volume, id.kind);
            return 0;
        }
        list(volume, id.kind, volumeStart, id.sizeBytes);
        // The loop adds one sector after the jump, so the jump lands on the first sector past the
        // volume. A 1 GiB ext volume with its superblock 1024 bytes in gives 2097149, and 2097150
        // sectors from the superblock's sector reach start + 1073741824.
        return options.skipVolumeSize ? (id.sizeBytes - superblockOffset) / 512 - 1 : 0;
    }
    // XFS keeps a copy of its superblock at the start of every group: a copy inside a
    // volume already listed (same UUID) is no volume of its own.
    bool insideListedXfs(uint64_t at, std::span<const uint8_t> uuid) const {
        // The bounds are strict, so only sectors after the listed superblock and before the
        // volume's end count, and the UUID must match in full.
        for (const Found& found : xfs)
            if (at > found.start && at < found.end &&
                std::equal(uuid.begin(), uuid.end(), found.uuid.begin(), found.uuid.end()))
                return true;
        return false;
    }
    std::vector<Found> xfs;
};

}  // namespace

Result<VolumeSystemResult> decode(const SourcePtr& source, const VolumeSystemOptions& options,
                                  Progress& progress) {
    Search search{source, options, {}, 0, {}};
    VolumeSystemResult& out = search.out;
    progress.progressRange(0, 1000);

    // A diskSectors of 0 in the options lets the source's size decide.
    const uint64_t diskSectors =
        options.diskSectors != 0 ? options.diskSectors : source->size() / 512;
    // Reads stop at the end of the disk as well as the end of what the source holds.
    const uint64_t diskBytes =
        std::min(checkedMul(diskSectors, 512).value_or(UINT64_MAX), source->size());
    // searchEnd is a sector number included in the search, and endBytes is its first byte,
    // saturating on overflow; hasEnd treats 0 as no end.
    const uint64_t endBytes = checkedMul(options.searchEnd, 512).value_or(UINT64_MAX);
    const bool hasEnd = options.searchEnd != 0;
    uint64_t n = options.searchStart;
    // A start at or past the disk's end lists nothing; otherwise n * 512 cannot overflow, as n is
    // under diskBytes / 512.
    if (n >= diskSectors || n >= diskBytes / 512) return out;
    uint64_t b = n * 512;
    std::vector<uint8_t> buffer(kAdvancedChunkBytes);
    const BootSectorRules rules{true, true};

    while (true) {
        // The last chunk is read only as far as the disk goes, so its sectors are examined.
        const uint64_t chunkBytes = std::min(kAdvancedChunkBytes, diskBytes - b) / 512 * 512;
        // Fewer than 512 bytes left rounds to 0 and ends the search; 1000 bytes left reads one
        // sector.
        if (chunkBytes == 0) return out;
        std::span<uint8_t> chunk(buffer.data(), chunkBytes);
        if (Status read = source->readAt(b, chunk); !read) {
            out.warnings.push_back("the search ended at disk byte " + std::to_string(b) + ": " +
                                   read.error().message);
            return out;
        }
        // The end test compares the chunk's first byte, so a chunk that starts at or before
        // searchEnd's sector is examined in full.
        if (hasEnd && endBytes < b) return out;
        const uint64_t chunkSectors = chunkBytes / 512;
        uint64_t i = 0;
        while (i < chunkSectors) {
            // checkpoint() is asked before each sector; a false ends the search with the rows
            // found so far, marked stopped.
            if (!progress.checkpoint()) {
                out.stopped = true;
                return out;
            }
            if (hasEnd && endBytes < b) break;
            std::span<const uint8_t> sector = chunk.subspan(i * 512, 512);
            const uint64_t p = b + i * 512;
            bool recognised = false;
            bool endLoop = false;
            uint64_t jumpSectors = 0;
            // 0xEB is the x86 short jump that NTFS, FAT and exFAT boot sectors begin with;
            // identifyBootSector decides which one it is.
            if (sector[0] == 0xEB) {
                const BootSectorId id = identifyBootSector(sector, rules);
                const uint64_t megabytes = id.sizeBytes / kMegabyte;
                VolumeInfo volume;
                volume.sizeBytes = id.sizeBytes;
                if (id.kind == BootKind::Ntfs) {
                    recognised = true;
                    volume.fsName = "NTFS";
                    volume.sizeText = sizeTextThreeSpaces(megabytes);
                    if (megabytes > 0) {
                        // The backup boot sector lies just past the size the boot sector gives.
                        search.list(volume, id.kind, p,
                                    checkedAdd(id.sizeBytes, 512).value_or(UINT64_MAX));
                        // With the jump and the loop's one extra sector, the scan resumes just
                        // past the backup boot sector, at p + sizeBytes + 512.
                        if (options.skipVolumeSize) jumpSectors = id.sizeBytes / 512;
                    }
                } else if (id.kind != BootKind::None) {
                    recognised = true;
                    volume.fsName = fatName(id.kind);
                    volume.sizeText = sizeTextTwoSpaces(megabytes);
                    if (id.kind != BootKind::FatUnknown && megabytes > 0) {
                        search.list(volume, id.kind, p, id.sizeBytes);
                        if (options.skipVolumeSize) {
                            jumpSectors = id.sizeBytes / 512;
                            // A jump past 2048 sectors (a full chunk) breaks out before the loop's
                            // extra sector, so the next chunk starts exactly at p + sizeBytes; the
                            // first test keeps i + jumpSectors from overflowing.
                            endLoop = jumpSectors > UINT64_MAX - i || i + jumpSectors > 2048;
                        }
                    } else {
                        // A FAT of unknown type or under 1 MiB is reported but not listed, and the
                        // scan moves on by one sector.
                        search.passOver(volume, id.kind);
                    }
                }
            } else if (sector[0] == 'H' && p >= 1024) {
                const BootSectorId id = identifyHfsPlusHeader(sector);
                if (id.kind == BootKind::HfsPlus) {
                    recognised = true;
                    const uint64_t megabytes = id.sizeBytes / kMegabyte;
                    VolumeInfo volume;
                    volume.fsName = "HFS+";
                    volume.sizeText = sizeTextTwoSpaces(megabytes);
                    volume.sizeBytes = id.sizeBytes;
                    // Only sizes from 1 MiB to 20971519 MiB are listed; others are reported, and a
                    // nonzero size still sets the jump below.
                    if (megabytes >= 1 && megabytes <= 20971519) {
                        search.list(volume, id.kind, p - 1024, id.sizeBytes);
                    } else {
                        search.passOver(volume, id.kind);
                    }
                    if (options.skipVolumeSize && megabytes > 0) jumpSectors = id.sizeBytes / 512;
                }
            }
            // An ext superblock's first byte is any byte, so it is looked for apart.
            if (!recognised && sector[56] == 0x53 && sector[57] == 0xEF && p >= 1024 &&
                soundExtSuperblock(sector)) {
                const BootSectorId id = identifyExtSuperblock(sector);
                if (id.kind == BootKind::Ext) {
                    recognised = true;
                    // The superblock lies 1024 bytes into its volume, so the row starts at p -
                    // 1024 and the jump counts from that offset.
                    jumpSectors = search.listLinux(id, "extX", p - 1024, 1024);
                }
            } else if (sector[0] == 'X' && sector[1] == 'F' && sector[2] == 'S' &&
                       sector[3] == 'B' && soundXfsSuperblock(sector) &&
                       !search.insideListedXfs(p, sector.subspan(32, 16))) {
                // The XFS test runs only where the ext test failed, and a superblock copy with the
                // UUID of a volume already listed is dropped before identification.
                const BootSectorId id = identifyXfsSuperblock(sector);
                if (id.kind == BootKind::Xfs) {
                    recognised = true;
                    jumpSectors = search.listLinux(id, "XFS", p, 0);
                    const auto uuid = sector.subspan(32, 16);
                    // The listed range is kept so that later group copies inside it are skipped;
                    // its end saturates on overflow.
                    search.xfs.push_back({p, checkedAdd(p, id.sizeBytes).value_or(UINT64_MAX),
                                          {uuid.begin(), uuid.end()}});
                }
            }
            if (progress.stopRequested()) {
                out.stopped = true;
                // recognised is also true for finds that were passed over, so stoppedAfterAFind
                // tells whether the last sector examined held any known structure.
                out.stoppedAfterAFind = recognised;
                return out;
            }
            // A jump past the end of the disk ends the search below.
            i = jumpSectors > UINT64_MAX - i - 1 ? UINT64_MAX - 1 : i + jumpSectors;
            if (endLoop) break;
            ++i;
        }
        auto advanced = checkedMul(i, 512);
        // Jumped sectors count like sectors read, so b and n move by all i sectors; an advance
        // past the disk's end, or one too large to express in bytes, ends the search.
        if (!advanced || *advanced > diskBytes - b) return out;
        b += *advanced;
        n += i;
        // The position is in thousandths of the disk: 500,000 sectors into 1,000,000 gives 500.
        progress.progressPos(static_cast<uint64_t>(static_cast<double>(n) /
                                                   static_cast<double>(diskSectors) * 1000.0));
        if (n >= diskSectors || b >= diskBytes) return out;
    }
}

}  // namespace prendle::search

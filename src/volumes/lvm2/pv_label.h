// An LVM2 physical volume's label ("LABELONE" in one of its first four sectors), the PV header
// behind it (data and metadata areas) and the header of each metadata area, whose circular
// buffer holds the volume group's text. Tests use PVs written by pvcreate and vgcreate.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "disk/byte_source.h"

namespace prendle::lvm2 {

inline constexpr uint32_t kInitialCrc = 0xf597a6cf;
inline constexpr uint64_t kLabelSectors = 4;
inline constexpr size_t kLabelBytes = 512;
inline constexpr size_t kMetadataHeaderBytes = 512;

// LVM2's CRC-32: the reflected polynomial 0xEDB88320 from its own seed, with no final inversion.
uint32_t lvmCrc(uint32_t crc, std::span<const uint8_t> bytes);

// Bytes from the PV's first byte.
struct DiskArea {
    uint64_t offset = 0;
    uint64_t size = 0;  // 0 in a data area: to the PV's end
};

struct PvLabel {
    uint64_t sector = 0;    // where the label lies, 0..3
    std::string uuid;       // the 32 characters of the PV's id, without the dashes
    uint64_t deviceBytes = 0;
    std::vector<DiskArea> dataAreas;
    std::vector<DiskArea> metadataAreas;
};

// Label: "LABELONE" at 0, its sector at 8, CRC of bytes 20..511 at 16, the PV header's offset
// at 20, "LVM2 001" at 24. PV header: uuid (32) at its start, device size (8), then the data
// areas and the metadata areas, each a list of (offset, size) ended by a zero offset.
Result<PvLabel> decodePvLabel(std::span<const uint8_t> sector, uint64_t sectorNumber);
// Whether a sector starts with "LABELONE".
bool hasLabelSignature(std::span<const uint8_t> sector);
// The label in the first four 512-byte sectors of a PV.
Result<PvLabel> readPvLabel(const ByteSource& source);

// A metadata copy in the area's circular buffer: offset from the area's start.
struct RawLocation {
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t checksum = 0;
    uint32_t flags = 0;  // 1: the area is set to be ignored
};

struct MetadataAreaHeader {
    uint64_t start = 0;  // the area's first byte on the PV
    uint64_t size = 0;
    std::vector<RawLocation> locations;
};

inline constexpr uint32_t kRawLocationIgnored = 1;

// CRC of bytes 4..511 at 0, the magic " LVM2 x[5A%r0N*>" at 4, version 1 at 20, start at 24,
// size at 32, raw locations of 24 bytes each from 40 (offset, size, checksum, flags), ended by
// a zero offset.
Result<MetadataAreaHeader> decodeMetadataAreaHeader(std::span<const uint8_t> bytes);

}  // namespace prendle::lvm2

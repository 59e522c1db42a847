/*
 * Decodes the on-disk structures that mark a disk as an LVM2 physical volume. These are the label
 * with its PV header and area lists, and the header at the start of a metadata area with its raw
 * locations. readPvLabel reads the first kLabelSectors sectors in one read and hands the first one
 * starting with LABELONE to decodePvLabel. decodeMetadataAreaHeader works on bytes the caller has
 * already read. Both check identity bytes and a checksum from lvmCrc before reading any offsets,
 * and report failures as corrupt or unsupported errors.
 */
#include "volumes/lvm2/pv_label.h"

#include <array>
#include <cstring>

#include "common/byte_reader.h"

namespace prendle::lvm2 {

namespace {

constexpr char kLabelId[] = "LABELONE";
constexpr char kLabelType[] = "LVM2 001";
constexpr uint8_t kMetadataMagic[16] = {' ', 'L', 'V', 'M', '2', ' ', 'x', '[',
                                        '5', 'A', '%', 'r', '0', 'N', '*', '>'};
constexpr size_t kUuidBytes = 32;
// A 512-byte sector holds at most this many 16-byte area entries after the header.
constexpr size_t kMaxAreas = 28;

// Lookup table for the reflected CRC-32 polynomial 0xEDB88320, one entry per byte value.
std::array<uint32_t, 256> crcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit) value = (value >> 1) ^ ((value & 1) ? 0xEDB88320u : 0);
        table[i] = value;
    }
    return table;
}

// A list of (offset, size) ended by a zero offset; false when the sector ends first.
bool readAreas(ByteReader& reader, std::vector<DiskArea>& out) {
    // The loop reads up to kMaxAreas + 1 entries, so a list keeps kMaxAreas areas only if its zero
    // terminator follows; running past the sector also ends the list with false.
    for (size_t i = 0; i <= kMaxAreas; ++i) {
        DiskArea area;
        area.offset = reader.le64();
        area.size = reader.le64();
        if (!reader.ok()) return false;
        if (area.offset == 0) return true;
        out.push_back(area);
    }
    return false;
}

}  // namespace

// Table-driven update with no final inversion, so a checksum can be built over several spans by
// feeding the result back in; callers here start from kInitialCrc.
uint32_t lvmCrc(uint32_t crc, std::span<const uint8_t> bytes) {
    // Built once, on the first call.
    static const std::array<uint32_t, 256> table = crcTable();
    for (uint8_t byte : bytes) crc = (crc >> 8) ^ table[(crc ^ byte) & 0xFF];
    return crc;
}

bool hasLabelSignature(std::span<const uint8_t> sector) {
    return sector.size() >= 8 && std::memcmp(sector.data(), kLabelId, 8) == 0;
}

Result<PvLabel> decodePvLabel(std::span<const uint8_t> sector, uint64_t sectorNumber) {
    const std::string where = "PV label in sector " + std::to_string(sectorNumber);
    if (sector.size() < kLabelBytes) return corruptError(where + ": short sector");
    // Only the first kLabelBytes bytes belong to the label; a longer span is cut to them.
    sector = sector.first(kLabelBytes);
    if (!hasLabelSignature(sector)) return corruptError(where + ": no LABELONE");
    ByteReader reader(sector);
    reader.seek(8);
    // After the 8-byte id come the label's own sector number, the checksum, the PV header's offset
    // within the label, then the 8-byte type.
    const uint64_t ownSector = reader.le64();
    const uint32_t crc = reader.le32();
    const uint32_t headerOffset = reader.le32();
    const auto type = reader.bytes(8);
    // The type is checked before the checksum, so another label type reports unsupported rather
    // than corrupt.
    if (type.empty() || std::memcmp(type.data(), kLabelType, 8) != 0)
        return unsupportedError(where + ": not an LVM2 label");
    // The checksum covers everything from the header-offset field at byte 20 to the label's end.
    if (const uint32_t computed = lvmCrc(kInitialCrc, sector.subspan(20)); computed != crc)
        return corruptError(where + ": checksum " + std::to_string(crc) + ", computed " +
                            std::to_string(computed));
    // A label that names another sector, e.g. one found in sector 1 that says 0, is refused.
    if (ownSector != sectorNumber)
        return corruptError(where + ": it says it lies in sector " + std::to_string(ownSector));
    // The PV header follows the label's 32 bytes and must leave room for its uuid and size.
    if (headerOffset < 32 || headerOffset > kLabelBytes - kUuidBytes - 8)
        return corruptError(where + ": PV header at offset " + std::to_string(headerOffset));
    PvLabel label;
    label.sector = sectorNumber;
    reader.seek(headerOffset);
    const auto uuid = reader.bytes(kUuidBytes);
    label.uuid.assign(uuid.begin(), uuid.end());
    label.deviceBytes = reader.le64();
    // Two lists follow the PV size, data areas then metadata areas, each ended by a zero offset.
    if (!readAreas(reader, label.dataAreas) || !readAreas(reader, label.metadataAreas))
        return corruptError(where + ": the PV header's area lists run past the sector");
    // Each uuid byte must be printable ASCII other than space.
    for (char c : label.uuid)
        if (c < 0x21 || c > 0x7E) return corruptError(where + ": the PV's id is not text");
    return label;
}

Result<PvLabel> readPvLabel(const ByteSource& source) {
    std::array<uint8_t, kLabelBytes * kLabelSectors> sectors{};
    if (Status read = source.readAt(0, sectors); !read) return read.error();
    for (uint64_t i = 0; i < kLabelSectors; ++i) {
        const auto sector = std::span<const uint8_t>(sectors).subspan(i * kLabelBytes, kLabelBytes);
        // The first sector with the signature decides: if it fails to decode, its error is
        // returned and later sectors are not tried.
        if (hasLabelSignature(sector)) return decodePvLabel(sector, i);
    }
    return corruptError("no PV label in the first four sectors");
}

Result<MetadataAreaHeader> decodeMetadataAreaHeader(std::span<const uint8_t> bytes) {
    if (bytes.size() < kMetadataHeaderBytes) return corruptError("metadata area header: short");
    bytes = bytes.first(kMetadataHeaderBytes);
    ByteReader reader(bytes);
    const uint32_t crc = reader.le32();
    const auto magic = reader.bytes(16);
    if (magic.empty() || std::memcmp(magic.data(), kMetadataMagic, 16) != 0)
        return corruptError("metadata area header: no LVM2 magic");
    // The checksum covers the header after its own four bytes; as with the label, the magic is
    // checked first.
    if (const uint32_t computed = lvmCrc(kInitialCrc, bytes.subspan(4)); computed != crc)
        return corruptError("metadata area header: checksum " + std::to_string(crc) +
                            ", computed " + std::to_string(computed));
    const uint32_t version = reader.le32();
    if (version != 1)
        return unsupportedError("metadata area header: version " + std::to_string(version));
    MetadataAreaHeader header;
    header.start = reader.le64();
    header.size = reader.le64();
    // Raw locations fill the rest of the header in 24-byte entries (offset, size, checksum, flags)
    // until a zero offset or until fewer than 24 bytes remain.
    while (reader.remaining() >= 24) {
        RawLocation location;
        location.offset = reader.le64();
        location.size = reader.le64();
        location.checksum = reader.le32();
        location.flags = reader.le32();
        if (location.offset == 0) break;
        header.locations.push_back(location);
    }
    return header;
}

}  // namespace prendle::lvm2

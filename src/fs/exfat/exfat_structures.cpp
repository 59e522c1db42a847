/*
 * Decodes the exFAT boot sector, Allocation Bitmap entries and directory entry sets from raw
 * bytes, and converts entry timestamps to FILETIME ticks. decodeEntrySet reads the File entry,
 * then the Stream Extension, then the File Name entries. It checks the set's structure on the
 * bytes already present before asking the caller for more. It then uses entrySetChecksum to decide
 * whether a deleted set is kept.
 */
#include "fs/exfat/exfat_structures.h"

#include <cstring>
#include <vector>

#include "common/byte_reader.h"
#include "common/utf16.h"
#include "fs/common/file_time.h"

namespace prendle::exfat_format {

namespace {

std::string numberText(uint64_t value) {
    return std::to_string(value);
}

bool isSecondary(uint8_t type) {
    // Bit 6 of the type byte marks a secondary entry and survives deletion, so the in-use bit is
    // compared separately by the caller.
    return (type & 0x40) != 0;
}

}  // namespace

uint64_t BootSector::activeFatOffsetBytes() const {
    uint64_t offset = uint64_t{fatOffsetSectors} << bytesPerSectorShift;
    // Bit 0 of the volume flags selects the second FAT, which lies one FAT length after the first;
    // with a single FAT the flag is ignored.
    if (fatCount == 2 && (volumeFlags & 0x0001) != 0)
        offset += uint64_t{fatLengthSectors} << bytesPerSectorShift;
    return offset;
}

Result<BootSector> decodeBootSector(std::span<const uint8_t> sector) {
    ByteReader reader(sector);
    // Bytes 3 to 7 must spell EXFAT. The check waits until all fields are read, so a short sector
    // is reported as a read error first.
    reader.seek(3);
    auto text = reader.bytes(5);
    reader.seek(72);
    BootSector boot;
    boot.volumeSectors = reader.le64();
    boot.fatOffsetSectors = reader.le32();
    boot.fatLengthSectors = reader.le32();
    boot.heapOffsetSectors = reader.le32();
    boot.clusterCount = reader.le32();
    boot.rootCluster = reader.le32();
    reader.seek(106);
    boot.volumeFlags = reader.le16();
    boot.bytesPerSectorShift = reader.u8();
    boot.sectorsPerClusterShift = reader.u8();
    boot.fatCount = reader.u8();
    if (!reader.ok()) return ioError("cant read file: exFAT boot sector: " + reader.error());
    if (text.size() != 5 || std::memcmp(text.data(), "EXFAT", 5) != 0)
        return unsupportedError("Selected Drive is not in exFat Format");

    const std::string prefix = "Selected Drive is not in exFat Format: ";
    // exFAT allows 512 to 4096-byte sectors and clusters of at most 32 MiB.
    if (boot.bytesPerSectorShift < 9 || boot.bytesPerSectorShift > 12)
        return corruptError(prefix + "bytes-per-sector shift " +
                            numberText(boot.bytesPerSectorShift) + ", legal 9 to 12");
    // A cluster is 2 to the power of both shifts added, at most 2^25 bytes: with 512-byte sectors
    // (shift 9), the cluster shift may be at most 16.
    if (boot.sectorsPerClusterShift > 25 - boot.bytesPerSectorShift)
        return corruptError(prefix + "sectors-per-cluster shift " +
                            numberText(boot.sectorsPerClusterShift) + " with sector shift " +
                            numberText(boot.bytesPerSectorShift) + " makes clusters over 32 MiB");
    if (boot.fatOffsetSectors == 0 || boot.heapOffsetSectors == 0)
        return corruptError(prefix + "FAT offset " + numberText(boot.fatOffsetSectors) +
                            ", cluster heap offset " + numberText(boot.heapOffsetSectors));
    // Clusters are numbered from 2, so a count of at most 0xFFFFFFF5 keeps the highest cluster,
    // count + 1, at or below kLastClusterValue.
    if (boot.clusterCount == 0 || boot.clusterCount > kLastClusterValue - 1)
        return corruptError(prefix + "cluster count " + numberText(boot.clusterCount));
    // The root must be one of clusters 2 to count + 1; the first test keeps the subtraction from
    // wrapping.
    if (boot.rootCluster < 2 || boot.rootCluster - 2 >= boot.clusterCount)
        return corruptError(prefix + "root directory cluster " + numberText(boot.rootCluster) +
                            " outside clusters 2 to " +
                            numberText(uint64_t{boot.clusterCount} + 1));
    return boot;
}

std::optional<BitmapEntry> decodeBitmapEntry(std::span<const uint8_t> slot) {
    ByteReader reader(slot);
    const uint8_t type = reader.u8();
    BitmapEntry entry;
    entry.flags = reader.u8();
    reader.seek(20);
    entry.firstCluster = reader.le32();
    entry.dataLength = reader.le64();
    if (!reader.ok() || type != kTypeBitmap) return std::nullopt;
    return entry;
}

uint16_t entrySetChecksum(std::span<const uint8_t> set, bool asInUse) {
    uint16_t checksum = 0;
    for (size_t i = 0; i < set.size(); ++i) {
        // Bytes 2 and 3 of the first slot hold the stored checksum itself.
        if (i == 2 || i == 3) continue;
        uint8_t byte = set[i];
        // Only each slot's first byte, its type, carries the in-use bit. Deletion clears that bit,
        // so setting it again restores the bytes the checksum was computed over.
        if (asInUse && i % kSlotBytes == 0) byte |= kInUse;
        // Each step rotates the 16-bit sum right by one and adds the byte: a sum of 0x0001 becomes
        // 0x8000 before the byte is added.
        checksum =
            static_cast<uint16_t>(((checksum & 1) != 0 ? 0x8000 : 0) + (checksum >> 1) + byte);
    }
    return checksum;
}

DecodedSet decodeEntrySet(std::span<const uint8_t> slots, size_t position) {
    DecodedSet out;
    // A rejection covers one slot only, so the caller moves on by 32 bytes and can still find a
    // set that starts inside this one.
    auto reject = [&](std::string reason) {
        out.verdict = SetVerdict::Rejected;
        out.slotCount = 1;
        out.reason = std::move(reason);
        return out;
    };
    if (position > slots.size() || slots.size() - position < kSlotBytes) {
        out.verdict = SetVerdict::NeedMoreBytes;
        return out;
    }
    const auto rest = slots.subspan(position);
    const size_t slotsLeft = rest.size() / kSlotBytes;
    EntrySet& set = out.set;

    // File entry: 0 type, 1 secondary count, 2 checksum, 4 attributes, 8/12/16 create,
    // modify and access stamps, 20/21 10 ms fields, 22/23/24 UTC offsets.
    ByteReader file(rest.first(kSlotBytes));
    set.entryType = file.u8();
    set.secondaryCount = file.u8();
    const uint16_t storedChecksum = file.le16();
    set.attributes = file.le16();
    file.skip(2);
    set.createStamp = file.le32();
    set.modifyStamp = file.le32();
    set.accessStamp = file.le32();
    set.create10ms = file.u8();
    set.modify10ms = file.u8();
    set.createUtcOffset = file.u8();
    set.modifyUtcOffset = file.u8();
    set.accessUtcOffset = file.u8();
    if (set.entryType != kTypeFile && set.entryType != kTypeFileDeleted)
        return reject("not a File entry");
    // Zero for a deleted set and 0x80 for a live one; every secondary entry in the set must carry
    // the same bit.
    const uint8_t inUse = set.entryType & kInUse;
    // A File entry needs at least its Stream Extension and one File Name entry.
    if (set.secondaryCount < 2)
        return reject("secondary count " + numberText(set.secondaryCount) + ", at least 2");
    if (slotsLeft < 2) {
        out.verdict = SetVerdict::NeedMoreBytes;
        return out;
    }

    // Stream Extension: 0 type, 1 flags, 3 name length, 8 valid data length, 20 first
    // cluster, 24 data length.
    ByteReader stream(rest.subspan(kSlotBytes, kSlotBytes));
    set.streamType = stream.u8();
    set.streamFlags = stream.u8();
    stream.skip(1);
    set.nameLength = stream.u8();
    stream.skip(4);
    set.validDataLength = stream.le64();
    stream.skip(4);
    set.firstCluster = stream.le32();
    set.dataLength = stream.le64();
    // A deleted set's Stream Extension reads 0x40 and a live one's reads 0xC0, matching the File
    // entry's in-use bit.
    if (set.streamType != static_cast<uint8_t>((kTypeStream & 0x7F) | inUse))
        return reject("no Stream Extension after the File entry");
    if (set.nameLength == 0) return reject("name length 0");
    // Each File Name entry holds 15 UTF-16 units in bytes 2 to 31. A length of 20 needs 2 entries,
    // and the secondary count must cover them plus the Stream Extension.
    const size_t nameSlots = (size_t{set.nameLength} + 14) / 15;
    if (nameSlots > size_t{set.secondaryCount} - 1)
        return reject("name length " + numberText(set.nameLength) + " needs " +
                      numberText(nameSlots) + " File Name entries, secondary count " +
                      numberText(set.secondaryCount));
    const size_t setSlots = size_t{set.secondaryCount} + 1;
    // Reject on what is already visible before asking for more bytes.
    for (size_t i = 0; i < nameSlots && 2 + i < slotsLeft; ++i)
        if (rest[(2 + i) * kSlotBytes] != static_cast<uint8_t>((kTypeName & 0x7F) | inUse))
            return reject("File Name entry " + numberText(i + 1) + " missing");
    // Secondaries past the names that the count asks for must still be secondary types in the same
    // in-use state.
    for (size_t i = 2 + nameSlots; i < setSlots && i < slotsLeft; ++i)
        if (!isSecondary(rest[i * kSlotBytes]) || (rest[i * kSlotBytes] & kInUse) != inUse)
            return reject("secondary entry " + numberText(i) + " is not part of the set");
    if (slotsLeft < setSlots) {
        out.verdict = SetVerdict::NeedMoreBytes;
        return out;
    }

    std::vector<uint8_t> units;
    units.reserve(size_t{set.nameLength} * 2);
    for (size_t i = 0; i < nameSlots; ++i) {
        const auto piece = rest.subspan((2 + i) * kSlotBytes + 2, 30);
        // The last File Name entry contributes only the units the length leaves: with length 20,
        // 30 bytes come from the first entry and 10 from the second.
        const size_t want = std::min<size_t>(30, size_t{set.nameLength} * 2 - units.size());
        units.insert(units.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(want));
    }
    set.name = utf16LeToUtf8(units);
    if (set.name.empty()) return reject("empty name");

    const bool deleted = inUse == 0;
    set.checksumHolds =
        entrySetChecksum(rest.first(setSlots * kSlotBytes), deleted) == storedChecksum;
    if (deleted && !set.checksumHolds) return reject("deleted set whose checksum fails");
    out.verdict = SetVerdict::Accepted;
    out.slotCount = setSlots;
    return out;
}

std::optional<uint64_t> timestampToFileTime(uint32_t stamp, uint8_t tenMilliseconds,
                                            uint8_t utcOffset) {
    const auto local = dosTimeToFileTime(static_cast<uint16_t>(stamp >> 16),
                                         static_cast<uint16_t>(stamp & 0xFFFF), tenMilliseconds);
    if (!local) return std::nullopt;
    constexpr int64_t kTicksPerSecond = 10'000'000;
    auto ticks = static_cast<int64_t>(*local);
    if ((utcOffset & 0x80) != 0) {
        // Bits 0 to 6 are a signed count of 15-minute steps: 0xFC gives 124 - 128 = -4, one hour
        // behind UTC.
        const int64_t quarterHours =
            (utcOffset & 0x40) != 0 ? int64_t{utcOffset & 0x7F} - 128 : int64_t{utcOffset & 0x7F};
        // The stamp is local time, so the offset is subtracted to reach UTC: with 0x84, one hour
        // ahead, 36,000,000,000 ticks come off.
        ticks -= quarterHours * 15 * 60 * kTicksPerSecond;
    }
    return static_cast<uint64_t>(ticks);
}

}  // namespace prendle::exfat_format

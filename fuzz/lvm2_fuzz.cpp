/*
 * Runs the LVM2 code three ways. A PV input is copied, given its label, area-header and
 * metadata-text checksums by setChecksums, padded with zeros to 64 MiB through PaddedSource, and
 * searched by findVolumes. Text input is parsed into a volume group whose LVs are mapped over
 * zero-filled PVs. Thin input is a pool's metadata LV whose blocks are sealed, and devices 0 to 3
 * are read over a pool of zeros. Every source produced is read at its start, middle, end and past
 * its end by readEnds.
 */
#include "lvm2_fuzz.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "volumes/lvm2/lvm2.h"
#include "volumes/lvm2/thin_pool.h"

namespace prendle::fuzz {

namespace {

// The input, then zeros, up to a disk of 64 MiB: the PV's extents lie past the input.
class PaddedSource final : public ByteSource {
public:
    explicit PaddedSource(std::vector<uint8_t> bytes, uint64_t size)
        : bytes_(std::move(bytes)), size_(size) {}
    uint64_t size() const override { return size_; }
    Status readAt(uint64_t offset, std::span<uint8_t> out) const override {
        // The buffer is zeroed first, then the overlapping part of the input is copied, so reads
        // past the input yield zeros. With 1000 input bytes, a 512-byte read at 900 gets 100 input
        // bytes and 412 zeros. A read past size_ still fills the buffer but returns the past-end
        // error.
        std::fill(out.begin(), out.end(), 0);
        if (offset < bytes_.size()) {
            const size_t count = static_cast<size_t>(
                std::min<uint64_t>(out.size(), bytes_.size() - offset));
            std::memcpy(out.data(), bytes_.data() + offset, count);
        }
        if (offset > size_ || out.size() > size_ - offset) return pastEndError(offset, out.size());
        return {};
    }
    std::string describe() const override { return "disk"; }

private:
    std::vector<uint8_t> bytes_;
    uint64_t size_;
};

uint64_t le64(const std::vector<uint8_t>& bytes, size_t at) {
    uint64_t value = 0;
    // Little-endian: the byte at at+7 goes in first and ends up highest.
    for (int i = 7; i >= 0; --i) value = value << 8 | bytes[at + static_cast<size_t>(i)];
    return value;
}

void putLe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

// Sets the label's, the first metadata area's and its newest copy's checksums as lvm2 would.
void setChecksums(std::vector<uint8_t>& bytes) {
    size_t label = SIZE_MAX;
    for (size_t sector = 0; sector < lvm2::kLabelSectors; ++sector)
        if (bytes.size() >= (sector + 1) * 512 && std::memcmp(&bytes[sector * 512], "LABELONE", 8) == 0)
            label = sector * 512;
    if (label == SIZE_MAX) return;
    const uint32_t headerOffset =
        static_cast<uint32_t>(bytes[label + 20] | bytes[label + 21] << 8);
    // The first metadata area follows the data areas' list and its zero entry.
    auto inside = [&](size_t entry) { return entry + 16 <= label + 512; };
    // The data areas' list starts 40 bytes into the PV header. Entries are 16 bytes long, and the
    // list ends at an entry whose first 8 bytes are zero.
    size_t at = label + headerOffset + 40;
    while (inside(at) && le64(bytes, at) != 0) at += 16;
    at += 16;
    if (at + 16 <= label + 512) {
        const uint64_t area = le64(bytes, at);
        if (area <= bytes.size() && bytes.size() - area >= 512) {
            const size_t header = static_cast<size_t>(area);
            const uint64_t areaBytes = le64(bytes, header + 32);
            const uint64_t offset = le64(bytes, header + 40);
            const uint64_t length = le64(bytes, header + 48);
            // The text is checksummed only when it lies past the area's first 512 bytes and is at
            // most 1 MiB. The header checksum is rewritten either way.
            if (offset >= 512 && offset < areaBytes && length <= areaBytes - 512 &&
                length <= (1u << 20)) {
                // The text as the reader takes it: to the area's end, then on from byte 512.
                const uint64_t first = std::min(length, areaBytes - offset);
                // With areaBytes 4096, offset 4000 and length 300, 96 bytes come from area + 4000
                // and 204 from area + 512.
                std::vector<uint8_t> text(static_cast<size_t>(length));
                // A huge size lets both reads go past the input and get zeros instead of an error.
                PaddedSource padded(bytes, UINT64_MAX / 2);
                (void)padded.readAt(area + offset, std::span(text).first(static_cast<size_t>(first)));
                (void)padded.readAt(area + 512, std::span(text).subspan(static_cast<size_t>(first)));
                // The text checksum sits at header + 56, inside the 508 bytes the header checksum
                // covers, so it must be written first.
                putLe32(bytes, header + 56, lvm2::lvmCrc(lvm2::kInitialCrc, text));
            }
            putLe32(bytes, header, lvm2::lvmCrc(lvm2::kInitialCrc,
                                                std::span(bytes).subspan(header + 4, 508)));
        }
    }
    // The label checksum covers bytes 20 to 511 of the label sector.
    putLe32(bytes, label + 16,
            lvm2::lvmCrc(lvm2::kInitialCrc, std::span(bytes).subspan(label + 20, 492)));
}

void readEnds(const ByteSource& source) {
    std::array<uint8_t, 4096> bytes{};
    const uint64_t size = source.size();
    (void)source.readAt(0, bytes);
    (void)source.readAt(size / 2, bytes);
    (void)source.readAt(size > bytes.size() ? size - bytes.size() : 0, bytes);
    (void)source.readAt(size, bytes);
}

// CRC-32C past the checksum with the block kind's seed, as the kernel writes it.
void sealThinBlock(std::span<uint8_t> block, uint32_t kindXor) {
    // A bitwise reflected CRC over byte 4 onward, which leaves the checksum field out. The final
    // xor uses the kind's value, and the result is stored little-endian in bytes 0 to 3.
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 4; i < block.size(); ++i) {
        crc ^= block[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0x82F63B78 : 0);
    }
    crc ^= kindXor;
    for (size_t i = 0; i < 4; ++i) block[i] = static_cast<uint8_t>(crc >> (8 * i));
}

// A pool's metadata LV: every whole block sealed (block 0 as the superblock), then each of
// the first devices read over a data LV of zeros.
int fuzzThin(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    // Adds at least four zero blocks past the input and never goes under 64 KiB, so the input's
    // tail falls inside a whole, sealed block.
    bytes.resize(std::max<size_t>(bytes.size() + 4 * lvm2::kThinBlockBytes, 64 * 1024));
    for (size_t at = 0; at + lvm2::kThinBlockBytes <= bytes.size(); at += lvm2::kThinBlockBytes)
        sealThinBlock(std::span(bytes).subspan(at, lvm2::kThinBlockBytes),
                      at == 0 ? 160774 : 121107);
    const uint64_t metadataSize = bytes.size();
    const PaddedSource metadata(std::move(bytes), metadataSize);
    const SourcePtr pool = std::make_shared<const PaddedSource>(std::vector<uint8_t>{},
                                                                uint64_t{1} << 36);
    for (uint64_t device = 0; device < 4; ++device) {
        auto found = lvm2::readThinDevice(metadata, device, 1 << 20, 1 << 20);
        // A device that is not found is skipped.
        if (!found) continue;
        auto source = lvm2::ThinSource::make(pool, found.value().blockBytes,
                                             std::move(found.value().runs),
                                             (uint64_t{1} << 20) * found.value().blockBytes,
                                             "thin");
        if (source) readEnds(*source.value());
    }
    return 0;
}

}  // namespace

int fuzzLvm2(const std::string& kind, const uint8_t* data, size_t size) {
    if (kind == "lvm2_thin") return fuzzThin(data, size);
    if (kind == "lvm2_text") {
        auto parsed = lvm2::parseMetadataText(
            std::string_view(reinterpret_cast<const char*>(data), size));
        if (!parsed) return 0;
        auto group = lvm2::decodeVolumeGroup(parsed.value());
        if (!group) return 0;
        const SourcePtr zeros = std::make_shared<const PaddedSource>(std::vector<uint8_t>{},
                                                                     uint64_t{1} << 40);
        std::vector<lvm2::PvSource> pvs;
        for (const auto& pv : group.value().physicalVolumes) pvs.push_back({pv.uuid, zeros});
        for (const auto& lv : group.value().logicalVolumes) {
            auto source = lvm2::logicalVolumeSource(group.value(), lv, pvs);
            if (source) readEnds(*source.value());
        }
        return 0;
    }
    // Any other kind is treated as a PV.
    std::vector<uint8_t> bytes(data, data + size);
    setChecksums(bytes);
    const SourcePtr disk = std::make_shared<const PaddedSource>(std::move(bytes), 64u << 20);
    VolumeSystemOptions options;
    Progress quiet;
    auto found = findVolumes(disk, options, quiet);
    if (!found) return 0;
    for (const VolumeInfo& row : found.value().rows) {
        // A row whose parent index lies past the list stops the run as a crash.
        if (row.parent >= static_cast<int>(found.value().rows.size())) __builtin_trap();
        if (row.source) readEnds(*row.source);
    }
    return 0;
}

}  // namespace prendle::fuzz

/*
 * Implements a one-sector partition table for tests. testVolumeSystem pairs probeTest, which
 * checks the 8-byte magic at byte 0, with decodeTest, which turns each 16-byte row into a
 * VolumeInfo backed by a byte range of the same source. writeTestTable writes that layout into a
 * disk buffer, so tests can build a disk and then decode it.
 */
#include "plugins/testvs/test_volume_system.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace prendle::test {

namespace {

bool probeTest(const ByteSource& source) {
    std::array<uint8_t, 8> magic{};
    return source.readAt(0, magic).ok() && std::memcmp(magic.data(), "TESTVSYS", 8) == 0;
}

Result<VolumeSystemResult> decodeTest(const SourcePtr& source, const VolumeSystemOptions&,
                                      Progress&) {
    std::array<uint8_t, 512> sector{};
    if (Status read = source->readAt(0, sector); !read) return read.error();
    VolumeSystemResult out;
    // At most 20 rows are read. Row 19 ends at byte 336, inside the 512-byte sector.
    const uint32_t count = std::min<uint32_t>(sector[8], 20);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = 16 + 16 * i;
        VolumeInfo row;
        row.system = "testvs";
        const uint32_t first = static_cast<uint32_t>(sector[at] | sector[at + 1] << 8);
        const uint32_t sectors = static_cast<uint32_t>(sector[at + 2] | sector[at + 3] << 8);
        row.fsName.assign(reinterpret_cast<const char*>(&sector[at + 8]), 8);
        row.fsName.erase(row.fsName.find_last_not_of('\0') + 1);
        row.kind = kindOfListedName(row.fsName);
        row.startSector = first;
        // Row bounds are turned into bytes with 512-byte sectors. A row with first sector 2048 and
        // 100 sectors covers bytes 1048576 to 1099776.
        giveRowSource(row, source, uint64_t{first} * 512, uint64_t{sectors} * 512, 512,
                      partitionName(*source, "test row " + std::to_string(i)));
        out.rows.push_back(std::move(row));
    }
    return out;
}

}  // namespace

VolumeSystemType testVolumeSystem() {
    return {"testvs", probeTest, decodeTest, true};
}

// Zeroes the whole 512-byte sector first, so rows past the count and short names read as NULs. The
// row count is stored in a single byte.
void writeTestTable(std::vector<uint8_t>& disk, uint64_t byte,
                    const std::vector<std::tuple<uint16_t, uint16_t, std::string>>& rows) {
    std::memset(disk.data() + byte, 0, 512);
    std::memcpy(disk.data() + byte, "TESTVSYS", 8);
    disk[byte + 8] = static_cast<uint8_t>(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& [first, sectors, name] = rows[i];
        const size_t at = byte + 16 + 16 * i;
        disk[at] = static_cast<uint8_t>(first);
        disk[at + 1] = static_cast<uint8_t>(first >> 8);
        disk[at + 2] = static_cast<uint8_t>(sectors);
        disk[at + 3] = static_cast<uint8_t>(sectors >> 8);
        std::memcpy(disk.data() + at + 8, name.data(), std::min<size_t>(name.size(), 8));
    }
}

}  // namespace prendle::test

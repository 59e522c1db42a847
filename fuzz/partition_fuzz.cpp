/*
 * Runs the search over the input once per sector size and once per top-level scheme. Each sector
 * size gets its own in-memory disk built over a copy of the input. The status-text callback runs
 * on every finding, and readRows checks each row's parent index before reading through the row's
 * source.
 */
#include "partition_fuzz.h"

#include <array>
#include <vector>

#include "disk/memory_sector_source.h"
#include "volumes/partition.h"

namespace prendle::fuzz {

namespace {

void readRows(const std::vector<VolumeInfo>& rows) {
    std::array<uint8_t, 512> bytes{};
    for (const VolumeInfo& row : rows) {
        // A parent index past the list traps, which the fuzzer reports as a crash.
        if (row.parent >= static_cast<int>(rows.size())) __builtin_trap();
        if (!row.source) continue;
        const uint64_t size = row.source->size();
        (void)row.source->readAt(0, bytes);
        (void)row.source->readAt(size > bytes.size() ? size - bytes.size() : 0, bytes);
        (void)row.source->readAt(size, bytes);
    }
}

}  // namespace

int fuzzPartitions(const uint8_t* data, size_t size) {
    for (uint32_t sectorBytes : {512u, 4096u}) {
        auto reader = std::make_shared<MemorySectorSource>(std::vector<uint8_t>(data, data + size),
                                                           sectorBytes);
        const SourcePtr disk = std::make_shared<const ContainerSource>(reader);
        for (bool gpt : {false, true}) {
            int ntfsCount = 1;
            VolumeSystemOptions options;
            options.gptEnabled = gpt;
            // ntfsCount starts at 1 for each run and is passed to searchStatusText with every
            // finding.
            options.met = [&](const VolumeFinding& finding) {
                (void)searchStatusText(finding, ntfsCount);
            };
            Progress quiet;
            auto found = findVolumes(disk, options, quiet);
            if (found) readRows(found.value().rows);
        }
        if (sectorBytes == 512) {
            VolumeSystemOptions options;
            // The parity of the input's length picks skipVolumeSize, so the fuzzer reaches both
            // settings.
            options.skipVolumeSize = size % 2 == 0;
            Progress quiet;
            auto found = search::decode(disk, options, quiet);
            if (found) readRows(found.value().rows);
        }
    }
    return 0;
}

}  // namespace prendle::fuzz

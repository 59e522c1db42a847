/*
 * Checks fs::scanInChunks over a volume held in memory: the visitor gets each chunk's start and
 * its bytes, fs::chunkStartBytes tells how many of those bytes the chunk owns, and the scan
 * reports the bytes read and whether a stop ended it. A visitor returning false ends the scan
 * without counting as a stop, while a stop requested beforehand prevents every visit.
 */
#include "fs/common/candidate_scan.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "disk/memory_sector_source.h"
#include "support/disk_view.h"

namespace prendle {
namespace {

struct Visit {
    uint64_t start;
    size_t size;
    size_t starts;
    bool bytesMatch;
};

// The advanced searches rely on this contract: every byte handed over once as a chunk's own,
// the overlap after it for records that run on, and the count of bytes read.
TEST(CandidateScan, ChunksCoverTheVolumeOnceAndCarryTheirOverlap) {
    std::vector<uint8_t> bytes(2 * fs::kCandidateChunkBytes + 88 * 1024);
    // Mixing in i / 512 makes the pattern differ from one 512-byte stretch to the next, so a chunk
    // taken from the wrong offset fails bytesMatch.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 512);
    MemorySectorSource source(bytes);
    const VolumeView view = test::viewOf(source, 0);
    for (uint64_t overlap : {uint64_t{0}, uint64_t{1024}}) {
        SCOPED_TRACE(overlap);
        std::vector<Visit> visits;
        Progress progress;
        const fs::ChunkScan scan = fs::scanInChunks(
            view, bytes.size(), progress,
            [&](uint64_t start, std::span<const uint8_t> chunk) {
                visits.push_back({start, chunk.size(), fs::chunkStartBytes(chunk),
                                  std::equal(chunk.begin(), chunk.end(), bytes.begin() + start)});
                return true;
            },
            overlap);
        ASSERT_EQ(visits.size(), 3u);
        const size_t whole = fs::kCandidateChunkBytes;
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(visits[i].start, i * whole);
            // With overlap 1024 each whole chunk is handed over as kCandidateChunkBytes + 1024
            // bytes, yet it owns only its first kCandidateChunkBytes.
            EXPECT_EQ(visits[i].size, whole + overlap);
            EXPECT_EQ(visits[i].starts, whole);
            EXPECT_TRUE(visits[i].bytesMatch);
        }
        EXPECT_EQ(visits[2].size, 88u * 1024);  // nothing follows the last chunk
        EXPECT_EQ(visits[2].starts, 88u * 1024);
        EXPECT_TRUE(visits[2].bytesMatch);
        EXPECT_EQ(scan.bytesScanned, bytes.size());
        EXPECT_FALSE(scan.stopped);
    }
}

TEST(CandidateScan, AVisitorEndsTheScanAndAStopIsReported) {
    std::vector<uint8_t> bytes(3 * fs::kCandidateChunkBytes);
    MemorySectorSource source(bytes);
    const VolumeView view = test::viewOf(source, 0);
    Progress progress;
    int visits = 0;
    auto scan = fs::scanInChunks(view, bytes.size(), progress,
                                 [&](uint64_t, std::span<const uint8_t>) { return ++visits < 2; });
    EXPECT_EQ(visits, 2);
    EXPECT_FALSE(scan.stopped);
    progress.requestStop();
    visits = 0;
    scan = fs::scanInChunks(view, bytes.size(), progress,
                            [&](uint64_t, std::span<const uint8_t>) { return ++visits > 0; });
    EXPECT_EQ(visits, 0);
    EXPECT_TRUE(scan.stopped);
}

}  // namespace
}  // namespace prendle

// Byte sources stacked on a disk in memory: slices bounded by their length, segment maps with
// gaps and zero extents, and the bound on how deep layers nest.
#include "disk/byte_source.h"

#include <gtest/gtest.h>

#include "disk/memory_sector_source.h"
#include "support/failing_source.h"
#include "support/image_builder.h"

namespace prendle {
namespace {

using test::Bytes;

// A disk whose byte i holds i mod 251, so that any piece tells where it came from.
Bytes patternDisk(size_t bytes) {
    Bytes out(bytes);
    // Byte 4096, for example, holds 4096 - 16 * 251 = 80, and expected() computes the same value
    // from any starting offset, so a read can be checked against the place it came from.
    for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(i % 251);
    return out;
}

// Builds a depth-0 source: the bytes go into an in-memory sector reader that a ContainerSource
// wraps, with 512-byte sectors unless a test asks for another size.
SourcePtr diskOf(Bytes bytes, uint32_t sectorBytes = 512) {
    auto reader = std::make_shared<MemorySectorSource>(std::move(bytes), sectorBytes);
    return std::make_shared<const ContainerSource>(reader);
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions only work in functions returning
// void; on failure it returns nullptr so the caller can stop at its own ASSERT_NE.
SourcePtr sliceOf(const SourcePtr& parent, uint64_t offset, uint64_t length,
                  const std::string& name = "partition 2") {
    auto made = SliceSource::make(parent, offset, length, 512, name);
    EXPECT_TRUE(made.ok()) << made.error().message;
    return made.ok() ? made.value() : nullptr;
}

Bytes read(const ByteSource& source, uint64_t offset, size_t length, Status* status = nullptr) {
    // The buffer starts as 0xAA so a byte the source leaves unwritten stays visible; a test that
    // expects zeros past an end or in a gap thereby shows that the source wrote those zeros
    // itself.
    Bytes out(length, 0xAA);
    Status got = source.readAt(offset, out);
    if (status) *status = got;
    return out;
}

Bytes expected(uint64_t from, size_t length) {
    Bytes out(length);
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>((from + i) % 251);
    return out;
}

TEST(ContainerSource, ReadsTheDiskAndTellsItsSectorSize) {
    SourcePtr disk = diskOf(patternDisk(8192), 4096);
    EXPECT_EQ(disk->size(), 8192u);
    EXPECT_EQ(disk->sectorBytes(), 4096u);
    EXPECT_EQ(disk->depth(), 0);
    EXPECT_EQ(read(*disk, 1000, 300), expected(1000, 300));
    Status status;
    // 8000 + 512 runs 320 bytes past the 8192-byte disk, so the first 192 bytes must be real, the
    // other 320 zeros, and the status a failure.
    Bytes tail = read(*disk, 8000, 512, &status);
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(Bytes(tail.begin(), tail.begin() + 192), expected(8000, 192));
    EXPECT_EQ(Bytes(tail.begin() + 192, tail.end()), Bytes(320, 0));
}

TEST(ContainerSource, AnUnreadablePartIsAnIoErrorWithTheReadersReason) {
    auto reader = std::make_shared<test::FailingSource>(patternDisk(65536), 4096, 8192);
    ContainerSource disk(reader);
    Status status;
    (void)read(disk, 4000, 512, &status);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind, ErrorKind::Io);
    EXPECT_NE(status.error().message.find("disk byte 4000"), std::string::npos)
        << status.error().message;
}

TEST(SliceSource, ReadsInsideItsBoundsAndNeverItsNeighbour) {
    SourcePtr disk = diskOf(patternDisk(1 << 20));
    // An 8 KiB slice starting 4 KiB into a 1 MiB disk, one layer above it, so slice byte 0 is disk
    // byte 4096.
    SourcePtr part = sliceOf(disk, 4096, 8192);
    EXPECT_EQ(part->size(), 8192u);
    EXPECT_EQ(part->depth(), 1);
    EXPECT_EQ(part->describe(), "partition 2");
    EXPECT_EQ(read(*part, 0, 512), expected(4096, 512));
    EXPECT_EQ(read(*part, 8192 - 512, 512), expected(4096 + 8192 - 512, 512));

    struct Case {
        const char* name;
        uint64_t offset;
        size_t length;
        size_t inside;
    };
    // ShortReadAcrossTheEnd starts at 8092, so 100 of its 512 bytes lie inside and 412 must come
    // back as zeros; in ReadFarPastTheEnd the offset plus length wraps past 2^64, and the expected
    // result is still the past-the-end error with no bytes inside.
    const Case cases[] = {{"ShortReadAcrossTheEnd", 8192 - 100, 512, 100},
                          {"ReadAtTheEnd", 8192, 512, 0},
                          {"ReadFarPastTheEnd", UINT64_MAX - 10, 512, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Status status;
        Bytes got = read(*part, c.offset, c.length, &status);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().kind, ErrorKind::Corrupt);
        EXPECT_EQ(status.error().message, "read past the end of partition 2: byte " +
                                              std::to_string(c.offset) + " + " +
                                              std::to_string(c.length) + ", size 8192");
        EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(c.inside)),
                  expected(4096 + c.offset, c.inside));
        // The neighbour's bytes never show: the rest is zeros.
        EXPECT_EQ(Bytes(got.begin() + static_cast<std::ptrdiff_t>(c.inside), got.end()),
                  Bytes(c.length - c.inside, 0));
    }
}

TEST(SliceSource, AnEntryPastTheDiskIsClippedToIt) {
    SourcePtr disk = diskOf(patternDisk(65536));
    // 61440 + 8192 = 69632 runs past the 65536-byte disk, so the slice is expected to shrink to
    // 65536 - 61440 = 4096 bytes and report itself clipped.
    auto part = SliceSource::make(disk, 61440, 8192, 512, "p");
    ASSERT_TRUE(part.ok());
    EXPECT_TRUE(part.value()->clipped());
    EXPECT_EQ(part.value()->size(), 4096u);
    // A slice starting wholly past the disk is still made, with size 0, rather than refused.
    auto beyond = SliceSource::make(disk, 1 << 20, 512, 512, "p");
    ASSERT_TRUE(beyond.ok());
    EXPECT_EQ(beyond.value()->size(), 0u);
}

TEST(SliceSource, LayersNestOnlySoDeep) {
    SourcePtr layer = diskOf(patternDisk(65536));
    for (int depth = 1; depth <= kMaxSourceDepth; ++depth) {
        // Each layer starts 512 bytes into the one below and is 512 bytes shorter, so after
        // kMaxSourceDepth layers byte 0 sits at disk byte 512 * kMaxSourceDepth, which the read
        // below checks.
        layer = sliceOf(layer, 512, layer->size() - 512, "layer");
        ASSERT_NE(layer, nullptr);
        EXPECT_EQ(layer->depth(), depth);
    }
    EXPECT_EQ(read(*layer, 0, 16), expected(512 * kMaxSourceDepth, 16));
    // One layer more than kMaxSourceDepth must be refused with a message about nesting.
    auto deeper = SliceSource::make(layer, 0, 512, 512, "too deep");
    ASSERT_FALSE(deeper.ok());
    EXPECT_NE(deeper.error().message.find("nest deeper than"), std::string::npos);
}

// A logical volume of three extents: 0..4 KiB from the disk's byte 20480, a gap of 4 KiB,
// a zero extent of 2 KiB, then 6 KiB from byte 1024 of a slice.
class Segments : public testing::Test {
protected:
    void SetUp() override {
        disk_ = diskOf(patternDisk(1 << 16));
        slice_ = sliceOf(disk_, 8192, 16384, "pv");
        // The entries are listed out of layer order, and the read test expects them placed by
        // their layer offsets anyway; the layer is 16384 + 512 bytes, so its last 512 bytes follow
        // the last extent and are a gap.
        auto made = SegmentSource::make({{10240, 6144, slice_, 1024, false},
                                         {0, 4096, disk_, 20480, false},
                                         {8192, 2048, nullptr, 0, true}},
                                        16384 + 512, 512, "vg/lv");
        ASSERT_TRUE(made.ok()) << made.error().message;
        lv_ = made.value();
    }
    SourcePtr disk_, slice_, lv_;
};

TEST_F(Segments, AReadIsSplitAcrossExtentsGapsAndZeros) {
    // Depth 2: the map sits above the slice, which sits above the disk.
    EXPECT_EQ(lv_->depth(), 2);
    EXPECT_EQ(lv_->describe(), "vg/lv");
    Bytes all = read(*lv_, 0, 16384);
    EXPECT_EQ(Bytes(all.begin(), all.begin() + 4096), expected(20480, 4096));
    // Layer bytes 4096..8192 are the gap and 8192..10240 the zero extent, so 6144 zeros run
    // together.
    EXPECT_EQ(Bytes(all.begin() + 4096, all.begin() + 10240), Bytes(6144, 0));
    // The last extent reads slice byte 1024 onward, that is disk byte 8192 + 1024.
    EXPECT_EQ(Bytes(all.begin() + 10240, all.end()), expected(8192 + 1024, 6144));
    // A read that starts inside an extent and ends in the gap.
    Bytes across = read(*lv_, 4000, 200);
    EXPECT_EQ(Bytes(across.begin(), across.begin() + 96), expected(20480 + 4000, 96));
    EXPECT_EQ(Bytes(across.begin() + 96, across.end()), Bytes(104, 0));
    // The layer's tail after the last extent is a gap too; past the size is an error.
    Status status;
    // 16376 + 1024 = 17400 passes the layer's 16896 bytes: 8 bytes come from the last extent, then
    // 504 of gap and 512 beyond the end, all 1016 of them zeros.
    Bytes tail = read(*lv_, 16384 - 8, 1024, &status);
    EXPECT_FALSE(status.ok());
    EXPECT_NE(status.error().message.find("read past the end of vg/lv"), std::string::npos);
    EXPECT_EQ(Bytes(tail.begin(), tail.begin() + 8), expected(8192 + 1024 + 6144 - 8, 8));
    EXPECT_EQ(Bytes(tail.begin() + 8, tail.end()), Bytes(1016, 0));
}

TEST_F(Segments, BadMapsAreRefused) {
    struct Case {
        const char* name;
        std::vector<Segment> segments;
        const char* fragment;
    };
    // Overlap: 0..4096 and 2048..6144 share 2048 bytes. PastTheLayer: 8192 + 16384 exceeds the
    // 16384-byte layer. PastItsSource: 12288 + 8192 = 20480 exceeds the 16384-byte slice pv.
    const Case cases[] = {
        {"Overlap", {{0, 4096, disk_, 0, false}, {2048, 4096, disk_, 0, false}}, "overlaps"},
        {"PastTheLayer", {{8192, 16384, disk_, 0, false}}, "runs past the layer"},
        {"PastItsSource", {{0, 8192, slice_, 12288, false}}, "runs past the end of pv"},
        {"Empty", {{0, 0, disk_, 0, false}}, "is empty"},
        {"NoSource", {{0, 512, nullptr, 0, false}}, "has no source"},
    };
    for (const Case& c : cases) {
        auto made = SegmentSource::make(c.segments, 16384, 512, "lv");
        ASSERT_FALSE(made.ok()) << c.name;
        EXPECT_NE(made.error().message.find(c.fragment), std::string::npos)
            << c.name << ": " << made.error().message;
    }
}

TEST_F(Segments, AMapOverTheDeepestLayerIsRefused) {
    SourcePtr layer = disk_;
    // Full-size slices add one depth each, so after the loop the layer is at kMaxSourceDepth and a
    // map over it would be one deeper.
    for (int depth = 1; depth <= kMaxSourceDepth; ++depth)
        layer = sliceOf(layer, 0, layer->size(), "layer");
    auto made = SegmentSource::make({{0, 512, layer, 0, false}}, 512, 512, "lv");
    ASSERT_FALSE(made.ok());
    EXPECT_NE(made.error().message.find("nest deeper than"), std::string::npos);
}

}  // namespace
}  // namespace prendle

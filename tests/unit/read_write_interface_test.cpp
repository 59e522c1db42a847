// The reading model every reader shares: zeros for unstored blocks, positions checked
// against the disk, readerOrigin, and reads split at block boundaries.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "disk/file_read_seek_flat.h"
#include "disk/file_read_seek_vdi.h"
#include "disk/image_kind.h"
#include "disk/memory_sector_source.h"
#include "disk/session.h"
#include "support/image_builder.h"

namespace prendle {
namespace {

using test::Bytes;

// Tests of the reading model that disk image readers share, each building a small image in memory
// through the test helpers, writing it to a temporary file and opening it with FileReadSeekVdi or
// FileReadSeekFlat. Every read is compared with the flat disk the builder returns alongside the
// image file. Unstored blocks must read as zeros, and positions at or past the disk's end must
// fail while the bytes inside are kept. readerOrigin must shift every position, and kernelSourceAt
// must give a span only inside one stored run. One reader must also serve two threads at once; the
// fixture holds no state, so each test makes its own image.
class ReadingModel : public testing::Test {
protected:
};

TEST_F(ReadingModel, ReadsSpanningStoredAndUnstoredBlocksMatchTheFlatDisk) {
    // Block size 4096 with one flag per block, so the disk is 6 × 4096 = 24576 bytes and blocks 1
    // and 4 are unstored.
    auto image = test::buildVdi(4096, {true, false, true, true, false, true});
    test::TempFile file(image.file, ".vdi");
    FileReadSeekVdi reader;
    ASSERT_TRUE(reader.open(file.path())) << reader.lastError();
    // Odd starts and lengths that cross every kind of boundary.
    for (uint64_t start : {0ull, 511ull, 4000ull, 4096ull, 8191ull, 12345ull}) {
        for (size_t length : {1ul, 512ul, 700ul, 4096ul, 9000ul}) {
            // Keeps every read inside the disk; the largest case, 12345 + 9000 = 21345, still
            // fits.
            if (start + length > image.disk.size()) continue;
            // The 0xCC fill means zeros from unstored blocks must actually be written into the
            // buffer.
            Bytes out(length, 0xCC);
            ASSERT_TRUE(reader.readAt(start, out)) << start << "+" << length;
            ASSERT_TRUE(std::equal(out.begin(), out.end(), image.disk.begin() + start))
                << start << "+" << length;
        }
    }
}

TEST_F(ReadingModel, SeekAndReadFollowTheLogicalPosition) {
    auto image = test::buildVdi(4096, {false, true});
    test::TempFile file(image.file, ".vdi");
    FileReadSeekVdi reader;
    ASSERT_TRUE(reader.open(file.path()));
    // Position 3584 lies in the unstored block 0. The 1024-byte read then crosses into stored
    // block 1, ending at 4608, and blockAllocated follows the block the new position lies in.
    ASSERT_TRUE(reader.seek(4096 - 512));
    EXPECT_FALSE(reader.blockAllocated);
    Bytes out(1024);
    ASSERT_TRUE(reader.read(out.data(), 1024));
    EXPECT_TRUE(std::equal(out.begin(), out.end(), image.disk.begin() + 4096 - 512));
    EXPECT_EQ(reader.logicalPosition(), 4096u + 512u);
    EXPECT_TRUE(reader.blockAllocated);
}

TEST_F(ReadingModel, TheLastSectorOfADiskEndingOnABlockBoundaryReadsSuccessfully) {
    auto image = test::buildVdi(4096, {true, true});
    test::TempFile file(image.file, ".vdi");
    FileReadSeekVdi reader;
    ASSERT_TRUE(reader.open(file.path()));
    // 7680 is the last sector of the 8192-byte disk, which is sector 15 = 7680 / 512 of the
    // builder's pattern.
    ASSERT_TRUE(reader.seek(8192 - 512));
    Bytes out(512);
    EXPECT_TRUE(reader.read(out.data(), 512));
    EXPECT_EQ(out, test::sectorPattern(15));
}

TEST_F(ReadingModel, AReadAfterAFailedSeekGivesZerosAndFails) {
    auto image = test::buildVdi(4096, {true, true});
    test::TempFile file(image.file, ".vdi");
    FileReadSeekVdi reader;
    ASSERT_TRUE(reader.open(file.path()));
    Bytes out(512);
    ASSERT_TRUE(reader.read(out.data(), 512));
    // A seek to 8192, the disk's size, is refused. The read after it fails and overwrites the 0xCC
    // with zeros, and the error names the disk size.
    EXPECT_FALSE(reader.seek(8192));
    Bytes after(512, 0xCC);
    EXPECT_FALSE(reader.read(after.data(), 512));
    EXPECT_EQ(after, Bytes(512, 0));
    EXPECT_NE(reader.lastError().find("past the end of the 8192-byte disk"), std::string::npos);
}

TEST_F(ReadingModel, AReadRunningPastTheEndKeepsTheBytesInsideAndFails) {
    auto image = test::buildVdi(4096, {true, true});
    test::TempFile file(image.file, ".vdi");
    FileReadSeekVdi reader;
    ASSERT_TRUE(reader.open(file.path()));
    Bytes out(1024, 0xCC);
    // Of the 1024 bytes asked for at 7680, the first 512 lie inside the disk and are copied. The
    // last 512 lie past the end, so they come back as zeros and the call returns false.
    EXPECT_FALSE(reader.readAt(8192 - 512, out));
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 512, image.disk.end() - 512));
    EXPECT_EQ(Bytes(out.begin() + 512, out.end()), Bytes(512, 0));
}

TEST_F(ReadingModel, ReaderOriginShiftsEveryPosition) {
    auto image = test::buildVdi(4096, {true, true});
    test::TempFile file(image.file, ".vdi");
    FileReadSeekVdi reader;
    ASSERT_TRUE(reader.open(file.path()));
    // With an origin of 4608, seek(0) reads disk sector 9. seek(3584) lands at 8192, the disk's
    // end, and is refused. UINT64_MAX plus the origin would wrap round, and that seek must fail
    // too.
    reader.readerOrigin = 9 * 512;
    ASSERT_TRUE(reader.seek(0));
    Bytes out(512);
    ASSERT_TRUE(reader.read(out.data(), 512));
    EXPECT_EQ(out, test::sectorPattern(9));
    EXPECT_FALSE(reader.seek(8192 - 9 * 512));
    EXPECT_FALSE(reader.seek(UINT64_MAX));
}

TEST_F(ReadingModel, DetectsEachContainerByItsContents) {
    struct Case {
        const char* name;
        Bytes bytes;
        ImageKind kind;
    };
    // Every case is written with the same ".bin" suffix, so only the contents decide the kind. A
    // 3-byte file holds no header at all and counts as flat.
    const Case cases[] = {
        {"vdi", test::buildVdi(4096, {true}).file, ImageKind::Vdi},
        {"vhd dynamic", test::buildDynamicVhd(4096, {true}).file, ImageKind::Vhd},
        {"vhd fixed", test::buildFixedVhd(4096).file, ImageKind::Vhd},
        {"vmdk", test::buildSparseVmdk({8, 4, {2}, {}}).file, ImageKind::Vmdk},
        {"flat", Bytes(2048, 0x11), ImageKind::Flat},
        {"tiny", Bytes(3, 0), ImageKind::Flat},
    };
    for (const auto& c : cases) {
        test::TempFile file(c.bytes, ".bin");
        auto kind = detectImageKind(file.path());
        ASSERT_TRUE(kind.ok()) << c.name;
        EXPECT_EQ(kind.value(), c.kind) << c.name;
    }
}

TEST_F(ReadingModel, FlatImagesAreTheirOwnDisk) {
    // 1636 bytes make 3 whole sectors plus 100 bytes. totalSectors counts the whole ones only, yet
    // readAt at 1536 still returns the trailing 100 bytes.
    Bytes bytes(3 * 512 + 100);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 3);
    test::TempFile file(bytes, ".raw");
    FileReadSeekFlat reader;
    ASSERT_TRUE(reader.open(file.path()));
    EXPECT_EQ(reader.totalSectors(), 3u);
    Bytes out(100);
    ASSERT_TRUE(reader.readAt(3 * 512, out));
    EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin() + 3 * 512));
}

TEST_F(ReadingModel, HolesInTheContainerFileAreZerosAndNoStoredPiece) {
    // A flat image with holes punched by the file system: data, a 1 MiB hole, data, and a
    // hole up to the end, as qemu-img leaves the zeros of the blocks it stores.
    const size_t mib = 1 << 20;
    Bytes bytes(4 * mib, 0);
    for (size_t i = 0; i < mib; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    for (size_t i = 2 * mib; i < 2 * mib + 4096; ++i) bytes[i] = 0xAB;
    // Only the first MiB is written here. The pwrite at 2 MiB and the ftruncate to 4 MiB leave the
    // gaps unwritten, which file systems with sparse files keep as holes.
    test::TempFile file(Bytes(bytes.begin(), bytes.begin() + mib), ".raw");
    {
        const int fd = ::open(file.path().c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes.data() + 2 * mib, 4096, static_cast<off_t>(2 * mib)), 4096);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
        ::close(fd);
    }
    // Where the file system keeps no holes, the zeros are read and still zeros.
    const int probe = ::open(file.path().c_str(), O_RDONLY);
    // SEEK_HOLE gives the file's end when it has no hole, so a smaller offset shows that holes
    // exist.
    const bool holes = ::lseek(probe, 0, SEEK_HOLE) < static_cast<off_t>(bytes.size());
    ::close(probe);
    FileReadSeekFlat reader;
    ASSERT_TRUE(reader.open(file.path()));
    Bytes out(bytes.size(), 0xCC);
    std::vector<std::pair<size_t, size_t>> pieces;
    std::vector<uint64_t> offsets;
    // pieces gives each stored run's place and length within the read, and offsets gives where
    // each lies in the file. For a flat image the two coincide, and the file system may store more
    // than the 4096 bytes written at 2 MiB.
    ASSERT_TRUE(reader.readDiskAt(0, out, &pieces, &offsets));
    EXPECT_EQ(out, bytes);
    if (holes) {
        ASSERT_EQ(pieces.size(), 2u);
        EXPECT_EQ(pieces[0], (std::pair<size_t, size_t>{0, mib}));
        EXPECT_EQ(pieces[1].first, 2 * mib);
        EXPECT_GE(pieces[1].second, 4096u);
        EXPECT_EQ(offsets, (std::vector<uint64_t>{0, 2 * mib}));
    }
    // Past the file's end the read fails as before, with the bytes inside kept.
    ASSERT_EQ(::truncate(file.path().c_str(), static_cast<off_t>(3 * mib)), 0);
    Bytes cut(bytes.size(), 0xCC);
    EXPECT_FALSE(reader.readDiskAt(0, cut, &pieces, &offsets));
    EXPECT_TRUE(std::equal(cut.begin(), cut.begin() + 3 * mib, bytes.begin()));
}

TEST_F(ReadingModel, KernelSourcesLieInOneStoredRunOfTheFileAndNeverPastItsEnd) {
    auto image = test::buildVdi(4096, {true, false, true, true});
    test::TempFile file(image.file, ".vdi");
    FileReadSeekVdi reader;
    ASSERT_TRUE(reader.open(file.path()));
    // Bytes 100 to 3100 lie wholly inside stored block 0.
    auto source = reader.kernelSourceAt(100, 3000);
    ASSERT_TRUE(source.has_value());
    EXPECT_TRUE(std::equal(source->bytes().begin(), source->bytes().end(),
                           image.disk.begin() + 100));
    struct Case {
        const char* name;
        uint64_t position, length;
    };
    // In order: block 1 is unstored, 4000 + 200 crosses into it, blocks 2 and 3 are separate runs,
    // 16384 is the end of the 4-block disk, and a zero length asks for nothing.
    const Case refused[] = {
        {"unstored block", 4096, 10},
        {"stored then unstored", 4000, 200},
        {"two stored blocks (each a run of its own)", 8192, 8192},
        {"past the disk", 16384, 1},
        {"nothing", 0, 0},
    };
    for (const Case& c : refused) EXPECT_FALSE(reader.kernelSourceAt(c.position, c.length)) << c.name;
    MemorySectorSource memory(Bytes(4096, 1));
    EXPECT_FALSE(memory.kernelSourceAt(0, 512));

    // The image cut short after it was mapped: its lost part is refused, never touched.
    source.reset();
    // The image file loses its last 12288 bytes, and block 3, at disk position 12288, must then be
    // refused by both calls.
    ASSERT_EQ(::truncate(file.path().c_str(), static_cast<off_t>(image.file.size() - 3 * 4096)), 0);
    EXPECT_FALSE(reader.kernelSourceAt(3 * 4096, 4096));
    Bytes out(4096);
    EXPECT_FALSE(reader.readAt(3 * 4096, out));
}

TEST_F(ReadingModel, TwoThreadsReadTheSameReaderAtOnce) {
    auto image = test::buildVdi(4096, {true, false, true, true, true, false, true, true});
    test::TempFile file(image.file, ".vdi");
    FileReadSeekVdi reader;
    ASSERT_TRUE(reader.open(file.path()));
    auto work = [&](uint64_t offset, bool* ok) {
        Bytes out(1536);
        *ok = true;
        for (int round = 0; round < 200; ++round) {
            // The disk is 32768 bytes, so positions wrap modulo 31232 and each 1536-byte read
            // fits. For the second thread at round 30: 777 + 30720 = 31497, which wraps to 265.
            uint64_t start = (offset + round * 1024) % (image.disk.size() - out.size());
            *ok = *ok && reader.readAt(start, out) &&
                  std::equal(out.begin(), out.end(), image.disk.begin() + start);
        }
    };
    bool first = false, second = false;
    std::thread a(work, 0, &first), b(work, 777, &second);
    a.join();
    b.join();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
}

}  // namespace
}  // namespace prendle

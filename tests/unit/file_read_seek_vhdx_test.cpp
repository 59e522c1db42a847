/*
 * Checks that the VHDX reader opens unpacked fixture images, reads a disk with a pending log the
 * same as a clean one, and names a missing parent. It also checks that damaged copies are refused
 * with a clear message. A damage case reads the image's head with readHead, patches it through a
 * DamageCase lambda and writes it back in place with writeHead. It then expects open to fail with
 * the case's fragment in lastError and nothing mapped. metadataItem finds fields by scanning for
 * the metadata table, so the patches need no fixed offsets inside it.
 */
#include "disk/file_read_seek_vhdx.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "common/byte_reader.h"
#include "disk/byte_source.h"
#include "disk/session.h"
#include "support/image_builder.h"

namespace prendle {
namespace {

using test::Bytes;

// An empty path is recorded as a non-fatal failure naming the fixture and still returned, so the
// caller's open fails rather than the test stopping here.
std::string unpackFixture(const test::TempFolder& folder, const std::string& name) {
    std::string path = test::unpackContainerFixture(folder, name);
    EXPECT_FALSE(path.empty()) << name;
    return path;
}

// The headers, region tables, metadata and BAT qemu-img writes lie in the first 4 MiB: a
// damage case reads and rewrites only those, not the whole 24 MiB image.
constexpr size_t kHeadBytes = 4 << 20;

Bytes readHead(const std::string& path) {
    Bytes head(kHeadBytes);
    std::FILE* file = std::fopen(path.c_str(), "rb");
    EXPECT_NE(file, nullptr) << path;
    if (file == nullptr) return {};
    // Shrinks the buffer to what fread delivered, so a file shorter than 4 MiB gives a shorter
    // head, and writeHead writes back only that many bytes.
    head.resize(std::fread(head.data(), 1, head.size(), file));
    std::fclose(file);
    return head;
}

void writeHead(const std::string& path, const Bytes& head) {
    // r+b updates without truncating, so only the first head.size() bytes change and the rest of
    // the image stays.
    std::FILE* file = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(file, nullptr) << path;
    EXPECT_EQ(std::fwrite(head.data(), 1, head.size(), file), head.size());
    std::fclose(file);
}

// Where a metadata item of the given GUID (in file byte order) starts in the file.
size_t metadataItem(const Bytes& file, const VhdxGuid& guid) {
    // Tables are looked for only at 64 KiB boundaries, and one counts when its first 8 bytes spell
    // metadata. Entries are 32 bytes from 32 bytes in, and a matching GUID's entry holds, at
    // offset 16, the item's offset from the table start. For example, a table at 3 MiB whose entry
    // holds 65536 gives 3 MiB + 64 KiB.
    for (size_t region = 0; region + 32 <= file.size(); region += 64 * 1024) {
        if (std::memcmp(file.data() + region, "metadata", 8) != 0) continue;
        for (size_t entry = region + 32; entry + 32 <= region + 64 * 1024; entry += 32)
            if (std::equal(guid.begin(), guid.end(), file.begin() + entry))
                return region + le32At(file, entry + 16);
    }
    // The 0 returned is still used by the caller as an offset, so this recorded failure is what
    // names the cause.
    ADD_FAILURE() << "no metadata item";
    return 0;
}

constexpr VhdxGuid kFileParameters = {0x37, 0x67, 0xA1, 0xCA, 0x36, 0xFA, 0x43, 0x4D,
                                      0xB3, 0xB6, 0x33, 0xF0, 0xAA, 0x44, 0xE7, 0x6B};
constexpr VhdxGuid kVirtualSize = {0x24, 0x42, 0xA5, 0x2F, 0x1B, 0xCD, 0x76, 0x48,
                                   0xB2, 0x11, 0x5D, 0xBE, 0xD8, 0x3B, 0xF4, 0xB8};
constexpr VhdxGuid kLogicalSector = {0x1D, 0xBF, 0x41, 0x81, 0x6F, 0xA9, 0x09, 0x47,
                                     0xBA, 0x47, 0xF2, 0x33, 0xA8, 0xFA, 0xAB, 0x5F};

class VhdxReader : public testing::Test {
protected:
};

// 0xE3069283 is the standard CRC-32C check value for the nine ASCII digits.
TEST(VhdxChecksum, IsCrc32c) {
    const char* text = "123456789";
    EXPECT_EQ(crc32c(std::span(reinterpret_cast<const uint8_t*>(text), 9)), 0xE3069283u);
}

TEST_F(VhdxReader, ALogThatIsNotEmptyIsReportedAndNotReplayed) {
    test::TempFolder folder;
    FileReadSeekVhdx plain, pending;
    ASSERT_TRUE(plain.open(unpackFixture(folder, "vhdx-dynamic.vhdx"))) << plain.lastError();
    ASSERT_TRUE(pending.open(unpackFixture(folder, "vhdx-logpending.vhdx"))) << pending.lastError();
    EXPECT_FALSE(plain.logPending());
    EXPECT_TRUE(pending.logPending());
    bool reported = false;
    for (const auto& [key, value] : pending.info().details)
        reported = reported || (key == "log" && value.find("not replayed") != std::string::npos);
    EXPECT_TRUE(reported);
    Bytes a(4 << 20), b(4 << 20);
    ASSERT_TRUE(plain.readAt(0, a));
    ASSERT_TRUE(pending.readAt(0, b));
    EXPECT_EQ(a, b);
}

TEST_F(VhdxReader, ADifferencingImageWithoutItsParentNamesIt) {
    test::TempFolder folder;
    FileReadSeekVhdx reader;
    // Only the child is unpacked, so open fails and the user message must name the parent's file.
    // Once the parent is unpacked beside it, the same reader opens the child.
    EXPECT_FALSE(reader.open(unpackFixture(folder, "vhdx-differencing.vhdx")));
    EXPECT_NE(reader.userMessage().find("vhdx-dynamic.vhdx"), std::string::npos)
        << reader.userMessage();
    unpackFixture(folder, "vhdx-dynamic.vhdx");
    ASSERT_TRUE(reader.open(folder.path() + "/vhdx-differencing.vhdx")) << reader.lastError();
    EXPECT_EQ(reader.info().kind, "VHDX (differencing)");
}

struct DamageCase {
    const char* name;
    std::function<void(Bytes&)> change;
    const char* errorFragment;
};

class VhdxDamagedImage : public VhdxReader, public testing::WithParamInterface<DamageCase> {};

TEST_P(VhdxDamagedImage, IsRejectedWithAClearMessage) {
    test::TempFolder folder;
    const std::string path = unpackFixture(folder, "vhdx-dynamic.vhdx");
    Bytes file = readHead(path);
    GetParam().change(file);
    writeHead(path, file);
    FileReadSeekVhdx reader;
    EXPECT_FALSE(reader.open(path));
    EXPECT_NE(reader.lastError().find(GetParam().errorFragment), std::string::npos)
        << reader.lastError();
    EXPECT_EQ(reader.mappedBytes(), 0u);
}

// 3 << 20 is 3145728, a block size that is no power of two. 1 << 50 bytes is 1 PiB, above the 64
// TiB limit. The last lambda makes each case's name the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, VhdxDamagedImage,
    testing::Values(
        DamageCase{"BothHeadersBroken",
                   [](Bytes& f) {
                       // Flips one bit in each of the two header copies, at 64 KiB and 128 KiB, so
                       // neither is left to choose.
                       f[64 * 1024 + 20] ^= 1;
                       f[128 * 1024 + 20] ^= 1;
                   },
                   "neither header"},
        DamageCase{"BothRegionTablesBroken",
                   [](Bytes& f) {
                       f[192 * 1024 + 40] ^= 1;
                       f[256 * 1024 + 40] ^= 1;
                   },
                   "region table"},
        DamageCase{"BlockSizeNotAPowerOfTwo",
                   [](Bytes& f) { test::putLe32(f, metadataItem(f, kFileParameters), 3 << 20); },
                   "block size 3145728"},
        DamageCase{"DiskLargerThanTheFormatAllows",
                   [](Bytes& f) { test::putLe64(f, metadataItem(f, kVirtualSize), 1ull << 50); },
                   "64 TiB"},
        DamageCase{"OddLogicalSectorSize",
                   [](Bytes& f) { test::putLe32(f, metadataItem(f, kLogicalSector), 1000); },
                   "logical sector size 1000"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(VhdxReader, ABlockOffsetPastTheEndOfTheFileFailsTheRead) {
    test::TempFolder folder;
    const std::string path = unpackFixture(folder, "vhdx-dynamic.vhdx");
    Bytes file = readHead(path);
    // qemu-img puts the BAT at 2 MiB; the first entry moves its block to 2^40 MiB.
    test::putLe64(file, 2 << 20, (uint64_t{1} << 40) << 20 | 6);
    writeHead(path, file);
    FileReadSeekVhdx reader;
    ASSERT_TRUE(reader.open(path)) << reader.lastError();
    Bytes out(4096, 0xCC);
    // Open still succeeds, since the bad BAT entry only matters on read. The read must fail and
    // leave the buffer zeroed, not holding its 0xCC fill.
    EXPECT_FALSE(reader.readAt(0, out));
    EXPECT_NE(reader.lastError().find("past the end"), std::string::npos) << reader.lastError();
    EXPECT_EQ(out, Bytes(4096, 0));
}

TEST_F(VhdxReader, ItsLogicalSectorSizeTravelsWithTheDisk) {
    // Hyper-V makes 4K-native disks with a logical sector of 4096 bytes; the partition
    // tables then count LBAs of that size. The bytes themselves read the same.
    test::TempFolder folder;
    const std::string path = unpackFixture(folder, "vhdx-dynamic.vhdx");
    FileReadSeekVhdx plain;
    ASSERT_TRUE(plain.open(path)) << plain.lastError();
    // Patching only the logical sector item to 4096 must change what the reader and a
    // ContainerSource over it report, and nothing of the bytes read from the disk.
    EXPECT_EQ(plain.logicalSectorBytes(), 512u);
    Bytes file = readHead(path);
    test::putLe32(file, metadataItem(file, kLogicalSector), 4096);
    writeHead(path, file);
    FileReadSeekVhdx fourK;
    ASSERT_TRUE(fourK.open(path)) << fourK.lastError();
    EXPECT_EQ(fourK.logicalSectorBytes(), 4096u);
    EXPECT_EQ(ContainerSource(borrowReader(fourK)).sectorBytes(), 4096u);
    Bytes before(65536), after(65536);
    ASSERT_TRUE(plain.readDiskAt(0, before));
    ASSERT_TRUE(fourK.readDiskAt(0, after));
    EXPECT_EQ(before, after);
}

}  // namespace
}  // namespace prendle

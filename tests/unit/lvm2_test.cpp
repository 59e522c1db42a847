// LVM2 volume groups on disks made by sgdisk, pvcreate, vgcreate, lvcreate and lvextend
// (tests/fixtures/make_lvm.sh), damaged copies of them, and PVs built here around metadata
// text for the kinds lvm2 will not create without device-mapper.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "common/byte_reader.h"
#include "disk/memory_sector_source.h"
#include "fs/common/tree_walk.h"
#include "fs/file_systems.h"
#include "volumes/lvm2/lvm2.h"
#include "volumes/lvm2/pv_label.h"
#include "volumes/lvm2/thin_pool.h"
#include "volumes/search/sector_search.h"
#include "volumes/volume_systems.h"

namespace prendle {
namespace {

// PRENDLE_SOURCE_DIR comes from the build. Each fixture here is an xz-compressed raw disk image
// that unpack() decompresses.
const std::string kFixtures = std::string(PRENDLE_SOURCE_DIR) + "/tests/fixtures/lvm/";
constexpr uint64_t kMiB = 1048576;
// lvm-gpt: the PVs are GPT partitions 1 and 2, of 18 MiB from 1 MiB; 1 MiB extents from
// 1 MiB into each PV.
constexpr uint64_t kPvOne = 1 * kMiB;
// Partition 2 starts where partition 1 ends: 1 MiB plus 18 MiB gives 19 MiB.
constexpr uint64_t kPvTwo = 19 * kMiB;

// Each fixture is unpacked once; callers get their own copy to damage.
std::vector<uint8_t> unpack(const std::string& name) {
    // A cache keyed by file name that lasts for the whole test program. The test cases damage
    // their own copies, so each image is decompressed at most once.
    static std::map<std::string, std::vector<uint8_t>> unpacked;
    // The return type is a value, so the cached bytes are copied out and callers can change them
    // without touching the cache.
    if (auto at = unpacked.find(name); at != unpacked.end()) return at->second;
    // The entry is made before reading. If xz cannot be started, it stays empty and later calls
    // for that name return the empty vector without trying again.
    std::vector<uint8_t>& out = unpacked[name];
    // The path is single-quoted for the shell, and `xz -dc` writes the decompressed image to the
    // pipe.
    FILE* pipe = popen(("xz -dc '" + kFixtures + name + "'").c_str(), "r");
    if (pipe != nullptr) {
        // The image is read in 64 KiB chunks and appended to the cached vector until fread returns
        // 0, at end of stream or on error.
        uint8_t buffer[65536];
        size_t got = 0;
        while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.insert(out.end(), buffer, buffer + got);
        pclose(pipe);
    }
    return out;
}

// Takes the bytes by value so callers can pass a damaged copy. The memory source is then wrapped
// in a ContainerSource, the form the volume search takes.
SourcePtr diskOf(std::vector<uint8_t> bytes) {
    return std::make_shared<const ContainerSource>(
        std::make_shared<MemorySectorSource>(std::move(bytes)));
}

// The GPT flag defaults on for the fixture images. The built PVs further down pass false because
// their disks have no partition table.
VolumeSystemResult search(const SourcePtr& disk, bool gpt = true) {
    VolumeSystemOptions options;
    options.gptEnabled = gpt;
    Progress quiet;
    auto found = findVolumes(disk, options, quiet);
    // A failed search is a nonfatal failure here. The empty result that follows lets the calling
    // test go on to fail its own row checks rather than stop.
    EXPECT_TRUE(found.ok()) << found.error().message;
    return found.ok() ? std::move(found.value()) : VolumeSystemResult{};
}

// Returns the first row with exactly this name, or nullptr. The pointer points into result.rows,
// so it is valid only while that result lives.
const VolumeInfo* rowNamed(const VolumeSystemResult& result, const std::string& name) {
    for (const VolumeInfo& row : result.rows)
        if (row.name == name) return &row;
    return nullptr;
}

// Substring match, so callers can check a warning by a fragment of its text without fixing the
// whole message.
bool anyWarning(const VolumeSystemResult& result, const std::string& fragment) {
    return std::any_of(result.warnings.begin(), result.warnings.end(),
                       [&](const std::string& w) { return w.find(fragment) != std::string::npos; });
}

// The vector keeps its requested length whether or not readAt succeeds. A failed read therefore
// shows up as an expectation failure and a mismatched comparison, not an out-of-range access.
std::vector<uint8_t> readAll(const ByteSource& source, uint64_t offset, uint64_t length) {
    std::vector<uint8_t> out(length);
    EXPECT_TRUE(source.readAt(offset, out).ok());
    return out;
}

// The names of every entry the row's file system lists.
std::set<std::string> namesIn(const VolumeInfo& row) {
    std::set<std::string> names;
    const fs::FileSystemType* type = fs::findFileSystem(row.kind);
    // Rows with no known file system, no open function or no byte source give an empty set.
    // Callers then see a missing name rather than a crash.
    if (type == nullptr || type->open == nullptr || !row.source) return names;
    auto fileSystem = type->open(VolumeView(row.source), row, fs::OpenOptions{});
    Progress quiet;
    // If parsing fails, the result is an empty set as well.
    if (!fileSystem->parse(fs::ParseMode::Standard, quiet)) return names;
    // The walk starts above the root (kNoEntry) with an empty path, and the callback returns true
    // to keep walking. Only bare names are kept, so equal names in different directories count
    // once.
    fs::walkTree(*fileSystem, fs::kNoEntry, "",
                 [&](fs::EntryId id, const std::string&, fs::EntryId) {
                     names.insert(std::string(fileSystem->name(id)));
                     return true;
                 });
    return names;
}

// Where the newest metadata copy of the PV at pvStart lies on the disk (its first area).
std::pair<uint64_t, uint64_t> newestCopy(const std::vector<uint8_t>& disk, uint64_t pvStart) {
    // The metadata area header lies 4096 bytes into the PV; 512 bytes of it are read.
    ByteReader reader(std::span<const uint8_t>(disk).subspan(pvStart + 4096, 512));
    // Bytes 40 and 48 of the area header hold the first raw location's offset and size, the same
    // fields PvBuilder writes further down.
    reader.seek(40);
    const uint64_t offset = reader.le64();
    const uint64_t size = reader.le64();
    // The offset counts from the start of the metadata area. With PvBuilder's defaults the copy
    // would lie at pvStart + 4096 + 512.
    return {pvStart + 4096 + offset, size};
}

TEST(Lvm2Fixture, EachLogicalVolumeIsARowUnderThePvOfItsFirstExtent) {
    const auto result = search(diskOf(unpack("lvm-gpt.raw.xz")));
    // The two PV partitions plus the three logical volumes. The parent values 0 and 1 below are
    // indexes of the partition rows.
    ASSERT_EQ(result.rows.size(), 5u);
    // gtest streams the message only when the check fails, so warnings[0] is read only when there
    // is a warning to read.
    EXPECT_TRUE(result.warnings.empty()) << result.warnings[0];
    struct Expected {
        const char* name;
        int parent;
        uint64_t bytes;
    };
    for (const Expected& want : {Expected{"testvg/split", 0, 9 * kMiB},
                                 Expected{"testvg/stripes", 0, 6 * kMiB},
                                 Expected{"testvg/single", 1, 2 * kMiB}}) {
        const VolumeInfo* row = rowNamed(result, want.name);
        ASSERT_NE(row, nullptr) << want.name;
        EXPECT_EQ(row->system, "lvm2");
        EXPECT_EQ(row->parent, want.parent) << want.name;
        // Logical volume rows are read through their own source from byte 0, not as a sector range
        // of the disk.
        EXPECT_EQ(row->startSector, 0u);
        EXPECT_EQ(row->fsName, "extX");
        EXPECT_EQ(row->kind, FileSystemKind::Ext);
        ASSERT_TRUE(row->source);
        // Sizes are extent counts times the 1 MiB extent: split has 4+3+2 = 9 extents and stripes
        // has 6.
        EXPECT_EQ(row->source->size(), want.bytes);
        EXPECT_TRUE(row->note.empty()) << row->note;
        const auto names = namesIn(*row);
        for (const char* file : {"readme.txt", "notes.txt", "blob.bin"})
            EXPECT_TRUE(names.count(file)) << want.name << " lacks " << file;
    }
}

TEST(Lvm2Fixture, ASplitLinearVolumeReadsItsSegmentsInTheOrderLvsGives) {
    const std::vector<uint8_t> bytes = unpack("lvm-gpt.raw.xz");
    const auto result = search(diskOf(bytes));
    const VolumeInfo* split = rowNamed(result, "testvg/split");
    ASSERT_TRUE(split && split->source);
    // lvs: /dev/loop0:8-11, /dev/loop0:1-3, /dev/loop1:12-13, with 1 MiB extents.
    const std::pair<uint64_t, uint64_t> ranges[] = {
        {kPvOne + kMiB + 8 * kMiB, 4 * kMiB},
        {kPvOne + kMiB + 1 * kMiB, 3 * kMiB},
        {kPvTwo + kMiB + 12 * kMiB, 2 * kMiB}};
    // The position in the LV moves through 0, 4 MiB and 7 MiB as each segment is compared with its
    // disk range.
    uint64_t at = 0;
    // For example, pv0 extent 8 lies at 1 MiB (partition start) + 1 MiB (first extent) + 8 MiB =
    // 10 MiB on the disk.
    for (const auto& [diskByte, length] : ranges) {
        const auto lv = readAll(*split->source, at, length);
        EXPECT_TRUE(std::equal(lv.begin(), lv.end(), bytes.begin() + diskByte)) << at;
        at += length;
    }
    // A read across the segments' seam, and one past the LV's end.
    EXPECT_EQ(readAll(*split->source, 4 * kMiB - 100, 200).size(), 200u);
    std::vector<uint8_t> past(512);
    // 512 bytes from 9 MiB - 256 runs 256 bytes past the 9 MiB end. The whole read is expected to
    // fail, not to return a short read.
    const Status read = split->source->readAt(9 * kMiB - 256, past);
    EXPECT_FALSE(read.ok());
}

TEST(Lvm2Fixture, InstallerLayoutsListTheirVolumesBesideTheLogicalOnes) {
    const auto ubuntu = search(diskOf(unpack("lvm-ubuntu.raw.xz")));
    const VolumeInfo* root = rowNamed(ubuntu, "ubuntu-vg/ubuntu-lv");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->fsName, "extX");
    EXPECT_EQ(root->sizeBytes, 20 * kMiB);
    ASSERT_GE(root->parent, 0);
    // The root LV's parent row must begin at the same sector as the third row of the result.
    EXPECT_EQ(ubuntu.rows[static_cast<size_t>(root->parent)].startSector,
              ubuntu.rows[2].startSector);
    EXPECT_TRUE(namesIn(*root).count("blob.bin"));

    const auto rhel = search(diskOf(unpack("lvm-rhel.raw.xz")));
    // Five rows: the three partitions (row 1 being /boot) and the two logical volumes.
    ASSERT_EQ(rhel.rows.size(), 5u);
    EXPECT_EQ(rhel.rows[1].fsName, "XFS");  // /boot
    const VolumeInfo* swap = rowNamed(rhel, "rhel/swap");
    ASSERT_TRUE(swap && swap->source);
    // Swap is not a file system the search knows, but the row still has a byte source.
    EXPECT_EQ(swap->kind, FileSystemKind::Unknown);
    EXPECT_EQ(swap->sizeBytes, 8 * kMiB);
    const VolumeInfo* rhelRoot = rowNamed(rhel, "rhel/root");
    ASSERT_TRUE(rhelRoot);
    EXPECT_EQ(rhelRoot->fsName, "XFS");
    EXPECT_EQ(rhelRoot->kind, FileSystemKind::Xfs);
    EXPECT_TRUE(namesIn(*rhelRoot).count("blob.bin"));
}

TEST(Lvm2Fixture, AMissingPvIsNamedAndVolumesWhollyOnThePresentOneRead) {
    std::vector<uint8_t> bytes = unpack("lvm-gpt.raw.xz");
    // Zeroing PV one's second sector removes its label, so the group is assembled from PV two
    // alone.
    std::fill_n(bytes.begin() + kPvOne + 512, 512, 0);  // PV one's label
    const auto result = search(diskOf(bytes));
    EXPECT_TRUE(anyWarning(result, "PV pv0 (")) << testing::PrintToString(result.warnings);
    EXPECT_TRUE(anyWarning(result, "is not in the image"));
    for (const char* name : {"testvg/split", "testvg/stripes"}) {
        const VolumeInfo* row = rowNamed(result, name);
        ASSERT_NE(row, nullptr) << name;
        EXPECT_FALSE(row->source) << name;
        EXPECT_NE(row->note.find("not readable: PV pv0 ("), std::string::npos) << row->note;
        // With pv0 gone, the only PV row left is index 1, and both LVs that touch pv0 still hang
        // from it.
        EXPECT_EQ(row->parent, 1) << name;  // the PV that is there
    }
    const VolumeInfo* single = rowNamed(result, "testvg/single");
    ASSERT_TRUE(single && single->source);
    EXPECT_TRUE(namesIn(*single).count("readme.txt"));
}

TEST(Lvm2Fixture, ADamagedNewestCopyOnOnePvIsToldAndTheOtherPvsCopyRead) {
    std::vector<uint8_t> bytes = unpack("lvm-gpt.raw.xz");
    // Only PV one's newest copy is damaged. PV two still holds an intact copy of the same seqno,
    // so no older copy is needed.
    const auto [at, size] = newestCopy(bytes, kPvOne);
    // A single bit flipped in the middle of the metadata text is enough to make its checksum fail.
    bytes[at + size / 2] ^= 0x01;
    const auto result = search(diskOf(bytes));
    EXPECT_TRUE(anyWarning(result, "the newest copy is damaged: checksum"));
    EXPECT_FALSE(anyWarning(result, "older copy"));
    EXPECT_TRUE(rowNamed(result, "testvg/single"));
}

TEST(Lvm2Fixture, DamagedNewestCopiesOnEveryPvFallBackToAnOlderCopyWithAWarning) {
    std::vector<uint8_t> bytes = unpack("lvm-gpt.raw.xz");
    // Both PVs' newest copies are damaged, so the search must go back to a copy with a lower
    // seqno.
    for (uint64_t pv : {kPvOne, kPvTwo}) {
        const auto [at, size] = newestCopy(bytes, pv);
        bytes[at + size / 2] ^= 0x01;
    }
    const auto result = search(diskOf(bytes));
    EXPECT_TRUE(anyWarning(result, "an older copy (seqno 5"))
        << testing::PrintToString(result.warnings);
    // The copy before "single" was created: the other two, as they were then.
    EXPECT_FALSE(rowNamed(result, "testvg/single"));
    const VolumeInfo* stripes = rowNamed(result, "testvg/stripes");
    ASSERT_TRUE(stripes && stripes->source);
    EXPECT_TRUE(namesIn(*stripes).count("blob.bin"));
}

TEST(Lvm2Fixture, MirrorsReadOneLegAndNameIt) {
    // The image is shared across both cases. The second case zeroes PV one's label in place, so
    // the cases must run in this order.
    std::vector<uint8_t> bytes = unpack("lvm-mirror.raw.xz");
    struct Case {
        bool firstPvGone;
        const char* raidLeg;
        const char* mirrorLeg;
    };
    for (const Case& c : {Case{false, "m_rimage_0", "old_mimage_0"},
                          Case{true, "m_rimage_1", "old_mimage_1"}}) {
        if (c.firstPvGone) std::fill_n(bytes.begin() + kPvOne + 512, 512, 0);
        const auto result = search(diskOf(bytes));
        for (const auto& [name, leg] : {std::pair{"mirrorvg/m", c.raidLeg},
                                        std::pair{"mirrorvg/old", c.mirrorLeg}}) {
            const VolumeInfo* row = rowNamed(result, name);
            ASSERT_TRUE(row && row->source) << name << (row ? " " + row->note : "");
            // Each mirror row carries exactly one warning, and the whole warning text is compared,
            // including the leg's name.
            ASSERT_EQ(row->warnings.size(), 1u) << name;
            EXPECT_EQ(row->warnings[0], std::string(name) + ": a mirror, read from leg " + leg);
            EXPECT_TRUE(namesIn(*row).count("blob.bin")) << name;
        }
    }
}

TEST(Lvm2Fixture, ASnapshotReadsAsItsOriginWasWhenTaken) {
    std::vector<uint8_t> bytes = unpack("lvm-snapshot.raw.xz");
    const auto result = search(diskOf(bytes));
    const VolumeInfo* data = rowNamed(result, "snapvg/data");
    const VolumeInfo* snap = rowNamed(result, "snapvg/snap");
    ASSERT_TRUE(data && data->source && snap && snap->source);
    EXPECT_EQ(snap->sizeBytes, 6 * kMiB);
    ASSERT_EQ(snap->warnings.size(), 1u);
    EXPECT_NE(snap->warnings[0].find("a snapshot of snapvg/data"), std::string::npos);
    const auto now = namesIn(*data);
    const auto then = namesIn(*snap);
    EXPECT_TRUE(now.count("later.txt"));  // notes.txt is there too, as a deleted entry
    EXPECT_TRUE(then.count("notes.txt") && !then.count("later.txt"));

    // The store: a header chunk, then the first area of (origin chunk, store chunk) pairs.
    // lvm-snapshot's PV starts at 1 MiB, its extents at 2 MiB; the store is extents 6-7.
    const size_t store = 2 * kMiB + 6 * kMiB;
    struct Damage {
        size_t at;
        uint8_t value;
        const char* note;
    };
    // Each case changes one byte of a fresh copy. The origin must stay readable while only the
    // snapshot loses its source and carries the matching note.
    for (const Damage& d : {Damage{store + 4, 0, "invalidated"},
                            Damage{store + 0, 'X', "no snapshot store header"},
                            Damage{store + 12, 3, "snapshot chunk of 3 sectors"},
                            Damage{store + 4096 + 15, 0x7F, "lies outside"},
                            Damage{store + 4096 + 7, 0x7F, "lies outside"}}) {
        std::vector<uint8_t> damaged = bytes;
        damaged[d.at] = d.value;
        const auto found = search(diskOf(damaged));
        const VolumeInfo* row = rowNamed(found, "snapvg/snap");
        ASSERT_NE(row, nullptr);
        EXPECT_FALSE(row->source) << d.note;
        EXPECT_NE(row->note.find(d.note), std::string::npos) << row->note;
        // Breaking the store never takes the origin's bytes away.
        ASSERT_TRUE(rowNamed(found, "snapvg/data") && rowNamed(found, "snapvg/data")->source);
    }
}

TEST(Lvm2Fixture, AGroupOverTwoDisksIsAssembledFromBoth) {
    const SourcePtr first = diskOf(unpack("lvm-two-a.raw.xz"));
    const SourcePtr second = diskOf(unpack("lvm-two-b.raw.xz"));
    Progress quiet;
    VolumeSystemOptions options;
    // The second disk is a PV as a whole, after the first or before it.
    for (bool reversed : {false, true}) {
        // The same two disks are tried in both orders, so assembly cannot depend on the order the
        // images are given.
        const std::vector<SourcePtr> disks =
            reversed ? std::vector<SourcePtr>{second, first} : std::vector<SourcePtr>{first, second};
        // The per-disk flag follows disk a: true in the first place when not reversed, true in the
        // second place when reversed.
        auto found = findVolumesOnDisks(disks, {!reversed, reversed}, options, quiet);
        ASSERT_TRUE(found.ok()) << found.error().message;
        const VolumeSystemResult& result = found.value();
        EXPECT_TRUE(result.warnings.empty()) << result.warnings[0];
        const VolumeInfo* span = rowNamed(result, "datavg/span");
        ASSERT_TRUE(span && span->source);
        EXPECT_EQ(span->sizeBytes, 9 * kMiB);
        // The LV's image index is disk a's position in the list, 0 or 1.
        EXPECT_EQ(span->image, reversed ? 1 : 0);
        ASSERT_GE(span->parent, 0);
        // The parent row is a GPT partition, the PV on disk a that holds the LV's first extent.
        EXPECT_EQ(result.rows[static_cast<size_t>(span->parent)].system, "gpt");
        EXPECT_TRUE(namesIn(*span).count("blob.bin"));
    }
    // One disk of the two: the group names the PV it lacks; the LV wholly on the first reads.
    const auto alone = search(first);
    const VolumeInfo* span = rowNamed(alone, "datavg/span");
    const VolumeInfo* local = rowNamed(alone, "datavg/local");
    ASSERT_TRUE(span && local && local->source);
    EXPECT_FALSE(span->source);
    // rfind from position 0 checks that the note starts with this text.
    EXPECT_EQ(span->note.rfind("not readable: PV pv1 (", 0), 0u) << span->note;
    EXPECT_TRUE(anyWarning(alone, "PV pv1 (")) << alone.warnings[0];
    EXPECT_TRUE(anyWarning(alone, ") is not in the image"));
    // The second disk beside a 1 MiB all-zero disk. When several images are searched, the missing
    // PV is reported as being in none of them.
    auto onlySecond = findVolumesOnDisks(std::vector<SourcePtr>{second, diskOf(std::vector<uint8_t>(kMiB))},
                                         {false, false}, options, quiet);
    ASSERT_TRUE(onlySecond.ok());
    EXPECT_TRUE(anyWarning(onlySecond.value(), "PV pv0 (")) ;
    EXPECT_TRUE(anyWarning(onlySecond.value(), ") is in none of the images"));
}

TEST(Lvm2Fixture, TheSectorSearchFindsPvLabelsAndListsTheirGroupsVolumes) {
    const SourcePtr disk = diskOf(unpack("lvm-gpt.raw.xz"));
    for (bool skip : {true, false}) {
        VolumeSystemOptions options;
        options.skipVolumeSize = skip;
        std::vector<std::string> met;
        // Only findings marked as listed are recorded, as "fsName@startSector".
        options.met = [&](const VolumeFinding& finding) {
            if (finding.listed) met.push_back(finding.volume.fsName + "@" +
                                              std::to_string(finding.volume.startSector));
        };
        Progress quiet;
        auto found = search::decode(disk, options, quiet);
        ASSERT_TRUE(found.ok());
        const VolumeSystemResult& result = found.value();
        // Both PVs, from their first sector (the label lies in their second), 18 MiB each;
        // the file systems inside them are found apart only when the search does not skip.
        std::vector<std::string> pvs, inside;
        // Entries starting with "LVM2 PV@" are the PV findings; everything else found is sorted
        // into the other list.
        for (const std::string& m : met)
            (m.rfind("LVM2 PV@", 0) == 0 ? pvs : inside).push_back(m);
        // 2048 and 38912 are the partitions' start sectors: 1 MiB / 512 = 2048 and 19 MiB / 512 =
        // 38912.
        EXPECT_EQ(pvs, (std::vector<std::string>{"LVM2 PV@2048", "LVM2 PV@38912"}));
        // When the search does not skip a found volume's size, it also finds the file systems
        // inside the PVs on its own, three more.
        EXPECT_EQ(inside.size(), skip ? 3u : 6u) << inside.size();
        EXPECT_EQ(result.rows[0].sizeBytes, 18 * kMiB);
        for (const char* name : {"testvg/split", "testvg/stripes", "testvg/single"}) {
            const VolumeInfo* row = rowNamed(result, name);
            ASSERT_TRUE(row && row->source) << name;
            EXPECT_EQ(row->fsName, "extX");
            EXPECT_EQ(row->startSector, 0u);
        }
        // The same bytes as the standard search's rows.
        const auto standard = search(disk);
        // The full 9 MiB from both searches must match byte for byte.
        EXPECT_EQ(readAll(*rowNamed(result, "testvg/split")->source, 0, 9 * kMiB),
                  readAll(*rowNamed(standard, "testvg/split")->source, 0, 9 * kMiB));
        // The detail text lists LV extent ranges in LV order, each with its PV extents, matching
        // the ranges the split test reads.
        EXPECT_EQ(rowNamed(result, "testvg/split")->detail,
                  "extents 0-3: linear on pv0 extents 8-11\n"
                  "extents 4-6: linear on pv0 extents 1-3\n"
                  "extents 7-8: linear on pv1 extents 12-13");
        EXPECT_EQ(rowNamed(result, "testvg/stripes")->detail,
                  "extents 0-5: striped over pv0 extents 12-14, pv1 extents 1-3, stripes of "
                  "64 KiB");
    }
}

// lvm-thin: the PV is GPT partition 1 from 1 MiB, extents from 2 MiB; pool_tmeta is extents
// 2-3, pool_tdata 4-31. thin_dump reads 259 mapped blocks for device 1 ("thin") and 256 for
// device 2 ("snap"), in blocks of 64 KiB.
constexpr uint64_t kThinMetadata = 4 * kMiB;
// The extents start at 2 MiB, so pool_tmeta (extents 2-3) starts at 4 MiB and pool_tdata (from
// extent 4) at 6 MiB.
constexpr uint64_t kThinData = 6 * kMiB;
constexpr uint64_t kThinBlock = 65536;

// CRC-32C of a metadata block past its checksum, as the kernel seeds it per block kind.
void resealThinBlock(std::vector<uint8_t>& disk, uint64_t block, uint32_t kindXor) {
    const uint64_t at = kThinMetadata + block * lvm2::kThinBlockBytes;
    // A reflected CRC-32C: the register starts at all ones, takes the bytes after the 4-byte
    // checksum field one bit at a time with polynomial 0x82F63B78, and ends with an XOR by the
    // kind's value alone.
    uint32_t crc = 0xFFFFFFFF;
    for (uint64_t i = at + 4; i < at + lvm2::kThinBlockBytes; ++i) {
        crc ^= disk[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0x82F63B78 : 0);
    }
    crc ^= kindXor;
    // The result is written little-endian into the block's first four bytes.
    for (int i = 0; i < 4; ++i) disk[at + i] = static_cast<uint8_t>(crc >> (8 * i));
}

lvm2::ThinNode thinNode(const std::vector<uint8_t>& disk, uint64_t block, uint32_t valueBytes) {
    // 8-byte values are what the mapping trees hold. A failed decode becomes a nonfatal failure
    // and an empty node, so callers can index nothing.
    auto node = lvm2::decodeThinNode(
        std::span<const uint8_t>(disk).subspan(kThinMetadata + block * lvm2::kThinBlockBytes,
                                               lvm2::kThinBlockBytes),
        block, valueBytes);
    EXPECT_TRUE(node.ok()) << node.error().message;
    return node.ok() ? node.value() : lvm2::ThinNode{};
}

// Where device 1's mapping tree lies: its root (internal, two leaves below) and first leaf.
struct ThinLayout {
    // root is device 1's mapping tree root, and firstLeaf is the first of its two leaves.
    uint64_t root = 0;
    uint64_t firstLeaf = 0;
    // The root of the device details tree, taken from the superblock.
    uint64_t detailsRoot = 0;
};

ThinLayout thinLayout(const std::vector<uint8_t>& disk) {
    auto sb = lvm2::decodeThinSuperblock(
        std::span<const uint8_t>(disk).subspan(kThinMetadata, lvm2::kThinBlockBytes));
    EXPECT_TRUE(sb.ok());
    if (!sb.ok()) return {};
    // The top tree is keyed by device id: 1 is "thin" and 2 is "snap". Its first value is device
    // 1's own tree.
    const lvm2::ThinNode top = thinNode(disk, sb.value().mappingRoot, 8);
    EXPECT_EQ(top.keys, (std::vector<uint64_t>{1, 2}));
    ThinLayout layout;
    layout.root = top.values.empty() ? 0 : top.values[0];
    const lvm2::ThinNode root = thinNode(disk, layout.root, 8);
    // 259 mappings do not fit one leaf in this fixture, so device 1's root is internal with two
    // children.
    EXPECT_TRUE(root.internal);
    EXPECT_EQ(root.keys.size(), 2u);
    layout.firstLeaf = root.values.empty() ? 0 : root.values[0];
    layout.detailsRoot = sb.value().detailsRoot;
    return layout;
}

TEST(Lvm2Fixture, ThinVolumesReadTheirMappedBlocksFromThePoolAndZerosElsewhere) {
    const std::vector<uint8_t> bytes = unpack("lvm-thin.raw.xz");
    const auto result = search(diskOf(bytes));
    const VolumeInfo* pool = rowNamed(result, "thinvg/pool");
    const VolumeInfo* thin = rowNamed(result, "thinvg/thin");
    const VolumeInfo* snap = rowNamed(result, "thinvg/snap");
    ASSERT_TRUE(pool && thin && thin->source && snap && snap->source);
    EXPECT_FALSE(pool->source);
    // The pool itself has no bytes of its own to read, only a note.
    EXPECT_EQ(pool->note, "not readable: thin-pool");
    EXPECT_EQ(thin->sizeBytes, 24 * kMiB);
    EXPECT_TRUE(thin->warnings.empty()) << thin->warnings[0];
    EXPECT_TRUE(namesIn(*thin).count("later.txt"));
    EXPECT_FALSE(namesIn(*snap).count("later.txt"));

    // Block by block against the first leaf of device 1's mappings: mapped blocks are the
    // pool's, and the first unmapped one reads as zeros.
    const ThinLayout layout = thinLayout(bytes);
    const lvm2::ThinNode leaf = thinNode(bytes, layout.firstLeaf, 8);
    // More than 100 keys in the first leaf leaves room for the eight blocks compared below.
    ASSERT_GT(leaf.keys.size(), 100u);
    uint64_t unmapped = 0;
    while (unmapped < leaf.keys.size() && leaf.keys[unmapped] == unmapped) ++unmapped;
    ASSERT_LT(unmapped, leaf.keys.size());
    for (size_t i = 0; i < 8; ++i) {
        // The test takes the pool data block from the value's bits above 24; the low 24 bits are
        // not used here.
        const uint64_t data = leaf.values[i] >> 24;
        EXPECT_EQ(readAll(*thin->source, leaf.keys[i] * kThinBlock, kThinBlock),
                  std::vector<uint8_t>(bytes.begin() + static_cast<long>(kThinData + data * kThinBlock),
                                       bytes.begin() + static_cast<long>(kThinData + (data + 1) * kThinBlock)))
            << "block " << leaf.keys[i];
    }
    EXPECT_EQ(readAll(*thin->source, unmapped * kThinBlock, kThinBlock),
              std::vector<uint8_t>(kThinBlock, 0));
    // A read across mapped and unmapped blocks and past the end.
    std::vector<uint8_t> across(3 * kThinBlock);
    // The read starts 7 bytes into the last mapped block before the gap and runs three blocks, so
    // it covers both mapped and unmapped data.
    EXPECT_TRUE(thin->source->readAt((unmapped - 1) * kThinBlock + 7, across).ok());
    // 20 bytes from 10 before the 24 MiB end run past it and must fail.
    EXPECT_FALSE(thin->source->readAt(24 * kMiB - 10, std::span<uint8_t>(across).first(20)).ok());
}

TEST(Lvm2Fixture, DamagedThinMetadataLeavesTheVolumeUnreadWithTheReason) {
    const std::vector<uint8_t> bytes = unpack("lvm-thin.raw.xz");
    const ThinLayout layout = thinLayout(bytes);
    ASSERT_NE(layout.firstLeaf, 0u);
    const uint64_t root = kThinMetadata + layout.root * lvm2::kThinBlockBytes;
    const uint64_t leaf = kThinMetadata + layout.firstLeaf * lvm2::kThinBlockBytes;
    // The 32-bit value at byte 20 of each node is read as its maximum entry count. Values then
    // start after a 32-byte header and that many 8-byte keys.
    const uint32_t leafMax = le32At(bytes, leaf + 20);
    const uint32_t rootMax = le32At(bytes, root + 20);
    // These are passed as kindXor, the value resealThinBlock XORs into the checksum for a
    // superblock or a tree node.
    constexpr uint32_t kSuper = 160774, kNode = 121107;
    struct Damage {
        const char* what;
        uint64_t at;
        std::vector<uint8_t> value;
        // Resealing gives damaged blocks a valid checksum, so the check that fails is the one
        // after the checksum.
        uint64_t reseal;  // the block whose checksum is set again, or ~0 for none
        uint32_t kindXor;
        const char* note;  // "" when the volume still reads, with a warning
    };
    const uint64_t none = ~0ull;
    const Damage cases[] = {
        {"superblock byte", kThinMetadata + 100, {0xAA}, none, 0, "superblock checksum"},
        {"superblock magic", kThinMetadata + 32, {0}, none, 0, "no thin pool superblock"},
        {"data block size", kThinMetadata + 336, {100}, 0, kSuper, "data blocks of 100 sectors"},
        {"leaf byte", leaf + 900, {0xAA}, none, 0, "checksum"},
        {"leaf at another block", leaf + 8, {0x7F}, layout.firstLeaf, kNode, "it says it lies"},
        {"data block past the pool", leaf + 32 + leafMax * 8 + 7, {0x01}, layout.firstLeaf,
         kNode, "of a pool of 448"},
        {"keys out of order", leaf + 32 + 8, {0}, layout.firstLeaf, kNode, "out of order"},
        {"root names itself", root + 32 + rootMax * 8, {static_cast<uint8_t>(layout.root)},
         layout.root, kNode, "reaches node"},
        {"child outside", root + 32 + rootMax * 8 + 5, {0x10}, layout.root, kNode,
         "lies outside the 512 blocks"},
        {"too many entries", leaf + 16, {0xFF, 0x10}, layout.firstLeaf, kNode, "entries"},
        {"details count", kThinMetadata + layout.detailsRoot * lvm2::kThinBlockBytes + 32 + 8 *
             le32At(bytes, kThinMetadata + layout.detailsRoot * lvm2::kThinBlockBytes + 20),
         {0x55}, layout.detailsRoot, kNode, ""},
    };
    for (const Damage& d : cases) {
        std::vector<uint8_t> damaged = bytes;
        // Multi-byte damage is written byte by byte from the given offset.
        std::copy(d.value.begin(), d.value.end(), damaged.begin() + static_cast<long>(d.at));
        if (d.reseal != none) resealThinBlock(damaged, d.reseal, d.kindXor);
        const auto found = search(diskOf(damaged));
        const VolumeInfo* thin = rowNamed(found, "thinvg/thin");
        ASSERT_NE(thin, nullptr) << d.what;
        // An empty note marks the one case expected to stay readable with exactly one warning.
        if (*d.note == '\0') {
            EXPECT_TRUE(thin->source) << d.what << ": " << thin->note;
            ASSERT_EQ(thin->warnings.size(), 1u) << d.what;
            EXPECT_NE(thin->warnings[0].find("its details count 341 mapped blocks, its tree maps 259"),
                      std::string::npos) << thin->warnings[0];
            continue;
        }
        EXPECT_FALSE(thin->source) << d.what;
        EXPECT_EQ(thin->note.rfind("not readable: thinvg/thin: pool pool: ", 0), 0u)
            << d.what << ": " << thin->note;
        EXPECT_NE(thin->note.find(d.note), std::string::npos) << d.what << ": " << thin->note;
    }
}

// A whole-disk PV around metadata text: label in sector 1, one metadata area at 4096 of
// 64 KiB holding the text at `textOffset` (wrapping past its end), data from 1 MiB.
struct PvBuilder {
    // The disk size written into the label; the data area runs from 1 MiB to this end.
    uint64_t diskBytes = 8 * kMiB;
    // The size of the metadata area, whose first 512 bytes are its header. Text past the area's
    // end wraps to byte 512.
    uint64_t areaBytes = 65536;
    uint64_t textOffset = 512;
    std::string uuid = "AAAAAABBBBCCCCDDDDEEEEFFFFGGGGGG";

    std::vector<uint8_t> build(const std::string& text) const {
        std::vector<uint8_t> disk(diskBytes);
        auto put64 = [&](uint64_t at, uint64_t v) {
            for (int i = 0; i < 8; ++i) disk[at + i] = static_cast<uint8_t>(v >> (8 * i));
        };
        auto put32 = [&](uint64_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i) disk[at + i] = static_cast<uint8_t>(v >> (8 * i));
        };
        const uint64_t label = 512;
        // The label sits in sector 1. The value at +20 puts the PV header 32 bytes into the label.
        std::memcpy(&disk[label], "LABELONE", 8);
        put64(label + 8, 1);
        put32(label + 20, 32);
        std::memcpy(&disk[label + 24], "LVM2 001", 8);
        std::memcpy(&disk[label + 32], uuid.data(), 32);
        put64(label + 64, diskBytes);
        // The data area's size field is left zero, which lets the data area run to the end of the
        // disk.
        put64(label + 72, kMiB);  // data area, to the end
        put64(label + 88, 0);
        put64(label + 104, 4096);  // metadata area
        put64(label + 112, areaBytes);
        // The label checksum covers from byte 20 to the sector's end, 492 bytes, and is stored at
        // byte 16.
        put32(label + 16, lvm2::lvmCrc(lvm2::kInitialCrc,
                                       std::span<const uint8_t>(disk).subspan(label + 20, 492)));
        const uint64_t area = 4096;
        std::memcpy(&disk[area + 4], " LVM2 x[5A%r0N*>", 16);
        put32(area + 20, 1);
        put64(area + 24, area);
        put64(area + 32, areaBytes);
        // The stored text ends with a NUL, and both its size and its checksum include that NUL.
        const std::string stored = text + std::string(1, '\0');
        for (size_t i = 0; i < stored.size(); ++i) {
            uint64_t into = textOffset + i;
            // Wrapping skips the header. For example, with textOffset 64512 in a 64 KiB area, byte
            // i = 1024 lands at 65536 - 65024 = 512.
            if (into >= areaBytes) into -= areaBytes - 512;
            disk[area + into] = static_cast<uint8_t>(stored[i]);
        }
        uint32_t crc = lvm2::kInitialCrc;
        crc = lvm2::lvmCrc(crc, std::span<const uint8_t>(
                                    reinterpret_cast<const uint8_t*>(stored.data()), stored.size()));
        // The raw location at +40 gives the text's offset, size and checksum, the fields
        // newestCopy() reads on fixture disks.
        put64(area + 40, textOffset);
        put64(area + 48, stored.size());
        put32(area + 56, crc);
        // The header checksum is computed last, over bytes 4-511 after every other field is
        // written.
        put32(area, lvm2::lvmCrc(lvm2::kInitialCrc,
                                 std::span<const uint8_t>(disk).subspan(area + 4, 508)));
        return disk;
    }
};

std::string groupText(const std::string& logicalVolumes, int seqno = 3) {
    // The extent size and pe_start of 2048 sectors are both 1 MiB, matching the label's data area.
    // pe_count 7 gives extents 0-6 on the default 8 MiB disk. The PV id is the label's uuid with
    // dashes.
    return "vg {\nid = \"aaaaaa-bbbb-cccc-dddd-eeee-ffff-gggggg\"\nseqno = " +
           std::to_string(seqno) +
           "\nformat = \"lvm2\"\nextent_size = 2048 # 1 MiB\n"
           "physical_volumes {\npv0 {\nid = \"AAAAAA-BBBB-CCCC-DDDD-EEEE-FFFF-GGGGGG\"\n"
           "device = \"/dev/sda\"\npe_start = 2048\npe_count = 7\n}\n}\n"
           "logical_volumes {\n" +
           logicalVolumes + "}\n}\n# Generated by hand\ncontents = \"Text Format Volume Group\"\n";
}

std::string linearLv(const std::string& name, int firstExtent, int extents,
                     const std::string& status = "\"READ\", \"WRITE\", \"VISIBLE\"") {
    // One segment, one stripe, on pv0 from firstExtent. The default status makes the LV visible,
    // so it becomes a row of its own.
    return name + " {\nstatus = [" + status + "]\nsegment_count = 1\nsegment1 {\n" +
           "start_extent = 0\nextent_count = " + std::to_string(extents) +
           "\ntype = \"striped\"\nstripe_count = 1\nstripes = [\n\"pv0\", " +
           std::to_string(firstExtent) + "\n]\n}\n}\n";
}

std::string thinLv(const std::string& name, const std::string& pool) {
    // Always device 1 and one extent long. Tests pair two of these with two pools to build a loop.
    return name + " {\nstatus = [\"READ\", \"VISIBLE\"]\nsegment1 {\nstart_extent = 0\n"
                  "extent_count = 1\ntype = \"thin\"\nthin_pool = \"" + pool +
           "\"\ndevice_id = 1\n}\n}\n";
}

std::string thinPool(const std::string& name, const std::string& data) {
    // The pool's metadata LV is always named "meta"; only the data LV is given.
    return name + " {\nstatus = [\"READ\", \"VISIBLE\"]\nsegment1 {\nstart_extent = 0\n"
                  "extent_count = 1\ntype = \"thin-pool\"\nmetadata = \"meta\"\npool = \"" +
           data + "\"\nchunk_size = 128\n}\n}\n";
}

TEST(Lvm2Built, AWholeDiskPvListsItsVolumesOnTheDisk) {
    std::vector<uint8_t> disk = PvBuilder{}.build(groupText(linearLv("data", 2, 3)));
    // Extents 2-4 lie at disk bytes 3-6 MiB: 1 MiB pe_start plus 2 MiB. Each 4 KiB of the pattern
    // carries a different byte, so a misplaced read shows.
    for (size_t i = 0; i < 3 * kMiB; ++i) disk[kMiB + 2 * kMiB + i] = static_cast<uint8_t>(i / 4096);
    const auto result = search(diskOf(disk), false);
    const VolumeInfo* data = rowNamed(result, "vg/data");
    ASSERT_TRUE(data && data->source) << testing::PrintToString(result.warnings);
    // A whole-disk PV has no partition row to hang from.
    EXPECT_EQ(data->parent, -1);
    const auto lv = readAll(*data->source, 0, 3 * kMiB);
    EXPECT_TRUE(std::equal(lv.begin(), lv.end(), disk.begin() + 3 * kMiB));
}

TEST(Lvm2Built, MetadataThatWrapsPastTheAreaEndIsRead) {
    PvBuilder builder;
    // The text starts 1024 bytes before the area's end, so its first 1024 bytes lie there and the
    // rest lies from byte 512.
    builder.textOffset = builder.areaBytes - 1024;  // the text continues at byte 512
    const auto result = search(diskOf(builder.build(groupText(linearLv("data", 0, 1)))), false);
    EXPECT_TRUE(rowNamed(result, "vg/data")) << testing::PrintToString(result.warnings);
}

TEST(Lvm2Built, ARingFullOfCopyStartsIsSearchedWithinABound) {
    // Every 512-byte boundary opens "a {" and no copy ends: the newest copy's checksum fails,
    // and the search for older ones must not read the whole ring from every boundary.
    PvBuilder builder;
    builder.areaBytes = 8 * kMiB;
    builder.diskBytes = 16 * kMiB;
    std::vector<uint8_t> disk = builder.build(groupText(linearLv("data", 0, 1)));
    // From the text's start at byte 512 to the area's end, every 512-byte boundary holds "a {\n"
    // and every other byte is 'x'. This overwrites the real text, so its checksum fails.
    for (uint64_t at = 4096 + 512; at < 4096 + builder.areaBytes; ++at)
        disk[at] = (at - 4096) % 512 < 4 ? static_cast<uint8_t>("a {\n"[(at - 4096) % 512]) : 'x';
    const auto result = search(diskOf(disk), false);
    // No copy parses, so no row is made at all.
    EXPECT_TRUE(result.rows.empty());
    EXPECT_TRUE(anyWarning(result, "no copy of its metadata is readable"))
        << testing::PrintToString(result.warnings);
}

TEST(Lvm2Built, KindsThatAreNotReadAreListedWithANoteAndNoBytes) {
    const std::string lvs =
        linearLv("origin", 0, 1) + linearLv("cow", 1, 1) +
        "snapshot0 {\nstatus = [\"READ\"]\nsegment_count = 1\nsegment1 {\nstart_extent = 0\n"
        "extent_count = 1\ntype = \"snapshot\"\nchunk_size = 8\norigin = \"origin\"\n"
        "cow_store = \"cow\"\n}\n}\n"
        "parity {\nstatus = [\"READ\", \"VISIBLE\"]\nsegment1 {\nstart_extent = 0\n"
        "extent_count = 1\ntype = \"raid5\"\ndevice_count = 3\nstripe_size = 128\nraids = [\n"
        "\"parity_rmeta_0\", \"parity_rimage_0\"\n]\n}\n}\n" +
        linearLv("parity_rimage_0", 2, 1, "\"READ\"") +
        // A mirror whose leg is itself: the legs' depth bound ends the ring.
        "ring {\nstatus = [\"READ\", \"VISIBLE\"]\nsegment1 {\nstart_extent = 0\n"
        "extent_count = 1\ntype = \"raid1\"\nraids = [\n\"ring_rmeta_0\", \"ring\"\n]\n}\n}\n" +
        "thin1 {\nstatus = [\"READ\", \"VISIBLE\"]\nsegment1 {\nstart_extent = 0\n"
        "extent_count = 4\ntype = \"thin\"\nthin_pool = \"pool\"\ndevice_id = 1\n}\n}\n" +
        // Two thin pools whose data volumes are each other's thin volume.
        linearLv("meta", 3, 1, "\"READ\"") + thinLv("t1", "p1") + thinLv("t2", "p2") +
        thinPool("p1", "t2") + thinPool("p2", "t1");
    // Every LV here fits within the 7 extents on pv0.
    const auto result = search(diskOf(PvBuilder{}.build(groupText(lvs))), false);
    struct Case {
        const char* name;
        const char* note;
    };
    for (const Case& c : {Case{"vg/origin", ""},
                          Case{"vg/cow", "not readable: vg/cow: no snapshot store header (SnAp)"},
                          Case{"vg/parity", "not readable: raid5"},

                          Case{"vg/thin1",
                               "not readable: vg/thin1: its thin pool \"pool\" is not in the "
                               "metadata"},
                          Case{"vg/p1", "not readable: thin-pool"}}) {
        const VolumeInfo* row = rowNamed(result, c.name);
        ASSERT_NE(row, nullptr) << c.name;
        EXPECT_EQ(row->note, c.note) << c.name;
        // A row has a byte source exactly when its note is empty.
        EXPECT_EQ(row->source != nullptr, row->note.empty()) << c.name;
    }
    const VolumeInfo* t1 = rowNamed(result, "vg/t1");
    ASSERT_NE(t1, nullptr);
    EXPECT_FALSE(t1->source);
    // t1's pool p1 reads data from t2, whose pool p2 reads data from t1, so resolving it stops at
    // the nesting bound.
    EXPECT_NE(t1->note.find("pools nest deeper than 3"), std::string::npos) << t1->note;
    const VolumeInfo* ring = rowNamed(result, "vg/ring");
    ASSERT_NE(ring, nullptr);
    EXPECT_FALSE(ring->source);
    EXPECT_EQ(ring->note.rfind("not readable: vg/ring segment at extent 0: no leg can be read", 0),
              0u) << ring->note;
    EXPECT_NE(ring->note.find("mirrors nest deeper than 3"), std::string::npos);
    // Hidden sub-volumes are not rows of their own.
    EXPECT_FALSE(rowNamed(result, "vg/snapshot0"));
    EXPECT_FALSE(rowNamed(result, "vg/parity_rimage_0"));
    // A row with no bytes of its own is never read as the disk from its start sector.
    VolumeInfo cow = *rowNamed(result, "vg/cow");
    EXPECT_EQ(volumeSource(cow, diskOf(std::vector<uint8_t>(kMiB))), nullptr);
}

TEST(Lvm2Built, SegmentsOutsideTheirPvAreANoteNotARead) {
    // Extents 5-8 are asked for, but pe_count 7 ends the PV at extent 6.
    const auto result =
        search(diskOf(PvBuilder{}.build(groupText(linearLv("big", 5, 4)))), false);
    const VolumeInfo* row = rowNamed(result, "vg/big");
    ASSERT_NE(row, nullptr);
    EXPECT_FALSE(row->source);
    EXPECT_NE(row->note.find("lie outside PV pv0"), std::string::npos) << row->note;
}

}  // namespace
}  // namespace prendle

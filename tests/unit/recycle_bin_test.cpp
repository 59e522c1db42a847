// Recycle-bin names: index files of both layouts decoded from hand-made bytes, the pass
// over a small file system held in memory, and over the FAT32 fixture whose
// $RECYCLE.BIN mtools filled (tests/fixtures/fat/make_fat.sh).
#include "fs/common/recycle_bin.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

#include "disk/memory_sector_source.h"
#include "fs/common/recover.h"
#include "fs/fat/fat_file_system.h"
#include "support/disk_view.h"
#include "support/fixtures.h"
#include "support/image_builder.h"

namespace prendle::fs {
namespace {

using test::Bytes;

// Builds index-file bytes by hand. The header is the version at 0, then two fixed 64-bit values at
// 8 and 16. Version 2 adds a 32-bit unit count at 24 and then the path. Version 1 puts the path
// straight after the header. The path is stored as UTF-16 little-endian with a closing NUL unit.
// For example, indexFile(2, u"D:\\x") states 5 units and is 28 + 8 + 2 = 38 bytes long.
Bytes indexFile(uint64_t version, const std::u16string& path, int64_t statedUnits = -1) {
    Bytes out(24, 0);
    test::putLe64(out, 0, version);
    test::putLe64(out, 8, 1234);
    test::putLe64(out, 16, 133000000000000000ULL);
    // A negative statedUnits means the true count, which includes the NUL. Tests pass other values
    // to state a wrong length.
    if (version == 2) {
        out.resize(28);
        test::putLe32(out, 24,
                      static_cast<uint32_t>(statedUnits >= 0 ? statedUnits : path.size() + 1));
    }
    // Low byte first, so each char16_t lands as little-endian UTF-16.
    for (char16_t unit : path) {
        out.push_back(static_cast<uint8_t>(unit));
        out.push_back(static_cast<uint8_t>(unit >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    // Version 1 gives the path a fixed 520-byte field, so the bytes after the NUL are zero
    // padding.
    if (version == 1) out.resize(24 + 520, 0);
    return out;
}

TEST(RecycleIndex, BothLayoutsGiveTheStoredPath) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<std::string> expected;
    };
    // Keeping 24 + 6 bytes leaves three units, "C:\", with no terminator. The decoder must stop at
    // the end of the bytes.
    Bytes cut = indexFile(1, u"C:\\a.txt");
    cut.resize(24 + 6);  // no NUL: the path ends with the bytes
    // A stated count of 5000 runs far past the bytes, yet the whole stored path is still expected.
    Bytes overstated = indexFile(2, u"C:\\b.txt", 5000);
    // Each row gives the bytes and the decoded path, or nullopt when no name should come of them.
    // The version field alone picks the layout, so version 2 bytes are never read at the version 1
    // offset. A stated count of 4 keeps just "C:\l". An empty path or a zero count gives nothing.
    // So do version 3, 20 bytes (short of the 24-byte header), and a version 2 header followed by
    // only 2 of the 4 count bytes.
    const Case cases[] = {
        {"Version1", indexFile(1, u"C:\\Users\\ann\\report.txt"), "C:\\Users\\ann\\report.txt"},
        {"Version2", indexFile(2, u"C:\\Users\\ann\\Pläne 名.docx"),
         "C:\\Users\\ann\\Pläne 名.docx"},
        {"Version2ReadAsVersion1WouldBeGarbage", indexFile(2, u"D:\\x"), "D:\\x"},
        {"Version1CutShort", cut, "C:\\"},
        {"Version2LengthPastTheBytes", overstated, "C:\\b.txt"},
        {"Version2ShorterLengthCutsThePath", indexFile(2, u"C:\\long name.txt", 4), "C:\\l"},
        {"EmptyPath", indexFile(2, u""), std::nullopt},
        {"ZeroLength", indexFile(2, u"C:\\c.txt", 0), std::nullopt},
        {"UnknownVersion", indexFile(3, u"C:\\d.txt"), std::nullopt},
        {"TooShort", Bytes(20, 1), std::nullopt},
        {"Version2WithoutLength",
         Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeRecycleIndex(c.bytes), c.expected);
    }
    // The base name is the text after the last backslash, so a path ending in a backslash gives an
    // empty name.
    EXPECT_EQ(recycleBaseName("C:\\Users\\ann\\report.txt"), "report.txt");
    EXPECT_EQ(recycleBaseName("plain.txt"), "plain.txt");
    EXPECT_EQ(recycleBaseName("C:\\folder\\"), "");
}

// A file system held in memory: entry 0 is the root, each entry names its parent.
class MemoryFileSystem : public FileSystem {
public:
    // One node of the in-memory tree. Its id is its index in entries, so entries are only ever
    // appended.
    struct Entry {
        std::string name;
        bool folder;
        EntryId parent;
        Bytes data;
    };
    // Returns the new entry's index, which is its EntryId.
    EntryId add(std::string name, bool folder, EntryId parent, Bytes data = {}) {
        entries.push_back({std::move(name), folder, parent, std::move(data)});
        return entries.size() - 1;
    }
    Result<ParseSummary> parse(ParseMode, Progress&) override { return ParseSummary{}; }
    std::vector<EntryId> topLevel() const override { return children(0); }
    // A linear scan that starts at 1, so the root is never its own child even though its parent
    // field is 0.
    std::vector<EntryId> children(EntryId folder) const override {
        std::vector<EntryId> out;
        for (EntryId id = 1; id < entries.size(); ++id)
            if (entries[id].parent == folder) out.push_back(id);
        return out;
    }
    uint64_t entryCount() const override { return entries.size(); }
    // Id 0, the root, is not an entry a caller may use.
    bool usable(EntryId id) const override { return id > 0 && id < entries.size(); }
    bool isFolder(EntryId id) const override { return entries[id].folder; }
    bool isDeleted(EntryId) const override { return false; }
    EntryFacts facts(EntryId id) const override {
        EntryFacts out;
        out.name = entries[id].name;
        out.folder = entries[id].folder;
        out.size = entries[id].data.size();
        return out;
    }
    EntryDisplayText displayText(EntryId) const override { return {}; }
    // Counts every extraction, so a test can tell which index files the pass actually read.
    Status extract(EntryId id, const FileHandle& out, Progress&) override {
        ++extractions;
        return out.writeAt(0, entries[id].data);
    }
    // The root is present from the start, so the first add returns 1.
    std::vector<Entry> entries = {{"", true, 0, {}}};
    int extractions = 0;
};

// Points TMPDIR at a fresh folder for its lifetime and restores the old value afterwards.
// fileCount can then show whether anything left temporary files behind.
class ScopedTempDir {
public:
    ScopedTempDir() {
        const char* old = getenv("TMPDIR");
        if (old != nullptr) old_ = old;
        // The 1 overwrites any TMPDIR already set.
        setenv("TMPDIR", folder_.path().c_str(), 1);
    }
    ~ScopedTempDir() {
        // With no earlier TMPDIR the variable is removed rather than left pointing at the deleted
        // folder.
        if (old_)
            setenv("TMPDIR", old_->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    // Counts only the folder's direct entries, not files in subfolders.
    size_t fileCount() const {
        return static_cast<size_t>(
            std::distance(std::filesystem::directory_iterator(folder_.path()),
                          std::filesystem::directory_iterator()));
    }

private:
    test::TempFolder folder_;
    std::optional<std::string> old_;
};

// Three names are expected to change: v1, v2 and top. The empty former path leaves $REMPTY1 as it
// is. The oversized index is skipped unread. The pair under "other" is ignored because that folder
// is not the bin.
TEST(RecycleBinPass, IndexFilesRenameTheirContentInEveryUserFolder) {
    MemoryFileSystem fs;
    const EntryId bin = fs.add("$Recycle.Bin", true, 0);  // NTFS spells it so
    const EntryId user = fs.add("S-1-5-21-1-2-3-1001", true, bin);
    fs.add("$IAB12CD.txt", false, user, indexFile(1, u"C:\\Users\\ann\\report v1.txt"));
    const EntryId v1 = fs.add("$RAB12CD.txt", false, user, Bytes(10, 'a'));
    fs.add("$IXY34ZW.docx", false, user, indexFile(2, u"C:\\Desktop\\plan (final).docx"));
    const EntryId v2 = fs.add("$RXY34ZW.docx", false, user, Bytes(10, 'b'));
    fs.add("$IEMPTY1.txt", false, user, indexFile(2, u""));
    const EntryId empty = fs.add("$REMPTY1.txt", false, user, Bytes(3, 'c'));
    // One byte over kMaxRecycleIndexBytes.
    fs.add("$IBIG001.txt", false, user, Bytes(kMaxRecycleIndexBytes + 1, 1));
    const EntryId big = fs.add("$RBIG001.txt", false, user, Bytes(3, 'd'));
    fs.add("$ITOP001.txt", false, bin, indexFile(2, u"D:\\top.txt"));
    // The trailing spaces on the content name still let it pair with $ITOP001.txt.
    const EntryId top = fs.add("$RTOP001.txt   ", false, bin, Bytes(3, 'e'));
    // Only the bin at the top level counts.
    const EntryId elsewhere = fs.add("other", true, 0);
    fs.add("$IOUT001.txt", false, elsewhere, indexFile(2, u"C:\\out.txt"));
    const EntryId outside = fs.add("$ROUT001.txt", false, elsewhere, Bytes(3, 'f'));

    ScopedTempDir temp;
    Progress progress;
    EXPECT_EQ(restoreRecycleBinNames(fs, progress), 3u);
    EXPECT_EQ(fs.name(v1), "report v1.txt");
    EXPECT_EQ(fs.name(v2), "plan (final).docx");
    EXPECT_EQ(fs.name(top), "top.txt");
    EXPECT_EQ(fs.name(empty), "$REMPTY1.txt");
    EXPECT_EQ(fs.name(big), "$RBIG001.txt");
    EXPECT_EQ(fs.name(outside), "$ROUT001.txt");
    // The four extractions are the index files of v1, v2, empty and top.
    EXPECT_EQ(fs.extractions, 4);  // the oversized index is never copied out
    // Reading the index files must leave no files in TMPDIR.
    EXPECT_EQ(temp.fileCount(), 0u);
}

// Former paths from an index file are the disk's bytes too: a name that climbs, an
// absolute path, "." and ".." never take a save out of its folder.
TEST(RecycleBinPass, HostileFormerPathsGiveNamesThatStayInTheOutputFolder) {
    MemoryFileSystem fs;
    const EntryId bin = fs.add("$Recycle.Bin", true, 0);
    struct Case {
        const char* id;
        std::u16string former;
        bool folder;
        const char* shown;  // the name after the pass
    };
    // Only the last path component becomes the shown name, whether the path climbs or starts with
    // "/". A former name of "." or ".." is refused, so the entry keeps its disk name, and a folder
    // does too. A control character stays in the shown name.
    const Case cases[] = {
        {"CLIMB1.txt", u"..\\..\\..\\..\\tmp\\escape.txt", false, "escape.txt"},
        {"ABSOL1.txt", u"/etc/evil.txt", false, "evil.txt"},
        {"DOTDOT.txt", u"C:\\Users\\..", false, "$RDOTDOT.txt"},
        {"DOT001.txt", u"C:\\Users\\.", false, "$RDOT001.txt"},
        {"DOTDIR", u"C:\\Users\\..", true, "$RDOTDIR"},
        {"CTRL01.txt", u"C:\\bad\x01name.txt", false, "bad\x01name.txt"},
    };
    std::map<std::string, EntryId> content;
    for (const Case& c : cases) {
        fs.add(std::string("$I") + c.id, false, bin, indexFile(2, c.former));
        content[c.id] = fs.add(std::string("$R") + c.id, c.folder, bin, Bytes(5, 'x'));
        if (c.folder) fs.add("inside.txt", false, content[c.id], Bytes(6, 'y'));
    }
    ScopedTempDir temp;
    Progress progress;
    restoreRecycleBinNames(fs, progress);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(fs.name(content[c.id]), c.shown);
        // The disk name never changes, whatever name is shown.
        EXPECT_EQ(fs.diskName(content[c.id]), std::string("$R") + c.id);
        // renamed is expected exactly when the shown name no longer starts with "$R".
        EXPECT_EQ(fs.renamed(content[c.id]), std::string(c.shown).rfind("$R", 0) != 0);
    }
    // The former path keeps the raw stored text when a name was taken from it. When the name was
    // refused the former path is empty.
    EXPECT_EQ(fs.formerPath(content["ABSOL1.txt"]), "/etc/evil.txt");
    EXPECT_EQ(fs.formerPath(content["DOTDOT.txt"]), "");

    test::TempFolder parent;
    const std::string out = parent.path() + "/out";
    ASSERT_TRUE(std::filesystem::create_directory(out));
    // Saves everything into out. A name that escaped out would show up among parent's other
    // entries.
    const RecoverReport report = recoverEntries(fs, fs.topLevel(), out, progress);
    EXPECT_TRUE(report.failures.empty());
    std::vector<std::string> written;
    // The walk covers parent, not just out, so a file written beside or above out would be listed.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(parent.path()))
        written.push_back(std::filesystem::relative(entry.path(), parent.path()).string());
    std::sort(written.begin(), written.end());
    // Every path stays under out/$Recycle.Bin. The index files keep their disk names, and the
    // control character is saved as "_". The refused entries, and the folder with its child, keep
    // their $R names.
    const std::vector<std::string> expected = {
        "out",
        "out/$Recycle.Bin",
        "out/$Recycle.Bin/$IABSOL1.txt",
        "out/$Recycle.Bin/$ICLIMB1.txt",
        "out/$Recycle.Bin/$ICTRL01.txt",
        "out/$Recycle.Bin/$IDOT001.txt",
        "out/$Recycle.Bin/$IDOTDIR",
        "out/$Recycle.Bin/$IDOTDOT.txt",
        "out/$Recycle.Bin/$RDOT001.txt",
        "out/$Recycle.Bin/$RDOTDIR",
        "out/$Recycle.Bin/$RDOTDIR/inside.txt",
        "out/$Recycle.Bin/$RDOTDOT.txt",
        "out/$Recycle.Bin/bad_name.txt",
        "out/$Recycle.Bin/escape.txt",
        "out/$Recycle.Bin/evil.txt",
    };
    EXPECT_EQ(written, expected);
}

std::vector<uint8_t> unpackFat32Fixture() {
    return test::unpackedFixture("fat/fat32.img.xz");
}

// The four renames are two files, the folder $RFOLDR1 and the file at the bin's top level.
TEST(RecycleBinPass, AFat32BinMadeByMtoolsShowsTheFormerNames) {
    MemorySectorSource source(unpackFat32Fixture());
    fat::Fat32Class volume(test::viewOf(source, 0), {});
    Progress progress;
    ASSERT_TRUE(volume.parse(ParseMode::Standard, progress).ok());
    ScopedTempDir temp;
    EXPECT_EQ(restoreRecycleBinNames(volume, progress), 4u);
    EXPECT_EQ(temp.fileCount(), 0u);

    // Keyed by disk name from facts(), with the value being the shown name from name(). The stack
    // walk visits every entry below the top level.
    std::map<std::string, std::string> shown;  // disk name -> shown name
    std::vector<EntryId> stack = volume.topLevel();
    while (!stack.empty()) {
        const EntryId id = stack.back();
        stack.pop_back();
        shown[std::string(volume.facts(id).name)] = std::string(volume.name(id));
        if (volume.isFolder(id))
            for (EntryId child : volume.children(id)) stack.push_back(child);
    }
    EXPECT_EQ(shown["$RAB12CD.txt"], "report v1.txt");
    EXPECT_EQ(shown["$RXY34ZW.docx"], "Quarterly plan (final).docx");
    EXPECT_EQ(shown["$RFOLDR1"], "Old Photos");
    EXPECT_EQ(shown["$RTOP001.txt"], "top level.txt");
    // An index with an empty path leaves its content's name unchanged.
    EXPECT_EQ(shown["$REMPTY1.txt"], "$REMPTY1.txt");
    // Index files themselves are never renamed.
    EXPECT_EQ(shown["$IAB12CD.txt"], "$IAB12CD.txt");
    // A file inside a renamed folder keeps its own name.
    EXPECT_EQ(shown["beach.jpg"], "beach.jpg");
}

}  // namespace
}  // namespace prendle::fs

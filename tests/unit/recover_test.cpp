// The shared walk and subtree recovery on a small file system defined here and plugged
// in through the table: cycles, hostile and repeated names, failed and stopped files,
// and the browser's save reporting what could not be saved.
#include "fs/common/recover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <thread>

#include "browser/volume_scan_dlg.h"
#include "disk/file_read_seek_flat.h"
#include "disk/memory_sector_source.h"
#include "disk/session.h"
#include "fs/common/safe_name.h"
#include "fs/common/tree_walk.h"
#include "fs/file_systems.h"
#include "support/image_builder.h"
#include "support/scripted_platform.h"
#include "support/function_source.h"

namespace prendle {
namespace {

// Entries in a table; a folder's children by id. Entry data is its name repeated; a file
// named "broken" fails after writing half of it, one named "gone" finds its clusters taken,
// and one named "full" meets a full output disk.
class TableFileSystem : public fs::FileSystem {
public:
    // One row of the table, whose EntryId is its index in entries; children hold ids, so a folder
    // may list an id that is already above it, which is how sampleTree builds a cycle.
    struct Entry {
        std::string name;
        bool folder = false;
        std::vector<fs::EntryId> children;
        bool deleted = false;
    };
    // Indexed by EntryId; add appends, so ids are given out in the order entries are added,
    // starting at 0, and top keeps the first-level ids in that same order.
    std::vector<Entry> entries;
    std::vector<fs::EntryId> top;

    // Reads nothing and only reports the table's size as the entry count.
    Result<fs::ParseSummary> parse(fs::ParseMode, Progress&) override {
        fs::ParseSummary summary;
        summary.entryCount = entries.size();
        return summary;
    }
    std::vector<fs::EntryId> topLevel() const override { return top; }
    // An id past the table gets no children instead of an out-of-range read; facts, extract and
    // content index entries directly and so need an id for which usable is true.
    std::vector<fs::EntryId> children(fs::EntryId id) const override {
        return id < entries.size() ? entries[id].children : std::vector<fs::EntryId>{};
    }
    uint64_t entryCount() const override { return entries.size(); }
    bool usable(fs::EntryId id) const override { return id < entries.size(); }
    // isFolder and isDeleted check usable first, so an id past the table counts as neither a
    // folder nor deleted.
    bool isFolder(fs::EntryId id) const override { return usable(id) && entries[id].folder; }
    bool isDeleted(fs::EntryId id) const override { return usable(id) && entries[id].deleted; }
    // The size comes from content, so it is ten times the name's length: "a.txt" gives 50 and
    // "broken" gives 60.
    fs::EntryFacts facts(fs::EntryId id) const override {
        fs::EntryFacts out;
        out.name = entries[id].name;
        out.deleted = entries[id].deleted;
        out.folder = entries[id].folder;
        out.size = content(id).size();
        out.modified = 132000000000000000;  // 2019-04-19
        return out;
    }
    EntryDisplayText displayText(fs::EntryId) const override { return {}; }
    // The behaviour is chosen by name, and the order of the checks matters. "broken" and "gone"
    // write a prefix before they fail, so recovery has bytes to keep as .partial. "full" writes
    // nothing. Only the remaining names reach the stop checkpoint, so a stop never changes how the
    // three failing names end.
    Status extract(fs::EntryId id, const FileHandle& out, Progress& progress) override {
        const std::string data = content(id);
        const auto bytes = std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size());
        if (entries[id].name == "broken") {
            (void)out.writeAt(0, bytes.first(bytes.size() / 2));
            return ioError("clusters at 99 could not be read");
        }
        if (entries[id].name == "gone") {
            (void)out.writeAt(0, bytes.first(3));
            return corruptError("its clusters belong to a live file now");
        }
        // Carries ENOSPC with the error; the second test expects "full" among failures and not
        // among lost deleted files, even though it is marked deleted.
        if (entries[id].name == "full") return ioError("write failed: No space left", ENOSPC);
        // The stop is checked before any write, so a stopped file gets no bytes from extract.
        if (!progress.checkpoint()) return Error{ErrorKind::Stopped, "stopped"};
        return out.writeAt(0, bytes);
    }
    // Each entry's data is its name repeated ten times; the tests derive expected bytes and sizes
    // from this.
    std::string content(fs::EntryId id) const {
        std::string out;
        for (int i = 0; i < 10; ++i) out += entries[id].name;
        return out;
    }
    // Appends the entry and links it under parent, or at the first level when parent is kNoEntry;
    // the new id is the previous table size. The parent must already exist, since its children
    // vector is indexed directly.
    fs::EntryId add(std::string name, bool folder, fs::EntryId parent = fs::kNoEntry) {
        entries.push_back({std::move(name), folder, {}});
        const fs::EntryId id = entries.size() - 1;
        (parent == fs::kNoEntry ? top : entries[parent].children).push_back(id);
        return id;
    }
};

// docs/ holds a loop back to itself, a hostile name, three files of one name and a file
// that fails; a file of its own beside it on the first level.
std::unique_ptr<TableFileSystem> sampleTree() {
    // Ids given here: docs 0, a.txt 1, the hostile name 2, the three same.txt 3 to 5, broken 6,
    // inner 7 and top.bin 8. The tests rely on these, as in content(1), content(6), content(8),
    // {0} and {8}.
    auto table = std::make_unique<TableFileSystem>();
    const fs::EntryId docs = table->add("docs", true);
    table->add("a.txt", false, docs);
    table->add("../../escape.txt", false, docs);
    for (int i = 0; i < 3; ++i) table->add("same.txt", false, docs);
    table->add("broken", false, docs);
    const fs::EntryId inner = table->add("inner", true, docs);
    // inner now lists docs as a child, so a walk that followed every child link would go around
    // docs → inner → docs without end.
    table->entries[inner].children.push_back(docs);  // a directory cycle
    table->add("top.bin", false);
    return table;
}

// Reads the whole file and returns it as a string, so contents can be compared with content().
std::string readText(const std::string& path) {
    auto bytes = test::readWholeFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// Saves both first-level entries, docs and top.bin, into a fresh folder through the default
// options.
TEST(Recover, ASubtreeIsWrittenInsideTheFolderWithUniqueNamesAndFailuresKeptAsPartial) {
    auto table = sampleTree();
    test::TempFolder out;
    Progress progress;
    const auto report = fs::recoverEntries(*table, table->topLevel(), out.path(), progress);
    const std::string docs = out.path() + "/docs";
    EXPECT_EQ(readText(docs + "/a.txt"), table->content(1));
    // The hostile name stays a file inside docs/: nothing lands beside the output folder.
    EXPECT_TRUE(std::filesystem::is_regular_file(docs + "/" + safeFileName("../../escape.txt")));
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::path(out.path()).parent_path() / "escape.txt"));
    // Seven names are expected in docs: a.txt, the made-safe hostile name, three same.txt
    // variants, broken.partial and inner.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(docs),
                            std::filesystem::directory_iterator{}),
              7);
    for (const char* name : {"same.txt", "same (2).txt", "same (3).txt"})
        EXPECT_TRUE(std::filesystem::exists(docs + "/" + name)) << name;
    // The failed file never looks complete and keeps what was read.
    EXPECT_FALSE(std::filesystem::exists(docs + "/broken"));
    // content(6) is "broken" ten times, 60 bytes, so the partial file must hold 30.
    EXPECT_EQ(readText(docs + "/broken.partial").size(), table->content(6).size() / 2);
    // The cycle is not followed a second time.
    EXPECT_TRUE(std::filesystem::is_directory(docs + "/inner"));
    EXPECT_TRUE(std::filesystem::is_empty(docs + "/inner"));
    EXPECT_EQ(readText(out.path() + "/top.bin"), table->content(8));
    struct stat info {};
    ASSERT_EQ(::stat((docs + "/a.txt").c_str(), &info), 0);
    // The facts give every entry the same modified value, and the saved file's st_mtime is
    // expected to equal 1555526400 for it.
    EXPECT_EQ(info.st_mtime, 1555526400 - 0);  // the file time 132000000000000000
    ASSERT_EQ(report.failures.size(), 1u);
    EXPECT_EQ(report.failures[0].path, docs + "/broken");
    // Six files are written whole: a.txt, the hostile name, the three same.txt files and top.bin.
    // broken is not counted.
    EXPECT_EQ(report.filesWritten, 6u);
    // 34 is the exact length of "1 file could not be saved: broken\n", so this checks the first
    // line and its line break.
    EXPECT_EQ(fs::failureSummary(report).substr(0, 34), "1 file could not be saved: broken\n");
    // The failure list file holds the error text from extract.
    EXPECT_NE(readText(report.failureListPath).find("clusters at 99"), std::string::npos);
}

// What the volume no longer holds of a deleted file is listed apart: it is kept as
// .partial and named, but only live files, and failures of the output, fail the save.
TEST(Recover, DeletedFilesWhoseDataIsGoneAreReportedApartFromFailures) {
    // Ids here: docs 0, gone 1 (deleted), broken 2, full 3 (deleted), old 4 (deleted), the second
    // gone 5, and fine.txt 6, whose content is "fine.txt" ten times.
    TableFileSystem table;
    const fs::EntryId docs = table.add("docs", true);
    table.entries[table.add("gone", false, docs)].deleted = true;
    table.add("broken", false, docs);                              // live: a failure
    table.entries[table.add("full", false, docs)].deleted = true;  // the output's fault
    const fs::EntryId old = table.add("old", true, docs);
    table.entries[old].deleted = true;
    // The expected lost list holds this entry although its own deleted flag is clear, so lying
    // under a deleted folder is enough to count as deleted.
    table.add("gone", false, old);  // inside a deleted folder, marked live by its slot
    table.add("fine.txt", false, old);
    test::TempFolder out;
    Progress progress;
    const auto report = fs::recoverEntries(table, table.topLevel(), out.path(), progress);
    const std::string folder = out.path() + "/docs";
    std::vector<std::string> failed, lost;
    for (const auto& failure : report.failures) failed.push_back(failure.path);
    for (const auto& entry : report.lostDeleted) lost.push_back(entry.path);
    // Both lists are sorted before comparing, so the test does not depend on the order the report
    // fills them.
    std::sort(failed.begin(), failed.end());
    std::sort(lost.begin(), lost.end());
    EXPECT_EQ(failed, (std::vector<std::string>{folder + "/broken", folder + "/full"}));
    EXPECT_EQ(lost, (std::vector<std::string>{folder + "/gone", folder + "/old/gone"}));
    EXPECT_EQ(readText(folder + "/gone.partial"), "gon");
    EXPECT_EQ(readText(folder + "/old/fine.txt"), table.content(6));
    // Only fine.txt is written whole; gone.partial and the failures do not count.
    EXPECT_EQ(report.filesWritten, 1u);
    const std::string summary = fs::failureSummary(report);
    // The first line of the summary names the failed files and leaves out the lost deleted ones.
    EXPECT_EQ(summary.substr(0, summary.find('\n')), "2 files could not be saved: broken, full");
    EXPECT_NE(summary.find("\n2 deleted files were not recovered whole, their data being gone "
                           "or taken by other files (not a failure of the save): gone, gone\n"),
              std::string::npos)
        << summary;
    const std::string list = readText(report.failureListPath);
    // Each line of the list is the saved path, a tab, then the reason, which includes extract's
    // error text.
    EXPECT_NE(list.find(folder + "/old/gone\tdeleted, data gone or taken: its clusters belong"),
              std::string::npos)
        << list;

    // Deleted losses alone: listed and summed up, with nothing failed.
    TableFileSystem quiet;
    // A single deleted "gone" on the first level, so the report has a loss and no failure.
    quiet.entries[quiet.add("gone", false)].deleted = true;
    test::TempFolder second;
    const auto alone = fs::recoverEntries(quiet, quiet.topLevel(), second.path(), progress);
    EXPECT_TRUE(alone.failures.empty());
    ASSERT_EQ(alone.lostDeleted.size(), 1u);
    EXPECT_EQ(fs::failureSummary(alone).rfind("1 deleted file was not recovered whole", 0), 0u);
    // The failure list is written even when only deleted files were lost.
    EXPECT_FALSE(alone.failureListPath.empty());
}

// The stop is requested before the call, so top.bin (id 8) reaches extract's checkpoint and
// returns Stopped before writing.
TEST(Recover, AStopLeavesNoFileThatLooksComplete) {
    auto table = sampleTree();
    test::TempFolder out;
    Progress stopped;
    stopped.requestStop();
    const auto report = fs::recoverEntries(*table, {8}, out.path(), stopped);
    EXPECT_TRUE(report.stopped);
    EXPECT_FALSE(std::filesystem::exists(out.path() + "/top.bin"));
    Progress fresh;  // the next job starts with its stop cleared
    // recoverFile saves a single entry to an exact path; with a fresh Progress it writes all of
    // top.bin.
    EXPECT_TRUE(fs::recoverFile(*table, 8, out.path() + "/top.bin", fresh).ok());
    EXPECT_EQ(readText(out.path() + "/top.bin"), table->content(8));
}

TEST(Recover, AFileAlreadyInTheOutputFolderIsNeverReplaced) {
    auto table = sampleTree();
    test::TempFolder out;
    {
        // A file of the user's with the one byte 'm' takes the name top.bin before the save.
        auto mine = FileHandle::createWrite(out.path() + "/top.bin");
        ASSERT_TRUE(mine.ok());
        ASSERT_TRUE(mine.value().writeAt(0, std::span<const uint8_t>(test::Bytes{'m'})).ok());
    }
    Progress progress;
    const auto report = fs::recoverEntries(*table, {8}, out.path(), progress);
    EXPECT_TRUE(report.failures.empty());
    EXPECT_EQ(readText(out.path() + "/top.bin"), "m");
    // The recovered top.bin gets the next free numbered name, and the user's file keeps its byte.
    EXPECT_EQ(readText(out.path() + "/top (2).bin"), table->content(8));
}

TEST(Recover, AFolderOrLinkAlreadyInTheOutputFolderIsNeverEntered) {
    auto table = sampleTree();
    test::TempFolder out, elsewhere;
    // A link named like the recovered folder, pointing outside the output folder.
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), (out.path() + "/docs").c_str()), 0);
    ASSERT_TRUE(std::filesystem::create_directory(out.path() + "/docs (2)"));
    Progress progress;
    const auto report = fs::recoverEntries(*table, {0}, out.path(), progress);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
    EXPECT_TRUE(std::filesystem::is_empty(out.path() + "/docs (2)"));
    EXPECT_EQ(readText(out.path() + "/docs (3)/a.txt"), table->content(1));
    // Only two folders are made, because inner's link back to docs is not followed.
    EXPECT_EQ(report.foldersCreated, 2u);  // docs (3) and its inner folder
}

TEST(Recover, TheWalkVisitsEachEntryOnceAndCountsFiles) {
    auto table = sampleTree();
    std::map<fs::EntryId, int> visits;
    // Walks from kNoEntry, meaning the first level, with an empty starting path; the callback
    // returns true to go on and counts each visit.
    fs::walkTree(*table, fs::kNoEntry, "", [&](fs::EntryId id, const std::string&, fs::EntryId) {
        ++visits[id];
        return true;
    });
    // All nine entries are visited, each exactly once, despite the cycle through inner.
    EXPECT_EQ(visits.size(), table->entries.size());
    for (const auto& [id, count] : visits) EXPECT_EQ(count, 1) << id;
    // Seven files: a.txt, the hostile name, the three same.txt files, broken and top.bin; the
    // folders are not counted.
    EXPECT_EQ(fs::countFiles(*table, table->topLevel()), 7u);
}

// Claims one name 20000 times; the first keeps it as given and claim n (counting from 1) gets "
// (n)" before the extension.
TEST(Recover, ManyEqualNamesAreNumberedInOrder) {
    FolderNames names;
    std::vector<std::string> given;
    for (int i = 0; i < 20000; ++i) given.push_back(names.claim("x.dat"));
    EXPECT_EQ(given[0], "x.dat");
    EXPECT_EQ(given[1], "x (2).dat");
    EXPECT_EQ(given[19999], "x (20000).dat");
    // "x (5).dat" was already given out by the fifth claim, so asking for it again adds " (2)"
    // after its whole stem instead of changing the 5.
    EXPECT_EQ(names.claim("x (5).dat"), "x (5) (2).dat");
}

// Files laid out on a 12 MiB volume in memory, saved by their layouts: pieces of several
// files share reads, holes stay zeros, a piece larger than one read, a file whose layout
// needs its metadata read first, one without a layout (extracted), and one whose clusters
// cannot be read (its neighbours in the same read must still come out whole).
class LaidOutFileSystem : public fs::FileSystem {
public:
    static constexpr uint64_t kUnreadable = 0xB00000;  // reads touching this byte fail
    // A file's name and data layout; sourced makes layout() insist on being given its metadata
    // bytes, and noLayout makes it refuse so extract is used.
    struct File {
        std::string name;
        fs::DataLayout layout;
        bool sourced = false;  // its layout is read from metadata first
        bool noLayout = false;
    };
    std::vector<File> files;
    // 12 MiB in memory; the constructor fills it with a pattern.
    std::vector<uint8_t> disk = std::vector<uint8_t>(12 * 1024 * 1024);

    // The volume given to the base reports a size far past the 12 MiB of disk; its read and map
    // callbacks call this object's readBytes and mapBytes, so subclasses can change reads by
    // overriding readBytes.
    LaidOutFileSystem()
        : fs::FileSystem(test::functionVolume(
              UINT64_MAX / 2,
              [this](uint64_t offset, std::span<uint8_t> bytes) { return readBytes(offset, bytes); },
              [this](uint64_t offset, uint64_t length) { return mapBytes(offset, length); })) {
        // Fills each byte from its offset (offset 7 gives 31), so data taken from the wrong place
        // shows up as a mismatch against expected().
        for (size_t i = 0; i < disk.size(); ++i)
            disk[i] = static_cast<uint8_t>(i * 31 / 7 + i / 4096);
    }
    Result<fs::ParseSummary> parse(fs::ParseMode, Progress&) override { return fs::ParseSummary{}; }
    // A flat volume: every file is on the first level, with ids 0 to n-1.
    std::vector<fs::EntryId> topLevel() const override {
        std::vector<fs::EntryId> ids(files.size());
        for (size_t i = 0; i < ids.size(); ++i) ids[i] = i;
        return ids;
    }
    std::vector<fs::EntryId> children(fs::EntryId) const override { return {}; }
    uint64_t entryCount() const override { return files.size(); }
    bool usable(fs::EntryId id) const override { return id < files.size(); }
    bool isFolder(fs::EntryId) const override { return false; }
    bool isDeleted(fs::EntryId) const override { return false; }
    fs::EntryFacts facts(fs::EntryId id) const override {
        fs::EntryFacts out;
        out.name = files[id].name;
        out.size = files[id].layout.size;
        out.modified = 132000000000000000;
        return out;
    }
    EntryDisplayText displayText(fs::EntryId) const override { return {}; }
    // The metadata of file id: 16 bytes at 0x100 * (id + 1).
    std::optional<fs::ByteRange> layoutSource(fs::EntryId id) const override {
        if (!files[id].sourced) return std::nullopt;
        return fs::ByteRange{0x100 * (id + 1), 16};
    }
    // For a sourced file the bytes passed in must be the 16 disk bytes at its metadata offset, so
    // the save must have read that range before asking for the layout.
    std::optional<fs::DataLayout> layout(fs::EntryId id,
                                         std::span<const uint8_t> source) const override {
        if (files[id].noLayout) return std::nullopt;
        if (files[id].sourced) {
            const auto range = *layoutSource(id);
            if (source.size() != range.length ||
                !std::equal(source.begin(), source.end(), disk.begin() + range.offset))
                return std::nullopt;  // extract() then writes "wrong" and the test fails
        }
        return files[id].layout;
    }
    // Virtual so StopOnRead can hook every read. The first check compares the length with the room
    // left instead of adding offset and length, so a huge offset cannot wrap around. Any read that
    // touches kUnreadable fails as a whole, so a read that also covers a neighbour's data fails
    // with it, yet the test expects "beside-the-damage" to come out whole.
    virtual Status readBytes(uint64_t offset, std::span<uint8_t> bytes) const {
        if (offset > disk.size() || bytes.size() > disk.size() - offset)
            return ioError("past the end");
        if (offset <= kUnreadable && kUnreadable < offset + bytes.size())
            return ioError("unreadable");
        std::copy_n(disk.begin() + static_cast<ptrdiff_t>(offset), bytes.size(), bytes.begin());
        return {};
    }
    // With an image file of the disk, writes take its bytes straight from the file where
    // no damage lies in the way.
    std::optional<KernelSource> mapBytes(uint64_t offset, uint64_t length) const {
        if (image == nullptr || (offset <= kUnreadable && kUnreadable < offset + length))
            return std::nullopt;
        auto source = image->kernelSourceAt(offset, length);
        if (source) ++lent;
        return source;
    }
    const readWriteInterface* image = nullptr;
    // Mutable and atomic because the const mapBytes increments it, possibly from several writers.
    mutable std::atomic<int> lent{0};
    // A file with a layout gets a single 'w' from extract, so saving it through extract instead of
    // its layout fails the byte comparison; only noLayout files get their real bytes here.
    Status extract(fs::EntryId id, const FileHandle& out, Progress&) override {
        if (!files[id].noLayout) return out.writeAt(0, std::span<const uint8_t>(test::Bytes{'w'}));
        return out.writeAt(0, expected(id));
    }
    // Builds the expected bytes: inline bytes first, then each piece (zeros for a hole), then
    // zero-padded or cut to the layout size. "inline-tail-hole" gives 10 'j' then 40 zeros;
    // "sparse" gives 4096 zeros, 10 disk bytes from 0x19000, then zeros up to 10000.
    std::vector<uint8_t> expected(fs::EntryId id) const {
        const fs::DataLayout& layout = files[id].layout;
        std::vector<uint8_t> out = layout.inlineBytes;
        for (const fs::DataPiece& piece : layout.pieces) {
            if (piece.volumeOffset == fs::kHole)
                out.resize(out.size() + piece.length, 0);
            else
                out.insert(
                    out.end(), disk.begin() + static_cast<ptrdiff_t>(piece.volumeOffset),
                    disk.begin() + static_cast<ptrdiff_t>(piece.volumeOffset + piece.length));
        }
        out.resize(layout.size, 0);
        return out;
    }
    void add(std::string name, fs::DataLayout layout, bool sourced = false, bool noLayout = false) {
        files.push_back({std::move(name), std::move(layout), sourced, noLayout});
    }
};

// The whole first level saved into folder on this many writers.
fs::RecoverReport saveOnWriters(fs::FileSystem& volume, const std::string& folder,
                                unsigned writers) {
    // Runs recoverEntries with the given number of writer threads and parallel extraction turned
    // on.
    Progress progress;
    fs::RecoverOptions options;
    options.threads = writers;
    options.parallelExtract = true;
    return fs::recoverEntries(volume, volume.topLevel(), folder, progress, options);
}

TEST(Recover, FilesSavedByTheirLayoutsAreByteIdenticalOnOneAndOnSeveralWriters) {
    LaidOutFileSystem volume;
    const uint64_t hole = fs::kHole;
    // A DataLayout is given as size, inline bytes, then pieces of volume offset and length.
    volume.add("inline.txt", {100, test::Bytes(100, 'i'), {}});
    volume.add("inline-tail-hole.txt", {50, test::Bytes(10, 'j'), {}});
    // interleaved-a covers 0x10000 to 0x11388 and then 0x18000; interleaved-b at 0x11400 lies in
    // the gap, so one read spanning a's pieces also covers b's data.
    volume.add("interleaved-a", {8000, {}, {{0x10000, 5000}, {0x18000, 3000}}}, true);
    volume.add("interleaved-b", {100, {}, {{0x11400, 100}}}, true);
    volume.add("sparse", {10000, {}, {{hole, 4096}, {0x19000, 10}}});
    // Runs from 0x100000 to 0xA00003, so it stays clear of kUnreadable at 0xB00000.
    volume.add("bigger-than-a-read", {9 * 1024 * 1024 + 3, {}, {{0x100000, 9 * 1024 * 1024 + 3}}});
    volume.add("extracted", {700, {}, {{0x20000, 700}}}, false, true);
    volume.add("empty", {0, {}, {}});
    // Ends 4096 bytes before kUnreadable: close enough to share a read with "damaged", yet
    // readable on its own.
    volume.add("beside-the-damage", {4096, {}, {{LaidOutFileSystem::kUnreadable - 8192, 4096}}});
    // Starts 100 bytes before kUnreadable, so every read of its data fails and mapBytes never
    // lends it.
    volume.add("damaged", {4096, {}, {{LaidOutFileSystem::kUnreadable - 100, 4096}}});
    volume.add("cut-tail", {4000, {}, {{0x30000, 4000}}});

    // An image file of the same bytes, opened so mapped runs can lend its ranges to the writers.
    test::TempFile imageFile(volume.disk, ".raw");
    FileReadSeekFlat image;
    ASSERT_TRUE(image.open(imageFile.path()));
    // Four runs: one and two writers, each with and without the image. lent is never reset, so the
    // two runs without mapping come first to keep lent at 0 for them.
    for (auto [threads, mapped] : {std::pair{1u, false}, {2u, false}, {1u, true}, {2u, true}}) {
        SCOPED_TRACE(std::to_string(threads) +
                     (mapped ? " writers from the image file" : " writers"));
        volume.image = mapped ? &image : nullptr;
        test::TempFolder out;
        const auto report = saveOnWriters(volume, out.path(), threads);
        for (fs::EntryId id = 0; id < volume.files.size(); ++id) {
            const std::string& name = volume.files[id].name;
            // "damaged" has no complete file to compare; it is checked below.
            if (name == "damaged") continue;
            EXPECT_EQ(test::readWholeFile(out.path() + "/" + name), volume.expected(id)) << name;
            struct stat info {};
            ASSERT_EQ(::stat((out.path() + "/" + name).c_str(), &info), 0);
            EXPECT_EQ(info.st_mtime, 1555526400) << name;
        }
        // The unreadable file never looks complete and is reported.
        EXPECT_FALSE(std::filesystem::exists(out.path() + "/damaged"));
        EXPECT_TRUE(std::filesystem::exists(out.path() + "/damaged.partial"));
        ASSERT_EQ(report.failures.size(), 1u);
        EXPECT_EQ(report.failures[0].path, out.path() + "/damaged");
        // Eleven files are added and all except "damaged" are written, so 10.
        EXPECT_EQ(report.filesWritten, volume.files.size() - 1);
        EXPECT_EQ(volume.lent > 0, mapped);
    }
}

TEST(Recover, AStopDuringALaidOutSaveLeavesNoFileThatLooksComplete) {
    // Stops once the first read of data is asked for: "c" has had half its pieces.
    struct StopOnRead : LaidOutFileSystem {
        Progress* progress = nullptr;
        Status readBytes(uint64_t offset, std::span<uint8_t> bytes) const override {
            progress->requestStop();
            return LaidOutFileSystem::readBytes(offset, bytes);
        }
    };
    StopOnRead stopping;
    // The two pieces of "c" lie far apart, so they need separate reads, and the stop comes after
    // the first.
    stopping.add("c", {8192, {}, {{0x50000, 4096}, {0x900000, 4096}}});
    stopping.add("b", {4096, {}, {{0xA00000, 4096}}});  // far away: a read of its own
    test::TempFolder out;
    Progress progress;
    stopping.progress = &progress;
    const auto report = fs::recoverEntries(stopping, stopping.topLevel(), out.path(), progress);
    EXPECT_TRUE(report.stopped);
    EXPECT_FALSE(std::filesystem::exists(out.path() + "/b"));
    EXPECT_FALSE(std::filesystem::exists(out.path() + "/c"));
    EXPECT_TRUE(std::filesystem::exists(out.path() + "/c.partial"));
}

// Folders of many laid-out files, their data placed either folder by folder or with the
// folders' files taking turns on the disk (so every read crosses all folders); a few files
// on the first level, one of them with a name already taken in the output folder.
class FoldersOfFiles : public LaidOutFileSystem {
public:
    // 3 folders of 300 files each: 900 files in folders plus two on the first level.
    static constexpr size_t kFolders = 3, kPerFolder = 300;
    std::vector<fs::EntryId> top;
    std::vector<std::vector<fs::EntryId>> inFolder;

    // The folders are added first, so folder f has id f; children() and isFolder() rely on ids
    // below kFolders being the folders.
    explicit FoldersOfFiles(bool takingTurns) : inFolder(kFolders) {
        for (size_t f = 0; f < kFolders; ++f) {
            top.push_back(files.size());
            add("folder" + std::to_string(f), {});
        }
        for (size_t f = 0; f < kFolders; ++f)
            for (size_t j = 0; j < kPerFolder; ++j) {
                // slot picks where the file's data lies. Taking turns, folder 1's third file (j =
                // 2) gets slot 2 * 3 + 1 = 7; folder by folder it gets 1 * 300 + 2 = 302. Data
                // starts at 0x10000 + slot * 8192 with a length of 1 + slot * 37 % 8000, at most
                // 8000, so no two files overlap.
                const size_t slot = takingTurns ? j * kFolders + f : f * kPerFolder + j;
                inFolder[f].push_back(files.size());
                // Every 100th name repeats, so the plan numbers it.
                add(j % 100 == 7 ? "again.txt" : "f" + std::to_string(j) + ".bin",
                    {1 + slot * 37 % 8000, {}, {{0x10000 + slot * 8192, 1 + slot * 37 % 8000}}},
                    j % 2 == 0);
            }
        // taken.txt is written into the output folder by the test before the save; free.txt has no
        // clash.
        for (const char* name : {"taken.txt", "free.txt"}) {
            top.push_back(files.size());
            // top.size() is 4 for taken.txt and 5 for free.txt after the push, so their data lies
            // at different offsets.
            add(name, {300, {}, {{0x700000 + top.size() * 8192, 300}}});
        }
    }
    std::vector<fs::EntryId> topLevel() const override { return top; }
    std::vector<fs::EntryId> children(fs::EntryId id) const override {
        return id < kFolders ? inFolder[id] : std::vector<fs::EntryId>{};
    }
    bool isFolder(fs::EntryId id) const override { return id < kFolders; }
    // The base facts leave folder unset; it is filled from isFolder here.
    fs::EntryFacts facts(fs::EntryId id) const override {
        fs::EntryFacts out = LaidOutFileSystem::facts(id);
        out.folder = isFolder(id);
        return out;
    }
};

TEST(Recover, ManyFilesInSeveralFoldersAreEachWrittenOnceWhateverTheWritersAndDiskOrder) {
    for (bool takingTurns : {false, true}) {
        FoldersOfFiles volume(takingTurns);
        test::TempFile imageFile(volume.disk, ".raw");
        FileReadSeekFlat image;
        ASSERT_TRUE(image.open(imageFile.path()));
        volume.image = &image;
        for (unsigned threads : {1u, 2u, 3u, 4u}) {
            SCOPED_TRACE((takingTurns ? "folders taking turns, " : "folder by folder, ") +
                         std::to_string(threads) + " writers");
            test::TempFolder out;
            test::writeWholeFile(out.path() + "/taken.txt", test::Bytes{'u', 's', 'e', 'r'});
            const auto report = saveOnWriters(volume, out.path(), threads);
            EXPECT_TRUE(report.failures.empty());
            EXPECT_EQ(report.filesWritten,
                      FoldersOfFiles::kFolders * FoldersOfFiles::kPerFolder + 2);
            size_t onDisk = 0;
            for (const auto& item : std::filesystem::recursive_directory_iterator(out.path()))
                onDisk += item.is_regular_file() ? 1 : 0;
            // One more regular file than were written: the user's own taken.txt.
            EXPECT_EQ(onDisk, report.filesWritten + 1);
            for (size_t f = 0; f < FoldersOfFiles::kFolders; ++f) {
                const std::string folder = out.path() + "/folder" + std::to_string(f) + "/";
                // j = 7, 107 and 207 are each named "again.txt"; in folder order the first keeps
                // the name and the next get (2) and (3), whatever the number of writers.
                unsigned again = 0;
                for (fs::EntryId id : volume.inFolder[f]) {
                    std::string name = volume.files[id].name;
                    if (name == "again.txt" && ++again > 1)
                        name = "again (" + std::to_string(again) + ").txt";
                    ASSERT_EQ(test::readWholeFile(folder + name), volume.expected(id)) << name;
                }
            }
            EXPECT_EQ(test::readWholeFile(out.path() + "/taken.txt"),
                      (test::Bytes{'u', 's', 'e', 'r'}));
            // top[kFolders] is taken.txt's id; its data goes to the numbered name, and the user's
            // bytes stay.
            EXPECT_EQ(test::readWholeFile(out.path() + "/taken (2).txt"),
                      volume.expected(volume.top[FoldersOfFiles::kFolders]));
        }
    }
}

// Stands in for the recovery mode page with a volume of the test file system.
class ModePage : public ui::Page, public browser::VolumeSource {
public:
    explicit ModePage(ui::Platform& platform) : Page(platform, 136) {}
    // Reports a raw volume, the kind the "table" type registers for, with the standard mode.
    VolumeInfo browsedVolume() const override {
        return {"RAW", "", "0", "1", 0, FileSystemKind::Raw};
    }
    fs::ParseMode browsedMode() const override { return fs::ParseMode::Standard; }
    // goNext makes the dialog the current child; child() returns it as a Page, so it is cast back.
    browser::VolumeScanDlg* open() {
        goNext(std::make_unique<browser::VolumeScanDlg>(platform_));
        return dynamic_cast<browser::VolumeScanDlg*>(child());
    }
};

TEST(Recover, TheBrowsersSaveOfARegisteredFileSystemSaysWhatCouldNotBeSaved) {
    // Registers a type whose open ignores the volume and returns sampleTree, so the dialog browses
    // the table.
    fs::FileSystemType type;
    type.name = "table";
    type.volumeKinds = {FileSystemKind::Raw};
    type.modes = {fs::ParseMode::Standard};
    type.open = [](const VolumeView&, const VolumeInfo&,
                   const fs::OpenOptions&) -> std::unique_ptr<fs::FileSystem> {
        return sampleTree();
    };
    fs::registerFileSystem(type);
    Session session;
    // 4096 zero bytes give the session a reader; the table never reads them.
    session.reader = std::make_unique<MemorySectorSource>(std::vector<uint8_t>(4096));
    test::ScriptedPlatform platform;
    test::TempFolder out;
    {
        ModePage mode(platform);
        mode.setSession(session);
        mode.initialise();
        browser::VolumeScanDlg* page = mode.open();
        // Waits for the dialog's opening work to finish before its tree is used.
        page->worker().join();
        // The root holds the two first-level entries, docs and top.bin.
        ASSERT_EQ(page->tree.children(page->rootItem()).size(), 2u);
        page->tree.selectTreeItem(page->rootItem());
        // Queues the folder and the Yes answer the save will ask the platform for.
        platform.folders.push_back(out.path());
        platform.answers.push_back(ui::Answer::Yes);
        page->command(browser::VolumeScanDlg::kSave);
        page->worker().join();
        // 44 characters is exactly "work done", two line breaks and "1 file could not be saved:
        // broken".
        EXPECT_EQ(platform.texts().back().substr(0, 44),
                  "work done\n\n1 file could not be saved: broken");
        EXPECT_EQ(page->control(browser::VolumeScanDlg::kStatus).text,
                  "1 file could not be saved: broken");
        EXPECT_TRUE(std::filesystem::exists(out.path() + "/docs/a.txt"));
    }
    // The registry outlives the test, so "table" is removed for the next test to register again.
    fs::unregisterFileSystem("table");
}

// The browser's save keeps "work done" when only deleted files lost their data, and says
// how many, apart from failures.
TEST(Recover, TheBrowsersSaveTellsLostDeletedFilesApartFromFailures) {
    fs::FileSystemType type;
    type.name = "table";
    type.volumeKinds = {FileSystemKind::Raw};
    type.modes = {fs::ParseMode::Standard};
    type.open = [](const VolumeView&, const VolumeInfo&,
                   const fs::OpenOptions&) -> std::unique_ptr<fs::FileSystem> {
        auto table = std::make_unique<TableFileSystem>();
        table->add("kept.txt", false);
        table->entries[table->add("gone", false)].deleted = true;
        return table;
    };
    fs::registerFileSystem(type);
    Session session;
    session.reader = std::make_unique<MemorySectorSource>(std::vector<uint8_t>(4096));
    test::ScriptedPlatform platform;
    test::TempFolder out;
    {
        ModePage mode(platform);
        mode.setSession(session);
        mode.initialise();
        browser::VolumeScanDlg* page = mode.open();
        page->worker().join();
        page->tree.selectTreeItem(page->rootItem());
        platform.folders.push_back(out.path());
        platform.answers.push_back(ui::Answer::Yes);
        page->command(browser::VolumeScanDlg::kSave);
        page->worker().join();
        const std::string shown = platform.texts().back();
        // rfind with position 0 checks that the shown text starts with this.
        EXPECT_EQ(shown.rfind("work done\n\n1 deleted file was not recovered whole", 0), 0u)
            << shown;
        EXPECT_EQ(shown.find("could not be saved"), std::string::npos) << shown;
        EXPECT_TRUE(std::filesystem::exists(out.path() + "/kept.txt"));
        EXPECT_TRUE(std::filesystem::exists(out.path() + "/gone.partial"));
    }
    fs::unregisterFileSystem("table");
}

// Exit while a save runs: the worker is stopped and joined before the process ends, so it
// never reads through a reader that is being destroyed.
TEST(Recover, ExitWaitsForTheRunningSave) {
    struct ExitWatch : test::ScriptedPlatform {
        void exitProcess(int code) override {
            // Records whether the save's worker still ran at the moment the process exits.
            busyAtExit = busy();
            exited = true;
            ScriptedPlatform::exitProcess(code);
        }
        std::function<bool()> busy;
        std::atomic<bool> exited{false};
        bool busyAtExit = true;
    } platform;
    fs::FileSystemType type;
    type.name = "table";
    type.volumeKinds = {FileSystemKind::Raw};
    type.modes = {fs::ParseMode::Standard};
    type.open = [](const VolumeView&, const VolumeInfo&,
                   const fs::OpenOptions&) -> std::unique_ptr<fs::FileSystem> {
        return sampleTree();
    };
    fs::registerFileSystem(type);
    Session session;
    session.reader = std::make_unique<MemorySectorSource>(std::vector<uint8_t>(4096));
    test::TempFolder out;
    {
        ModePage mode(platform);
        mode.setSession(session);
        mode.initialise();
        browser::VolumeScanDlg* page = mode.open();
        page->worker().join();
        // Set only after the opening work is joined, so busy() reports the save's worker.
        platform.busy = [page] { return page->worker().running(); };
        page->tree.selectTreeItem(page->rootItem());
        platform.folders.push_back(out.path());
        platform.answers = {ui::Answer::Yes, ui::Answer::Yes};
        std::thread exitThread;
        {
            // The save's first report waits for the interface thread, held here.
            std::unique_lock interfaceThread(platform.interfaceThread);
            page->command(browser::VolumeScanDlg::kSave);
            // The cancel runs on its own thread: if it waits for the worker while this thread
            // holds the lock the worker needs, neither could go on.
            exitThread = std::thread([page] { page->command(ui::Page::kCancel); });
            while (!platform.exited && !page->worker().stopRequested) std::this_thread::yield();
        }
        exitThread.join();
        EXPECT_TRUE(platform.exited);
        // The worker had finished before exitProcess ran.
        EXPECT_FALSE(platform.busyAtExit);
    }
    fs::unregisterFileSystem("table");
}

}  // namespace
}  // namespace prendle

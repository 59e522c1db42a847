// Reads at offsets through layouts and extractions, hashes, bodyfile and CSV texts, and the
// mount's tree of names.
#include <gtest/gtest.h>

#include <cstring>

#include "fs/common/entry_reader.h"
#include "analyst/listing.h"
#include "mount/mount_tree.h"
#include "support/function_source.h"

// Test files are written with designated initializers naming only what each case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace prendle {
namespace {

// A volume of bytes in memory whose files are either laid out on it or extracted.
class MemoryFileSystem : public fs::FileSystem {
public:
    // One entry. Whether layout is set chooses between the two ways an EntryReader reads a file:
    // from the volume, or through extract.
    struct File {
        std::string name;
        bool folder = false;
        bool deleted = false;
        bool link = false;
        std::optional<fs::DataLayout> layout;  // nullopt: extract() writes content
        std::string content;                   // what extract() writes
        bool extractFails = false;             // writes half of content, then fails
        // Ids of this entry's children, filled by add when this entry is given as the parent.
        std::vector<fs::EntryId> children;
    };
    // Indexed by EntryId; add returns the index each file got.
    std::vector<File> files;
    std::vector<fs::EntryId> top;
    // The volume's bytes. Reads past these 64 KiB fail in readBytes, although the base class is
    // told a far larger size.
    std::vector<uint8_t> volume = std::vector<uint8_t>(64 * 1024);
    uint64_t unreadableFrom = ~uint64_t{0};  // volume reads reaching this byte fail

    // The base gets a volume of UINT64_MAX/2 bytes read through readBytes, so the only limits are
    // the vector's size and unreadableFrom.
    MemoryFileSystem()
        : fs::FileSystem(test::functionVolume(
              UINT64_MAX / 2, [this](uint64_t offset, std::span<uint8_t> bytes) {
                  return readBytes(offset, bytes);
              })) {
        // Each byte holds i*7 + i/256 cut to eight bits, so a piece read from a wrong offset
        // shows. Byte 1 holds 7, and byte 256 holds 1793 mod 256 = 1.
        for (size_t i = 0; i < volume.size(); ++i)
            volume[i] = static_cast<uint8_t>(i * 7 + i / 256);
    }
    fs::EntryId add(File file, fs::EntryId parent = fs::kNoEntry) {
        files.push_back(std::move(file));
        const fs::EntryId id = files.size() - 1;
        (parent == fs::kNoEntry ? top : files[parent].children).push_back(id);
        return id;
    }
    Result<fs::ParseSummary> parse(fs::ParseMode, Progress&) override { return fs::ParseSummary{}; }
    std::vector<fs::EntryId> topLevel() const override { return top; }
    std::vector<fs::EntryId> children(fs::EntryId id) const override { return files[id].children; }
    uint64_t entryCount() const override { return files.size(); }
    bool usable(fs::EntryId id) const override { return id < files.size(); }
    bool isFolder(fs::EntryId id) const override { return files[id].folder; }
    bool isDeleted(fs::EntryId id) const override { return files[id].deleted; }
    fs::EntryFacts facts(fs::EntryId id) const override {
        fs::EntryFacts out;
        const File& file = files[id];
        out.name = file.name;
        out.folder = file.folder;
        out.deleted = file.deleted;
        out.link = file.link;
        // A layout file reports the layout's size, and any other file the length of its content.
        out.size = file.layout ? file.layout->size : file.content.size();
        out.modified = 133000000000000000;  // 2022-06-19T13:46:40Z
        out.accessed = 133000000001234567;
        return out;
    }
    EntryDisplayText displayText(fs::EntryId) const override { return {}; }
    // Writes content at offset 0 of out. A failing file writes its first half and then returns an
    // I/O error.
    Status extract(fs::EntryId id, const FileHandle& out, Progress&) override {
        const File& file = files[id];
        auto bytes =
            std::span(reinterpret_cast<const uint8_t*>(file.content.data()), file.content.size());
        if (file.extractFails) {
            (void)out.writeAt(0, bytes.first(bytes.size() / 2));
            return ioError("cluster 12 cannot be read");
        }
        return out.writeAt(0, bytes);
    }
    // The byte span is ignored; each file returns its stored layout, or nullopt for a file to be
    // extracted.
    std::optional<fs::DataLayout> layout(fs::EntryId id, std::span<const uint8_t>) const override {
        return files[id].layout;
    }
    Status readBytes(uint64_t offset, std::span<uint8_t> bytes) const {
        // A read fails if it would pass the vector's end or reach past unreadableFrom. The message
        // names the sector of the first byte: offset 8000 gives sector 15.
        if (offset + bytes.size() > volume.size() || offset + bytes.size() > unreadableFrom)
            return ioError("sector " + std::to_string(offset / 512) + " unreadable");
        std::memcpy(bytes.data(), volume.data() + offset, bytes.size());
        return {};
    }
    // What a save of the file holds, built from the layout by hand.
    std::vector<uint8_t> expected(fs::EntryId id) const {
        const File& file = files[id];
        // A file without a layout saves as its content.
        if (!file.layout) return {file.content.begin(), file.content.end()};
        // Inline bytes come first, then each piece in order, with a hole as zeros. resize then
        // cuts a piece that runs past the size, or pads with zeros. For "mixed": 3 + 1000 + 2000 +
        // 3000 = 6003 bytes, padded to 9000.
        std::vector<uint8_t> out = file.layout->inlineBytes;
        for (const fs::DataPiece& piece : file.layout->pieces)
            for (uint64_t i = 0; i < piece.length; ++i)
                out.push_back(piece.volumeOffset == fs::kHole ? 0 : volume[piece.volumeOffset + i]);
        out.resize(file.layout->size, 0);
        return out;
    }
};

fs::DataLayout layoutOf(uint64_t size, std::vector<uint8_t> inlineBytes,
                        std::vector<fs::DataPiece> pieces) {
    fs::DataLayout layout;
    layout.size = size;
    layout.inlineBytes = std::move(inlineBytes);
    layout.pieces = std::move(pieces);
    return layout;
}

// Reads from offset 0 in step-sized calls until a read gives 0 bytes or fails; a failure also
// fails the test.
std::vector<uint8_t> readWhole(const fs::OpenEntry& entry, size_t step) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buffer(step);
    for (uint64_t at = 0;;) {
        auto read = entry.readAt(at, buffer);
        EXPECT_TRUE(read.ok()) << read.error().message;
        if (!read || read.value() == 0) break;
        out.insert(out.end(), buffer.begin(),
                   buffer.begin() + static_cast<ptrdiff_t>(read.value()));
        // at advances by the count actually read, so a short read resumes at the next byte.
        at += read.value();
    }
    return out;
}

TEST(EntryReaderTest, ReadsLayoutsAtEveryOffsetAsASaveWritesThem) {
    MemoryFileSystem volume;
    const fs::EntryId mixed = volume.add(
        {.name = "mixed",
         .layout =
             layoutOf(9000, {1, 2, 3},
                      {{4096, 1000}, {fs::kHole, 2000}, {10000, 3000}})});  // zeros past the pieces
    const fs::EntryId cut = volume.add(
        {.name = "cut", .layout = layoutOf(1500, {}, {{512, 4096}})});  // a piece past the size
    // "cut" expects only the first 1500 bytes of its 4096-byte piece from offset 512, and "empty"
    // expects its first read to give 0 bytes.
    const fs::EntryId empty = volume.add({.name = "empty", .layout = layoutOf(0, {}, {})});
    fs::EntryReader reader(volume, true);
    for (fs::EntryId id : {mixed, cut, empty}) {
        auto opened = reader.open(id);
        ASSERT_TRUE(opened.ok());
        EXPECT_FALSE(opened.value()->extracted());
        // Steps of 1, 7, 4096 and 65536 bytes cross the piece edges at different points, and each
        // must give exactly what expected() builds.
        for (size_t step : {1u, 7u, 4096u, 65536u})
            EXPECT_EQ(readWhole(*opened.value(), step), volume.expected(id))
                << id << " by " << step;
    }
}

TEST(EntryReaderTest, AnUnreadablePieceIsAnErrorThatSaysWhere) {
    MemoryFileSystem volume;
    // Reads reaching past byte 8192 fail, so the piece at 0 reads but the piece from 8000 to 11000
    // cannot.
    volume.unreadableFrom = 8192;
    const fs::EntryId id =
        volume.add({.name = "damaged", .layout = layoutOf(6000, {}, {{0, 3000}, {8000, 3000}})});
    fs::EntryReader reader(volume, false);
    auto opened = reader.open(id);
    ASSERT_TRUE(opened.ok());
    std::vector<uint8_t> buffer(6000);
    // The readable part comes first; a read starting at the damage fails.
    auto first = opened.value()->readAt(0, buffer);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.value(), 3000u);
    auto second = opened.value()->readAt(3000, buffer);
    ASSERT_FALSE(second.ok());
    // The message gives the failed piece's range within the file, 3000 to 6000, not its place on
    // the volume.
    EXPECT_NE(second.error().message.find("bytes 3000 to 6000"), std::string::npos)
        << second.error().message;
}

TEST(EntryReaderTest, FilesWithoutLayoutAreExtractedOnceAndAFailureKeepsTheGoodPart) {
    MemoryFileSystem volume;
    const fs::EntryId whole = volume.add({.name = "packed", .content = std::string(5000, 'p')});
    const fs::EntryId broken =
        volume.add({.name = "broken", .content = std::string(4000, 'b'), .extractFails = true});
    fs::EntryReader reader(volume, false);
    auto opened = reader.open(whole);
    ASSERT_TRUE(opened.ok());
    // Without a layout, the file is extracted and then read back.
    EXPECT_TRUE(opened.value()->extracted());
    // Steps of 999 read the 5000 bytes as five full reads and one read of 5 bytes.
    EXPECT_EQ(readWhole(*opened.value(), 999), volume.expected(whole));

    auto damaged = reader.open(broken);
    ASSERT_TRUE(damaged.ok());
    std::vector<uint8_t> buffer(4000);
    auto read = damaged.value()->readAt(0, buffer);
    ASSERT_TRUE(read.ok());
    // Half of the 4000 bytes, 2000, were written before the failure, and those are returned.
    EXPECT_EQ(read.value(), 2000u);
    auto past = damaged.value()->readAt(2000, buffer);
    ASSERT_FALSE(past.ok());
    // A read beyond the good part fails with the extraction's own message.
    EXPECT_NE(past.error().message.find("cluster 12"), std::string::npos);
}

TEST(HashTest, KnownVectorsAndOneReadPerFileOnEveryThread) {
    analyst::HashChoice all{true, true, true};
    const std::string abc = "abc";
    // The three well-known digests of "abc" check each algorithm before the threaded run.
    const analyst::FileHashes hashes =
        analyst::hashBytes({reinterpret_cast<const uint8_t*>(abc.data()), abc.size()}, all);
    EXPECT_EQ(hashes.md5, "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hashes.sha1, "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(hashes.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    MemoryFileSystem volume;
    std::vector<fs::EntryId> ids;
    // Even i gets a layout of i*997 bytes at volume offset i*100, and odd i gets content of i*31
    // bytes. i = 38 reaches 3800 + 37886 = 41686, inside the 64 KiB volume.
    for (int i = 0; i < 40; ++i)
        ids.push_back(i % 2 == 0
                          ? volume.add({.name = "l" + std::to_string(i),
                                        .layout = layoutOf(static_cast<uint64_t>(i) * 997, {},
                                                           {{static_cast<uint64_t>(i) * 100,
                                                             static_cast<uint64_t>(i) * 997}})})
                          : volume.add({.name = "x" + std::to_string(i),
                                        .content = std::string(static_cast<size_t>(i) * 31, 'x')}));
    ids.push_back(volume.add({.name = "bad", .content = "abcd", .extractFails = true}));
    fs::EntryReader reader(volume, true);
    Progress quiet;
    // SHA-256 only, on 4 threads. got[i] belongs to ids[i], as the loop below relies on.
    const auto got = analyst::hashFiles(reader, ids, {false, false, true}, quiet, 4);
    ASSERT_EQ(got.size(), ids.size());
    for (size_t i = 0; i + 1 < ids.size(); ++i)
        EXPECT_EQ(got[i].sha256,
                  analyst::hashBytes(volume.expected(ids[i]), {false, false, true}).sha256);
    // The failing file gets no digest, and its failure carries the extraction message.
    EXPECT_TRUE(got.back().sha256.empty());
    EXPECT_NE(got.back().failure.find("cluster 12"), std::string::npos);
}

// A damaged size of petabytes over a few holes is refused, not read for days; a link that
// claims such a size gives its target from its first bytes.
TEST(HashTest, AFileLongerThanTheLimitIsNotReadAndALinkOnlyAtItsStart) {
    MemoryFileSystem volume;
    // A size of 2^53 = 9007199254740992 bytes, backed only by 4096 bytes of data and an 8192-byte
    // hole.
    const fs::EntryId huge =
        volume.add({.name = "huge",
                    .layout = layoutOf(uint64_t{1} << 53, {}, {{0, 4096}, {fs::kHole, 8192}})});
    const fs::EntryId link =
        volume.add({.name = "to",
                    .link = true,
                    .layout = layoutOf(uint64_t{1} << 53, {'a', '/', 'b', 0, 'x'}, {})});
    fs::EntryReader reader(volume, true);
    Progress quiet;
    // The limit comes from the 64 KiB volume's size. The huge file is refused with no digest, and
    // its size is named in the failure.
    const auto got = analyst::hashFiles(reader, {huge}, {true, false, false}, quiet, 1,
                                        analyst::hashLimitFor(volume.volume.size()));
    EXPECT_TRUE(got[0].md5.empty());
    EXPECT_NE(got[0].failure.find("9007199254740992 bytes"), std::string::npos) << got[0].failure;
    // A 1 MiB volume gets 4 GiB, and a 10 GiB volume gets four times its size, 40 GiB.
    EXPECT_EQ(analyst::hashLimitFor(1 << 20), uint64_t{4} << 30);
    EXPECT_EQ(analyst::hashLimitFor(uint64_t{10} << 30), uint64_t{40} << 30);
    // The link's inline bytes end at the zero byte, so the target is "a/b" and the 'x' after it is
    // left out.
    EXPECT_EQ(analyst::readLinkTarget(reader, link), "a/b");
}

TEST(HashTest, ChoiceNamesEachDigestOnceAndRefusesOthers) {
    struct Case {
        const char* text;
        bool ok, md5, sha1, sha256;
    } cases[] = {{"md5", true, true, false, false},
                 {"sha1,SHA256", true, false, true, true},
                 {"md5,sha1,sha256,", true, true, true, true},
                 {"sha-256", true, false, false, true},
                 {"crc32", false, false, false, false},
                 {"", false, false, false, false},
                 {",", false, false, false, false}};
    for (const Case& c : cases) {
        // Names are matched without regard to case, and "sha-256" counts as sha256. A trailing
        // comma is allowed, but an empty list, a lone comma or an unknown name is refused.
        auto choice = analyst::parseHashChoice(c.text);
        ASSERT_EQ(choice.ok(), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(choice.value().md5, c.md5) << c.text;
        EXPECT_EQ(choice.value().sha1, c.sha1) << c.text;
        EXPECT_EQ(choice.value().sha256, c.sha256) << c.text;
    }
}

TEST(BodyfileTest, TimesModesAndNamesAsFlsWritesThem) {
    EXPECT_EQ(analyst::unixSecondsText(0), "0");
    // Times count 100 ns units. 116444736000000000 is the count at 1970, so it gives 0, the same
    // as a raw 0.
    EXPECT_EQ(analyst::unixSecondsText(116444736000000000), "0");  // 1970-01-01 exactly
    // 133000000001234567 − 116444736000000000 = 16555264001234567 units: 1655526400 s, with
    // 1234567 units left over as seven fraction digits.
    EXPECT_EQ(analyst::unixSecondsText(133000000001234567), "1655526400.1234567");
    // Trailing zeros of the fraction are dropped, so 5000000 units give .5.
    EXPECT_EQ(analyst::unixSecondsText(133000000005000000), "1655526400.5");
    EXPECT_EQ(analyst::unixSecondsText(116444735990000000), "-1");  // 1969, kept, not 0
    // 1950-06-11T00:16:40.8765432Z lies 617240599.1234568 s before 1970.
    EXPECT_EQ(analyst::unixSecondsText(110272330008765432), "-617240599.1234568");

    fs::EntryFacts file, folder, link, readOnly;
    folder.folder = true;
    link.link = true;
    readOnly.attributes = 1;
    fs::MetadataFacts none, ext, setuid;
    ext.mode = 0100644;
    setuid.mode = 0104755;
    // Without a metadata mode, the text is the type letter twice and then full rwx; attribute 1
    // removes every w.
    EXPECT_EQ(analyst::modeText(file, none), "r/rrwxrwxrwx");
    EXPECT_EQ(analyst::modeText(folder, none), "d/drwxrwxrwx");
    EXPECT_EQ(analyst::modeText(link, none), "l/lrwxrwxrwx");
    EXPECT_EQ(analyst::modeText(readOnly, none), "r/rr-xr-xr-x");
    // Mode 0100644 gives rw-r--r--, and 0104755 shows the set-user-id bit as s in the owner's
    // execute place.
    EXPECT_EQ(analyst::modeText(file, ext), "r/rrw-r--r--");
    EXPECT_EQ(analyst::modeText(file, setuid), "r/rrwsr-xr-x");

    // A pipe or a line break in a name would break the line into fields or lines.
    EXPECT_EQ(analyst::bodyfileName("/a|b\nc", true), "/a^b^c (deleted)");
    // A leading slash is added when missing, and " (deleted)" only when the flag is true.
    EXPECT_EQ(analyst::bodyfileName("docs/x", false), "/docs/x");
}

TEST(BodyfileTest, OneLineWithLinkTargetBeforeTheDeletedMark) {
    MemoryFileSystem volume;
    const fs::EntryId id =
        volume.add({.name = "to", .deleted = true, .link = true, .content = "../target"});
    std::string line;
    analyst::appendBodyfileLine(line, volume, id, "/links/to", "", "../target");
    // The bodyfile fields are MD5 (0 here), the name with the link target and then the deleted
    // mark, the entry id, mode, uid and gid, and size 9 (the length of "../target"). Then come the
    // accessed, modified, changed and created times, the last two 0.
    EXPECT_EQ(line, "0|/links/to -> ../target (deleted)|" + std::to_string(id) +
                        "|l/lrwxrwxrwx|0|0|9|1655526400.1234567|1655526400|0|0\n");
}

TEST(CsvTest, FieldsWithSeparatorsQuotesOrLineBreaksAreQuoted) {
    // A field with a comma, a quote or a line break is wrapped in quotes, with each quote inside
    // doubled. An empty field stays empty.
    const std::pair<const char*, const char*> cases[] = {{"plain.txt", "plain.txt"},
                                                         {"a,b", "\"a,b\""},
                                                         {"say \"hi\"", "\"say \"\"hi\"\"\""},
                                                         {"two\nlines", "\"two\nlines\""},
                                                         {"", ""}};
    for (const auto& [text, expected] : cases) {
        std::string out;
        analyst::appendCsvField(out, text);
        EXPECT_EQ(out, expected) << text;
    }
    // {true, false, true} adds the md5 and sha256 columns and leaves out sha1; the header ends
    // with CRLF.
    EXPECT_EQ(analyst::csvHeader({true, false, true}),
              "path,kind,deleted,size,created,modified,accessed,changed,record,file_number,mode,"
              "uid,gid,md5,sha256\r\n");
}

TEST(MountTreeTest, DeletedNamesGetASuffixAndNoNameHidesAnother) {
    MemoryFileSystem volume;
    const fs::EntryId docs = volume.add({.name = "docs", .folder = true});
    // A deleted entry listed before the live one of the same name, and a live one named
    // as the deleted one's suffixed name would be.
    volume.add({.name = "a.txt", .deleted = true, .content = "old"}, docs);
    volume.add({.name = "a.txt", .content = "new"}, docs);
    volume.add({.name = "a.txt (deleted)", .content = "tricky"}, docs);
    volume.add({.name = "a.txt", .deleted = true, .content = "older"}, docs);
    // A ".." entry and a name holding a slash would break paths. The checks below make sure
    // neither appears as a child name.
    volume.add({.name = "..", .folder = true}, docs);
    volume.add({.name = "sub/slash", .content = "s"}, docs);
    std::vector<mount::MountVolume> volumes(1);
    volumes[0].fileSystem = &volume;
    const mount::MountTree tree(std::move(volumes));

    auto docsNode = tree.lookup(mount::MountTree::kRoot, "docs");
    ASSERT_TRUE(docsNode);
    std::vector<std::string> names;
    for (uint64_t child : tree.node(*docsNode).children) names.push_back(tree.node(child).name);
    // Sorted; every name unique; live names as they were.
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(names, sorted);
    // The six children added give a set of five distinct names.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 5u);
    auto live = tree.lookup(*docsNode, "a.txt");
    ASSERT_TRUE(live);
    EXPECT_FALSE(tree.node(*live).deleted);
    auto tricky = tree.lookup(*docsNode, "a.txt (deleted)");
    ASSERT_TRUE(tricky);
    EXPECT_FALSE(tree.node(*tricky).deleted);  // the live file keeps its own name
    size_t deleted = 0;
    for (uint64_t child : tree.node(*docsNode).children) {
        const mount::MountNode& node = tree.node(child);
        EXPECT_EQ(node.name.find('/'), std::string::npos);
        EXPECT_NE(node.name, "..");
        if (node.deleted) {
            ++deleted;
            EXPECT_NE(node.name.find("(deleted)"), std::string::npos) << node.name;
        }
    }
    // Both deleted a.txt entries are listed, each under a "(deleted)" name that differs from the
    // live "a.txt (deleted)".
    EXPECT_EQ(deleted, 2u);
    // pathOf joins the names from the root down.
    EXPECT_EQ(tree.pathOf(*live), "/docs/a.txt");
    EXPECT_FALSE(tree.lookup(*docsNode, "missing"));
}

TEST(MountTreeTest, OneFolderPerVolumeAndAnEmptyOneForAVolumeNotRead) {
    MemoryFileSystem first;
    first.add({.name = "x", .content = "1"});
    std::vector<mount::MountVolume> volumes(2);
    volumes[0].folderName = "0 ntfs";
    volumes[0].fileSystem = &first;
    volumes[1].folderName = "1 Unknown";
    volumes[1].problem = "no file system";
    // Each volume gets a root folder named by folderName. The second has a problem and no file
    // system, so its folder is empty.
    const mount::MountTree tree(std::move(volumes));
    auto zero = tree.lookup(mount::MountTree::kRoot, "0 ntfs");
    auto one = tree.lookup(mount::MountTree::kRoot, "1 Unknown");
    ASSERT_TRUE(zero && one);
    EXPECT_TRUE(tree.lookup(*zero, "x"));
    EXPECT_TRUE(tree.node(*one).children.empty());
}

}  // namespace
}  // namespace prendle

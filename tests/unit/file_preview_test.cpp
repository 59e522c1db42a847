// The browser's preview: the view a file opens in by its own bytes, text decoding, hex
// lines, bounded reads through a file's layout, and what a deleted file's note says.
#include "browser/file_preview.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>

#include "common/utf16.h"
#include "fs/common/entry_reader.h"
#include "support/function_source.h"

namespace prendle::browser {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Files laid out on a volume in memory; reads are counted.
class PieceFileSystem : public fs::FileSystem {
public:
    // With a layout, reads go through its pieces on the disk below, and extract() writes content,
    // which place() leaves empty. Without a layout, only extract() gives the bytes, and the size
    // comes from content.
    struct File {
        std::string name;
        bool deleted = false;
        std::optional<fs::DataLayout> layout;  // nullopt: extract() writes `content`
        Bytes content;
    };
    std::vector<File> files;
    Bytes disk = Bytes(1 << 20);
    // nullopt stands for a volume without free-space data; unallocatedRanges() then reports it as
    // unknown with the reason "no bitmap".
    std::optional<std::vector<fs::ByteRange>> free;
    // This field is mutable because the const readBytes() adds to it.
    mutable std::atomic<uint64_t> bytesRead{0};

    // The volume claims UINT64_MAX / 2 bytes, so layouts may point far past the 1 MiB disk; every
    // read lands in readBytes().
    PieceFileSystem()
        : fs::FileSystem(test::functionVolume(
              UINT64_MAX / 2, [this](uint64_t offset, std::span<uint8_t> out) {
                  return readBytes(offset, out);
              })) {}

    Result<fs::ParseSummary> parse(fs::ParseMode, Progress&) override { return fs::ParseSummary{}; }
    std::vector<fs::EntryId> topLevel() const override { return {}; }
    std::vector<fs::EntryId> children(fs::EntryId) const override { return {}; }
    uint64_t entryCount() const override { return files.size(); }
    bool usable(fs::EntryId id) const override { return id < files.size(); }
    bool isFolder(fs::EntryId) const override { return false; }
    bool isDeleted(fs::EntryId id) const override { return files[id].deleted; }
    fs::EntryFacts facts(fs::EntryId id) const override {
        fs::EntryFacts out;
        out.name = files[id].name;
        out.deleted = files[id].deleted;
        out.size = files[id].layout ? files[id].layout->size : files[id].content.size();
        return out;
    }
    EntryDisplayText displayText(fs::EntryId) const override { return {}; }
    std::optional<fs::DataLayout> layout(fs::EntryId id, std::span<const uint8_t>) const override {
        return files[id].layout;
    }
    Status readBytes(uint64_t offset, std::span<uint8_t> out) const {
        // A huge file's pieces may lie past this small disk: they read as a pattern.
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = offset + i < disk.size() ? disk[offset + i] : static_cast<uint8_t>(offset + i);
        // Every byte asked for is counted, pattern bytes included. Past the disk a byte is the low
        // eight bits of its offset, so offset 0x40000101 reads as 0x01.
        bytesRead += out.size();
        return {};
    }
    Status extract(fs::EntryId id, const FileHandle& out, Progress&) override {
        return out.writeAt(0, files[id].content);
    }
    fs::FreeSpace unallocatedRanges() const override {
        if (!free) return fs::FreeSpace::unknown("no bitmap");
        return {free, {}};
    }
    fs::EntryId add(File file) {
        files.push_back(std::move(file));
        return files.size() - 1;
    }
    // A file whose bytes lie at `at` on the disk in one piece.
    fs::EntryId place(std::string name, uint64_t at, const Bytes& bytes, bool deleted = false) {
        // at + bytes.size() must stay within the 1 MiB disk. The layout is one run starting at
        // `at` and covering the whole file.
        std::copy(bytes.begin(), bytes.end(), disk.begin() + static_cast<ptrdiff_t>(at));
        return add({std::move(name), deleted, fs::DataLayout{bytes.size(), {}, {{at, bytes.size()}}}, {}});
    }
};

// No method is overridden; the preview gets the base Progress behaviour.
class NoProgress : public Progress {};

TEST(FilePreview, TheViewFollowsTheFilesOwnBytes) {
    // The bitmap and the text below both start with BM. They differ at offset 14, where the bitmap
    // has 40 and the text has 'u'. The random block comes from a fixed seed, so every run sees the
    // same bytes.
    Bytes bmp(64, 0);
    bmp[0] = 'B', bmp[1] = 'M', bmp[14] = 40;
    Bytes webp = bytesOf(std::string_view("RIFF\x10\0\0\0WEBPVP8 ", 16));
    Bytes utf16 = {0xFF, 0xFE, 'h', 0, 'i', 0, '\n', 0};
    Bytes binary(4096);
    std::mt19937 random(7);
    for (auto& b : binary) b = static_cast<uint8_t>(random());
    struct Case {
        const char* what;
        Bytes head;
        PreviewView view;
    } cases[] = {
        {"JPEG", {0xFF, 0xD8, 0xFF, 0xE0, 0, 16}, PreviewView::Image},
        {"PNG", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0}, PreviewView::Image},
        {"GIF", bytesOf(std::string_view("GIF89a\x01\0\x01\0", 10)), PreviewView::Image},
        {"WebP", webp, PreviewView::Image},
        {"BMP", bmp, PreviewView::Image},
        {"text that starts BM", bytesOf("BMW owners' club minutes\n"), PreviewView::Text},
        {"UTF-8", bytesOf("Ünïcödé ☃ and 日本語\n"), PreviewView::Text},
        {"UTF-16 with BOM", utf16, PreviewView::Text},
        {"Latin-1", {'c', 'a', 'f', 0xE9, '\n'}, PreviewView::Text},
        {"random bytes", binary, PreviewView::Hex},
        {"text with NULs", bytesOf(std::string_view("ab\0cd\0ef", 8)), PreviewView::Hex},
        {"empty", {}, PreviewView::Text},
    };
    for (const Case& c : cases) EXPECT_EQ(previewViewFor(c.head), c.view) << c.what;
}

TEST(FilePreview, TextIsDecodedToUtf8AndACharacterCutByTheReadIsNoFault) {
    // FE FF marks big-endian UTF-16; 0x2603 is the snowman and 0x0041 is 'A'.
    const auto utf16 = decodePreviewText(Bytes{0xFE, 0xFF, 0x26, 0x03, 0, 'A'}, false);
    ASSERT_TRUE(utf16);
    EXPECT_EQ(utf16->encoding, "UTF-16BE");
    EXPECT_EQ(utf16->utf8, "☃A");

    Bytes cut = bytesOf("snow ☃");
    cut.pop_back();  // the read ended inside the snowman
    // The snowman is E2 98 83. When more follows (true), the partial E2 98 is left off the decoded
    // text.
    const auto more = decodePreviewText(cut, true);
    ASSERT_TRUE(more);
    EXPECT_EQ(more->encoding, "UTF-8");
    EXPECT_EQ(more->utf8, "snow ");
    // At the end of the file the same bytes are no UTF-8, and 0x98 is no Latin-1 text.
    EXPECT_FALSE(decodePreviewText(cut, false));

    const auto latin = decodePreviewText(Bytes{'c', 'a', 'f', 0xE9}, false);
    ASSERT_TRUE(latin);
    EXPECT_EQ(latin->utf8, "café");
}

TEST(FilePreview, HexLinesShowOffsetBytesAndCharacters) {
    // The line has eight hex digits of offset and two spaces, then 16 bytes with an extra space
    // after the eighth. The bytes follow between bars, with anything unprintable shown as a dot.
    EXPECT_EQ(hexLine(0x10, bytesOf("Hello, world!\x01\x02\xff")),
              "00000010  48 65 6c 6c 6f 2c 20 77  6f 72 6c 64 21 01 02 ff  |Hello, world!...|");
    // A short line is padded so its bars start in the same column as a full line's.
    EXPECT_EQ(hexLine(0x20, bytesOf("ab")),
              "00000020  61 62                                             |ab|");
}

TEST(FilePreview, ReadsAreBoundedAndTheHexViewReadsOnlyThePagesShown) {
    PieceFileSystem fs;
    fs::EntryReader reader(fs, true);
    // 1 GiB in two pieces with a hole between: nothing of it is read but what is shown.
    const uint64_t gib = 1ull << 30;
    // The pieces are 512 MiB at offset 0, a 4096-byte hole, then 512 MiB - 4096 at offset 1 GiB,
    // adding up to exactly 1 GiB.
    const fs::EntryId big = fs.add({"big.bin", false,
                                    fs::DataLayout{gib, {}, {{0, gib / 2}, {fs::kHole, 4096}, {gib, gib / 2 - 4096}}},
                                    {}});
    NoProgress progress;
    FilePreview preview = loadPreview(fs, reader, big, "/big.bin", nullptr, progress);
    EXPECT_EQ(preview.size, gib);
    EXPECT_EQ(preview.head.size(), kPreviewHeadBytes);
    EXPECT_EQ(fs.bytesRead.load(), kPreviewHeadBytes);
    EXPECT_NE(preview.facts.find("Data runs: 3"), std::string::npos) << preview.facts;

    HexPages pages(preview.reader);
    // There is one line per 16 bytes: 2^30 / 16 = 67108864 lines.
    EXPECT_EQ(pages.lineCount(), gib / 16);
    fs.bytesRead = 0;
    (void)pages.line(0);
    (void)pages.line(1);
    EXPECT_EQ(pages.pagesRead(), 1u);
    // The hole reads as zeros; the line after it comes from the second piece.
    const uint64_t holeLine = gib / 2 / 16;
    // Columns 10 to 32 hold the first eight bytes after the offset and its two spaces.
    EXPECT_EQ(pages.line(holeLine).substr(10, 23), "00 00 00 00 00 00 00 00");
    for (uint64_t line = 0; line < 40; ++line) (void)pages.line(line * 100000);
    EXPECT_LE(fs.bytesRead.load(), (2 + 40) * HexPages::kPageBytes);
    // Scrolling back and forth over the same few pages reads nothing more.
    const uint64_t before = pages.pagesRead();
    // The lines visited run from 3900000 down to 3000000, all among those just read.
    for (int pass = 0; pass < 3; ++pass)
        for (uint64_t line = 0; line < 10; ++line) (void)pages.line(39 * 100000 - line * 100000);
    EXPECT_EQ(pages.pagesRead(), before);
}

TEST(FilePreview, AnImageIsReadWholeAndAFileWithoutLayoutIsExtractedUnlessForbidden) {
    PieceFileSystem fs;
    fs::EntryReader reader(fs, true);
    // The 300000 bytes at offset 4096 fit in the disk; shown.head holding all of them shows the
    // image was read whole.
    Bytes jpeg(300000, 0x55);
    jpeg[0] = 0xFF, jpeg[1] = 0xD8, jpeg[2] = 0xFF;
    const fs::EntryId photo = fs.place("photo.jpg", 4096, jpeg);
    NoProgress progress;
    FilePreview shown = loadPreview(fs, reader, photo, "/photo.jpg", nullptr, progress);
    EXPECT_EQ(shown.view, PreviewView::Image);
    EXPECT_EQ(shown.head, jpeg);

    const fs::EntryId packed = fs.add({"packed.txt", false, std::nullopt, bytesOf("inflated text\n")});
    shown = loadPreview(fs, reader, packed, "/packed.txt", nullptr, progress);
    EXPECT_EQ(shown.view, PreviewView::Text);
    ASSERT_TRUE(shown.text);
    EXPECT_EQ(shown.text->utf8, "inflated text\n");
    // Beside a save on a file system whose extraction is not thread safe: not read.
    shown = loadPreview(fs, reader, packed, "/packed.txt", nullptr, progress, false);
    EXPECT_EQ(shown.view, PreviewView::None);
    EXPECT_NE(shown.note.find("running search or save"), std::string::npos) << shown.note;
}

TEST(FilePreview, ADeletedFileSaysWhenItsClustersAreInUseAgain) {
    PieceFileSystem fs;
    fs::EntryReader reader(fs, true);
    const Bytes data(8192, 'x');
    // gone.txt covers 0x10000 to 0x12000. Each free range below is an offset and a length, as
    // place() builds its run.
    const fs::EntryId gone = fs.place("gone.txt", 0x10000, data, true);
    const fs::EntryId live = fs.place("live.txt", 0x40000, data);
    // 0x8000 + 0x10000 reaches past 0x12000, so all of gone.txt is free. 0x11000 + 0x1000 frees
    // only its second half. The ranges at 0 and 0x20000 miss it entirely, so every cluster is
    // taken.
    struct Case {
        const char* what;
        std::optional<std::vector<fs::ByteRange>> free;
        const char* note;  // a part of the note; "" for none
    } cases[] = {
        {"all free", std::vector<fs::ByteRange>{{0x8000, 0x10000}}, ""},
        {"half taken", std::vector<fs::ByteRange>{{0x11000, 0x1000}}, "4096 of its 8192 bytes"},
        {"all taken", std::vector<fs::ByteRange>{{0x0, 0x1000}, {0x20000, 0x100}}, "every cluster"},
        {"free space unknown", std::nullopt, "cannot be told (no bitmap)"},
    };
    NoProgress progress;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case changes what unallocatedRanges() reports before the free space is fetched.
        fs.free = c.free;
        const fs::FreeSpace space = fs.unallocatedRanges();
        const FilePreview deleted = loadPreview(fs, reader, gone, "/gone.txt", &space, progress);
        if (c.note[0] == '\0')
            EXPECT_EQ(deleted.note, "");
        else
            EXPECT_NE(deleted.note.find(c.note), std::string::npos) << deleted.note;
        // A live file is never given the note.
        EXPECT_EQ(loadPreview(fs, reader, live, "/live.txt", &space, progress).note, "");
    }
}

}  // namespace
}  // namespace prendle::browser

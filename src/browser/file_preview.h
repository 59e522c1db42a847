// The browser's preview of one file: which view shows it (image, text or hex) by its own
// bytes, the text decoded, hex lines, the file's facts as copyable text, and a note when a
// deleted file's clusters are in use now. Reads are bounded; the hex view reads pages as
// they are shown.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fs/common/entry_reader.h"
#include "fs/common/file_system.h"

namespace prendle::browser {

enum class PreviewView { None, Image, Text, Hex };

// The opening bytes read for every preview; an image is read whole up to kImageBytes.
inline constexpr size_t kPreviewHeadBytes = 256 * 1024;
inline constexpr uint64_t kImageBytes = 32ull << 20;
inline constexpr uint64_t kMaxPreviewExtractBytes = 64ull << 20;

// Which view a file opens in, by its first bytes: a name's extension is not trusted.
PreviewView previewViewFor(std::span<const uint8_t> head);

struct PreviewText {
    std::string utf8;
    std::string encoding;  // "UTF-8", "UTF-16LE", "UTF-16BE", "Latin-1"
};
// Text in UTF-8, or nullopt when the bytes are not text. `more`: the file goes on past
// them, so a character cut at the end is no fault.
std::optional<PreviewText> decodePreviewText(std::span<const uint8_t> bytes, bool more);

// "00000010  48 65 6c 6c 6f 00 ...  |Hello.|": offset, up to 16 bytes, their characters.
std::string hexLine(uint64_t offset, std::span<const uint8_t> bytes);

// What a deleted file's pieces meet on the volume now; empty for a live file, or a
// deleted one whose clusters are all free.
std::string deletedDataNote(bool deleted, bool laidOut, const std::vector<fs::DataPiece>& pieces,
                            const fs::FreeSpace& freeSpace);

// The selected file as the pane shows it.
struct FilePreview {
    fs::EntryId id = fs::kNoEntry;
    std::string path;
    PreviewView view = PreviewView::None;
    uint64_t size = 0;
    std::vector<uint8_t> head;  // the opening bytes (an image's every byte up to kImageBytes)
    std::optional<PreviewText> text;
    std::string note;   // why nothing shows, or what a deleted file's data meets
    std::string facts;  // the file's facts, one per line
    std::shared_ptr<const fs::OpenEntry> reader;
};

// Reads what the pane needs of one entry (on a worker), through the page's reader. freeSpace
// may be null: the note on deleted data is then left out. Files without a layout are
// extracted up to kMaxPreviewExtractBytes.
// mayExtract false: only files the file system lays out in runs are read (an extraction
// could meet another thread's on a file system whose extraction is not thread safe).
FilePreview loadPreview(fs::FileSystem& fileSystem, fs::EntryReader& reader, fs::EntryId id,
                        std::string path, const fs::FreeSpace* freeSpace, Progress& progress,
                        bool mayExtract = true);

// The facts of one entry, one "Label: value" a line.
std::string entryFactsText(const fs::FileSystem& fileSystem, fs::EntryId id,
                           const std::string& path, const fs::OpenEntry* entry);

// The hex view's bytes, read a page at a time as lines are shown; a few pages are kept.
class HexPages {
public:
    static constexpr size_t kPageBytes = 64 * 1024;
    static constexpr size_t kKeptPages = 16;
    explicit HexPages(std::shared_ptr<const fs::OpenEntry> reader) : reader_(std::move(reader)) {}
    uint64_t size() const { return reader_ ? reader_->size() : 0; }
    uint64_t lineCount() const { return (size() + 15) / 16; }
    // The line's text; a page that cannot be read shows its error once.
    std::string line(uint64_t index);
    uint64_t pagesRead() const { return pagesRead_; }

private:
    std::shared_ptr<const fs::OpenEntry> reader_;
    std::mutex mutex_;
    std::map<uint64_t, std::vector<uint8_t>> pages_;
    std::map<uint64_t, uint64_t> lastUse_;
    uint64_t clock_ = 0, pagesRead_ = 0;
};

}  // namespace prendle::browser

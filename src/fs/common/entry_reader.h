// Reads a parsed volume's files at any offset, for hashes, the mount and the preview:
// straight from the volume by the file's layout where the file system gives one, otherwise by
// extracting the file once into memory (compressed or damaged files), up to a bound the
// caller sets. Many reads may run on many threads: a piece is found by a binary search, file
// systems whose reads share state are read one call at a time, and a read that reaches
// damage returns the good part before it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"
#include "common/file_handle.h"
#include "fs/common/file_system.h"

namespace prendle::fs {

// The planned layout of an entry, reading its metadata source when it names one; nullopt
// when the file system leaves the entry to extract().
std::optional<DataLayout> entryLayout(const FileSystem& fileSystem, EntryId id);

// One file opened for reads. readAt may run on several threads at once.
class OpenEntry {
public:
    uint64_t size() const { return size_; }
    // Fills out from offset (clipped at the end of the file) and returns the bytes given.
    // A part of the file that cannot be read is an error naming where it lies; the bytes
    // before it are not returned.
    Result<size_t> readAt(uint64_t offset, std::span<uint8_t> out) const;
    // Whether the bytes come from memory (an extraction) rather than straight from the volume.
    bool extracted() const { return memory_.isOpen(); }
    // Where the bytes lie on the volume; null when extracted.
    const DataLayout* layout() const { return layout_ ? &*layout_ : nullptr; }

private:
    friend class EntryReader;
    const FileSystem* fileSystem_ = nullptr;
    std::mutex* lock_ = nullptr;  // held around the file system's calls; null: none needed
    uint64_t size_ = 0;
    std::optional<DataLayout> layout_;
    std::vector<uint64_t> pieceStarts_;  // file offset of each layout piece
    FileHandle memory_;
    uint64_t readableBytes_ = 0;  // of an extraction: the bytes before its first failure
    std::string failure_;         // why an extraction stopped short
};

class EntryReader {
public:
    // parallel: the file system's reads may run on several threads at once.
    EntryReader(FileSystem& fileSystem, bool parallel)
        : fileSystem_(fileSystem), parallel_(parallel) {}
    // Where the file's bytes lie, without reading them; nullopt where the file system
    // writes the file itself (compressed, spread over extension records, damaged).
    std::optional<DataLayout> layoutOf(EntryId id);
    // Opens a file (not a folder). An extraction that fails part-way still opens: its
    // readable part reads, the rest gives the error. A file without a layout that is larger
    // than maxExtractBytes is refused (0: none is extracted); progress, when given, can stop
    // an extraction.
    Result<std::shared_ptr<OpenEntry>> open(EntryId id, uint64_t maxExtractBytes = UINT64_MAX,
                                            Progress* progress = nullptr);

private:
    FileSystem& fileSystem_;
    bool parallel_;
    std::mutex lock_;
};

}  // namespace prendle::fs

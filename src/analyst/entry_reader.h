// Reads a parsed volume's files at any offset, for hashes and the mount: straight from the
// volume by the file's layout (fs::entryLayout) where the file system gives one, otherwise by
// extracting the file once into memory, whatever its size (compressed or damaged files).
// Unlike fs::EntryReader, which shows one file at a time, it takes many reads on many threads:
// a piece is found by a binary search, file systems whose reads share state are read one call
// at a time, and a read that reaches damage returns the good part before it.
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

namespace prendle::analyst {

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

private:
    friend class EntryReader;
    const fs::FileSystem* fileSystem_ = nullptr;
    std::mutex* lock_ = nullptr;  // held around the file system's calls; null: none needed
    uint64_t size_ = 0;
    std::optional<fs::DataLayout> layout_;
    std::vector<uint64_t> pieceStarts_;  // file offset of each layout piece
    FileHandle memory_;
    uint64_t readableBytes_ = 0;  // of an extraction: the bytes before its first failure
    std::string failure_;         // why an extraction stopped short
};

class EntryReader {
public:
    // parallel: the file system's reads may run on several threads at once.
    EntryReader(fs::FileSystem& fileSystem, bool parallel)
        : fileSystem_(fileSystem), parallel_(parallel) {}
    // Where the file's bytes lie, without reading them; nullopt where the file system
    // writes the file itself (compressed, spread over extension records, damaged).
    std::optional<fs::DataLayout> layoutOf(fs::EntryId id);
    // Opens a file (not a folder). An extraction that fails part-way still opens: its
    // readable part reads, the rest gives the error.
    Result<std::shared_ptr<OpenEntry>> open(fs::EntryId id);

private:
    fs::FileSystem& fileSystem_;
    bool parallel_;
    std::mutex lock_;
};

}  // namespace prendle::analyst

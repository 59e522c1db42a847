// Reads any part of one entry's data without saving it: through the file system's planned
// layout where it gives one (many threads may read at once), otherwise by an extraction
// into memory that a size bound keeps small.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/file_handle.h"
#include "fs/common/file_system.h"

namespace prendle::fs {

class EntryReader {
public:
    // Files without a layout are extracted whole first: larger ones are refused.
    static constexpr uint64_t kMaxExtractBytes = 64ull << 20;

    // allowExtract false: a file without a layout is refused rather than extracted.
    static Result<EntryReader> open(FileSystem& fileSystem, EntryId id, Progress& progress,
                                    bool allowExtract = true);

    uint64_t size() const { return size_; }
    // Where the data lies on the volume (empty when extracted or held by the metadata).
    const std::vector<DataPiece>& pieces() const { return layout_ ? layout_->pieces : kNoPieces; }
    bool laidOut() const { return layout_.has_value(); }
    // Fills out from offset on; returns the bytes read (fewer only at the end of the file).
    Result<size_t> read(uint64_t offset, std::span<uint8_t> out) const;

private:
    inline static const std::vector<DataPiece> kNoPieces{};
    const FileSystem* fs_ = nullptr;
    uint64_t size_ = 0;
    std::optional<DataLayout> layout_;
    std::optional<FileHandle> extracted_;
};

// The planned layout of an entry, reading its metadata source when it names one; nullopt
// when the file system leaves the entry to extract().
std::optional<DataLayout> entryLayout(const FileSystem& fileSystem, EntryId id);

}  // namespace prendle::fs

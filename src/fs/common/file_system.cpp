#include "fs/common/file_system.h"

#include <algorithm>

#include "common/page_buffer.h"

namespace prendle::fs {

const char* parseModeName(ParseMode mode) {
    switch (mode) {
        case ParseMode::Standard:
            return "standard";
        case ParseMode::Advanced:
            return "advanced";
        case ParseMode::Deep:
            return "deep";
    }
    return "standard";
}

void ParseSummary::warn(std::string warning) {
    if (warnings.size() < kMaxWarnings)
        warnings.push_back(std::move(warning));
    else
        ++moreWarnings;
}

std::string ParseSummary::text() const {
    std::string out = std::to_string(entryCount) + " entries";
    if (deletedCount > 0) out += " (" + std::to_string(deletedCount) + " deleted)";
    if (stopped) out += ", stopped";
    const uint64_t warningCount = warnings.size() + moreWarnings;
    if (warningCount > 0)
        out += ", " + std::to_string(warningCount) + (warningCount == 1 ? " warning" : " warnings");
    return out;
}

Status writeLayout(const FileSystem& fileSystem, const DataLayout& layout, const FileHandle& out,
                   Progress& progress) {
    constexpr uint64_t kPiece = 1024 * 1024;
    if (auto wrote = out.writeAt(0, layout.inlineBytes); !wrote) return wrote;
    uint64_t position = layout.inlineBytes.size();
    uint64_t writtenEnd = position;
    uint64_t stored = 0;
    for (const DataPiece& piece : layout.pieces)
        if (piece.volumeOffset != kHole) stored = std::max(stored, piece.length);
    // No bigger than the file: a save of many small files must not clear 1 MiB each.
    PageBuffer buffer(static_cast<size_t>(std::min(kPiece, stored)));
    std::optional<Error> failure;
    for (const DataPiece& piece : layout.pieces) {
        for (uint64_t done = 0; piece.volumeOffset != kHole && done < piece.length;) {
            if (!progress.checkpoint()) return Error{ErrorKind::Stopped, "stopped"};
            std::span<uint8_t> chunk =
                buffer.bytes().first(static_cast<size_t>(std::min(kPiece, piece.length - done)));
            // An unreadable piece leaves zeros; the rest of the file is still written.
            if (Status read = fileSystem.readVolume(piece.volumeOffset + done, chunk); !read) {
                if (!failure) failure = read.error();
                std::fill(chunk.begin(), chunk.end(), 0);
            }
            if (auto wrote = out.writeAt(position + done, chunk); !wrote) return wrote;
            done += chunk.size();
            writtenEnd = position + done;
        }
        position += piece.length;
    }
    // Holes at the end are not written; the length says where the file ends.
    if (writtenEnd != layout.size)
        if (auto sized = out.truncate(layout.size); !sized) return sized;
    if (failure) return *failure;
    return {};
}

}  // namespace prendle::fs

#include "fs/common/entry_reader.h"

#include <algorithm>
#include <cstring>

namespace prendle::fs {

namespace {
// A layout's metadata is an inode or a record: anything larger is not one.
constexpr uint64_t kMaxSourceBytes = 1024 * 1024;
}  // namespace

std::optional<DataLayout> entryLayout(const FileSystem& fileSystem, EntryId id) {
    std::vector<uint8_t> source;
    if (auto where = fileSystem.layoutSource(id)) {
        if (where->length == 0 || where->length > kMaxSourceBytes) return std::nullopt;
        source.resize(static_cast<size_t>(where->length));
        if (!fileSystem.readVolume(where->offset, source).ok()) return std::nullopt;
    }
    return fileSystem.layout(id, source);
}

Result<EntryReader> EntryReader::open(FileSystem& fileSystem, EntryId id, Progress& progress,
                                      bool allowExtract) {
    if (id >= fileSystem.entryCount() || !fileSystem.usable(id) || fileSystem.isFolder(id))
        return Error{ErrorKind::Unsupported, "not a file"};
    EntryReader reader;
    reader.fs_ = &fileSystem;
    if (auto layout = entryLayout(fileSystem, id)) {
        reader.size_ = layout->size;
        reader.layout_ = std::move(layout);
        return reader;
    }
    if (!allowExtract)
        return unsupportedError("shown once the running search or save has ended");
    const uint64_t size = fileSystem.facts(id).size;
    if (size > kMaxExtractBytes)
        return Error{ErrorKind::Unsupported,
                     "this file is read whole to be shown and is too large for that; save it"};
    auto file = FileHandle::createInMemory("prendle-preview");
    if (!file.ok()) return file.error();
    if (Status done = fileSystem.extract(id, file.value(), progress); !done.ok())
        return done.error();
    auto written = file.value().size();
    if (!written.ok()) return written.error();
    reader.size_ = written.value();
    reader.extracted_ = std::move(file.value());
    return reader;
}

Result<size_t> EntryReader::read(uint64_t offset, std::span<uint8_t> out) const {
    if (offset >= size_) return size_t{0};
    const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), size_ - offset));
    out = out.first(want);
    if (extracted_) return extracted_->readAt(offset, out);

    std::fill(out.begin(), out.end(), uint8_t{0});
    const DataLayout& layout = *layout_;
    // The metadata's own bytes come first, then the pieces in file order.
    uint64_t at = 0;
    auto take = [&](uint64_t length, auto&& fill) -> Status {
        // Lengths from a damaged record could wrap the running offset.
        if (length > UINT64_MAX - at) return corruptError("the file's pieces add up past any size");
        const uint64_t begin = std::max(offset, at), end = std::min(offset + want, at + length);
        if (begin < end) {
            Status done = fill(begin - at, out.subspan(static_cast<size_t>(begin - offset),
                                                      static_cast<size_t>(end - begin)));
            if (!done.ok()) return done;
        }
        at += length;
        return Status{};
    };
    Status done = take(layout.inlineBytes.size(), [&](uint64_t from, std::span<uint8_t> to) {
        std::memcpy(to.data(), layout.inlineBytes.data() + from, to.size());
        return Status{};
    });
    if (!done.ok()) return done.error();
    for (const DataPiece& piece : layout.pieces) {
        if (at >= offset + want) break;
        done = take(piece.length, [&](uint64_t from, std::span<uint8_t> to) {
            if (piece.volumeOffset == kHole) return Status{};
            if (piece.volumeOffset > UINT64_MAX - piece.length)
                return Status{corruptError("a piece of the file lies past any volume")};
            return fs_->readVolume(piece.volumeOffset + from, to);
        });
        if (!done.ok()) return done.error();
    }
    return want;
}

}  // namespace prendle::fs

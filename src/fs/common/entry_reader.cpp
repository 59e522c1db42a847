// Layout reads mirror writeLayout: inline bytes, then pieces (holes as zeros), zeros past
// the pieces up to the size, nothing past the size.
#include "fs/common/entry_reader.h"

#include <algorithm>
#include <cstring>

namespace prendle::fs {

namespace {

class QuietProgress : public Progress {};

template <class Call>
auto locked(std::mutex* lock, Call call) {
    if (lock == nullptr) return call();
    std::lock_guard guard(*lock);
    return call();
}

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

std::optional<DataLayout> EntryReader::layoutOf(EntryId id) {
    return locked(parallel_ ? nullptr : &lock_, [&] { return entryLayout(fileSystem_, id); });
}

Result<std::shared_ptr<OpenEntry>> EntryReader::open(EntryId id, uint64_t maxExtractBytes,
                                                     Progress* progress) {
    auto entry = std::make_shared<OpenEntry>();
    entry->fileSystem_ = &fileSystem_;
    entry->lock_ = parallel_ ? nullptr : &lock_;
    std::mutex* lock = entry->lock_;
    entry->size_ = locked(lock, [&] { return fileSystem_.facts(id).size; });
    std::optional<DataLayout> layout = layoutOf(id);
    if (layout) {
        // The layout's length is what a save writes (an HFS+ resource fork gains a header).
        entry->size_ = layout->size;
        uint64_t at = layout->inlineBytes.size();
        entry->pieceStarts_.reserve(layout->pieces.size());
        for (const DataPiece& piece : layout->pieces) {
            entry->pieceStarts_.push_back(at);
            at = at + piece.length < at ? UINT64_MAX : at + piece.length;
        }
        entry->layout_ = std::move(layout);
        return entry;
    }
    // No layout: the file system writes the file itself, here into memory.
    if (maxExtractBytes == 0)
        return unsupportedError("shown once the running search or save has ended");
    if (entry->size_ > maxExtractBytes)
        return unsupportedError("this file is read whole to be shown and is too large for that; "
                                "save it");
    auto memory = FileHandle::createInMemory("prendle-entry");
    if (!memory) return memory.error();
    QuietProgress quiet;
    Progress& reports = progress != nullptr ? *progress : quiet;
    const Status extracted =
        locked(lock, [&] { return fileSystem_.extract(id, memory.value(), reports); });
    auto written = memory.value().size();
    if (!written) return written.error();
    entry->memory_ = std::move(memory.value());
    if (extracted) {
        entry->readableBytes_ = written.value();
        entry->size_ = written.value();
    } else {
        // Where the failure lies is not told; only the bytes written before it are trusted
        // when the extraction wrote a short file, none when it wrote the whole length.
        entry->readableBytes_ = written.value() < entry->size_ ? written.value() : 0;
        entry->failure_ = extracted.error().message;
    }
    return entry;
}

Result<size_t> OpenEntry::readAt(uint64_t offset, std::span<uint8_t> out) const {
    if (offset >= size_) return size_t{0};
    out = out.first(static_cast<size_t>(std::min<uint64_t>(out.size(), size_ - offset)));
    if (!layout_) {
        if (offset + out.size() > readableBytes_) {
            if (offset >= readableBytes_)
                return ioError("bytes from " + std::to_string(offset) +
                               " cannot be read: " + failure_);
            out = out.first(static_cast<size_t>(readableBytes_ - offset));
        }
        auto read = memory_.readAt(offset, out);
        if (!read) return read.error();
        return read.value();
    }
    const DataLayout& layout = *layout_;
    size_t done = 0;
    while (done < out.size()) {
        const uint64_t at = offset + done;
        std::span<uint8_t> rest = out.subspan(done);
        if (at < layout.inlineBytes.size()) {
            const size_t count = static_cast<size_t>(
                std::min<uint64_t>(rest.size(), layout.inlineBytes.size() - at));
            std::memcpy(rest.data(), layout.inlineBytes.data() + at, count);
            done += count;
            continue;
        }
        // The piece holding at: the last one starting at or before it.
        auto next = std::upper_bound(pieceStarts_.begin(), pieceStarts_.end(), at);
        if (next == pieceStarts_.begin()) {
            std::fill(rest.begin(), rest.end(), 0);  // past the inline bytes, before a piece
            done = out.size();
            break;
        }
        const size_t index = static_cast<size_t>(next - pieceStarts_.begin()) - 1;
        const DataPiece& piece = layout.pieces[index];
        const uint64_t within = at - pieceStarts_[index];
        if (within >= piece.length) {
            // Past the last piece: zeros up to the size.
            std::fill(rest.begin(), rest.end(), 0);
            done = out.size();
            break;
        }
        const size_t count =
            static_cast<size_t>(std::min<uint64_t>(rest.size(), piece.length - within));
        std::span<uint8_t> chunk = rest.first(count);
        if (piece.volumeOffset == kHole) {
            std::fill(chunk.begin(), chunk.end(), 0);
        } else {
            // A damaged layout's offset must not wrap round to the volume's start.
            const uint64_t volumeOffset = piece.volumeOffset + within;
            const Status read =
                volumeOffset < piece.volumeOffset
                    ? Status{corruptError("the piece lies past any volume")}
                    : locked(lock_, [&] { return fileSystem_->readVolume(volumeOffset, chunk); });
            if (!read) {
                if (done > 0) return done;
                return ioError("bytes " + std::to_string(at) + " to " + std::to_string(at + count) +
                               " (volume offset " + std::to_string(volumeOffset) +
                               ") cannot be read: " + read.error().message);
            }
        }
        done += count;
    }
    return done;
}

}  // namespace prendle::fs

#include "disk/disk_export.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/checked.h"
#include "common/file_handle.h"
#include "common/page_buffer.h"
#include "disk/session.h"

namespace prendle {

namespace {

constexpr const char* kImageSavedText = "Image Saved,Choose any one of the mode and click next.";

uint64_t freeBytesAt(const std::string& path) {
    std::string folder = path.substr(0, path.find_last_of('/') + 1);
    if (folder.empty()) folder = ".";
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return UINT64_MAX;
    return checkedMul(info.f_bavail, info.f_frsize).value_or(UINT64_MAX);
}

bool isAllZero(const uint8_t* data, size_t length) {
    // Stored data mostly has a non-zero byte at either end of a run: that test settles it
    // before the whole run is read.
    if (length == 0) return true;
    if (data[0] != 0 || data[length - 1] != 0 || data[length / 2] != 0) return false;
    // OR-ing whole words lets the compiler vectorise.
    uint64_t any = 0;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        std::memcpy(&word, data + i, 8);
        any |= word;
    }
    for (; i < length; ++i) any |= data[i];
    return any == 0;
}

}  // namespace

std::vector<std::pair<size_t, size_t>> withoutZeroRuns(
    std::span<const uint8_t> bytes, const std::vector<std::pair<size_t, size_t>>& pieces) {
    std::vector<std::pair<size_t, size_t>> out;
    size_t pieceStart = 0;
    // Joins only inside one input piece, so that each output piece lies in one of them.
    auto add = [&out, &pieceStart](size_t offset, size_t length) {
        if (length == 0) return;
        if (!out.empty() && out.back().first + out.back().second == offset &&
            out.back().first >= pieceStart) {
            out.back().second += length;
        } else {
            out.emplace_back(offset, length);
        }
    };
    for (auto [offset, length] : pieces) {
        pieceStart = offset;
        const size_t end = offset + length;
        size_t at = offset;
        while (at < end) {
            // Runs end on 4 KiB boundaries of the chunk, which starts on one of the disk.
            size_t next = std::min(end, (at / kZeroRunBytes + 1) * kZeroRunBytes);
            if (!isAllZero(bytes.data() + at, next - at)) add(at, next - at);
            at = next;
        }
    }
    return out;
}

namespace {

// Clones stored runs from the container file into the output kernel-side (FICLONERANGE),
// which shares the blocks on file systems that offer it (XFS, Btrfs) and copies nothing.
// Elsewhere the bytes already read are written: on ext4 a kernel copy (copy_file_range)
// measured slower than writing them, so it is not used.
class KernelCopy {
public:
    KernelCopy(const std::string& source, const std::string& destination) {
        if (source.empty()) return;
        sourceFd_ = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        destinationFd_ = ::open(destination.c_str(), O_WRONLY | O_CLOEXEC);
    }
    ~KernelCopy() {
        if (sourceFd_ >= 0) ::close(sourceFd_);
        if (destinationFd_ >= 0) ::close(destinationFd_);
    }
    KernelCopy(const KernelCopy&) = delete;
    KernelCopy& operator=(const KernelCopy&) = delete;

    // True when the run was cloned; false when the caller must write the bytes itself.
    bool copy(uint64_t fileOffset, uint64_t outOffset, size_t length) {
        if (sourceFd_ < 0 || destinationFd_ < 0 || !enabled_) return false;
        file_clone_range range{};
        range.src_fd = sourceFd_;
        range.src_offset = fileOffset;
        range.src_length = length;
        range.dest_offset = outOffset;
        if (::ioctl(destinationFd_, FICLONERANGE, &range) == 0) return true;
        // Unaligned runs fail one by one; a file system without clones fails for good.
        if (errno != EINVAL) enabled_ = false;
        return false;
    }

private:
    int sourceFd_ = -1;
    int destinationFd_ = -1;
    bool enabled_ = true;
};

// The stored pieces of one chunk of the disk, without its zero runs, and where each
// lies in the container file (kNotInContainer for decoded data).
struct Chunk {
    PageBuffer bytes;
    std::vector<std::pair<size_t, size_t>> stored;
    std::vector<uint64_t> fileOffsets;
    bool ok = true;
};

// Reads chunks on a thread of its own, a few ahead of the writer: reading (a copy out of
// the page cache, a decode, the zero test) and writing (a copy into the output's pages)
// then run side by side instead of in turn.
class ChunkReader {
public:
    static constexpr size_t kDepth = 4;

    ChunkReader(const readWriteInterface& reader, uint64_t totalBytes)
        : reader_(reader), totalBytes_(totalBytes) {
        try {
            for (Chunk& chunk : slots_) chunk.bytes.resize(kExportChunkBytes);
        } catch (const std::bad_alloc&) {
            allocated_ = false;
        }
    }
    ~ChunkReader() { stop(); }
    ChunkReader(const ChunkReader&) = delete;
    ChunkReader& operator=(const ChunkReader&) = delete;

    bool allocated() const { return allocated_; }
    void start() {
        if (totalBytes_ > 0) thread_ = std::thread([this] { run(); });
    }

    // The next chunk in disk order, once read; valid until release().
    const Chunk& next() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return readCount_ > taken_; });
        return slots_[taken_ % kDepth];
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            ++taken_;
        }
        changed_.notify_all();
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        std::vector<std::pair<size_t, size_t>> read;
        std::vector<uint64_t> readOffsets;
        for (uint64_t index = 0, at = 0; at < totalBytes_; ++index, at += kExportChunkBytes) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || index < taken_ + kDepth; });
                if (stopping_) return;
            }
            Chunk& chunk = slots_[index % kDepth];
            const auto length = static_cast<size_t>(std::min(kExportChunkBytes, totalBytes_ - at));
            std::span<uint8_t> bytes = chunk.bytes.resize(length);
            chunk.ok = reader_.readDiskAt(at, bytes, &read, &readOffsets);
            if (chunk.ok) fillPieces(chunk, bytes, read, readOffsets);
            {
                std::lock_guard lock(mutex_);
                ++readCount_;
            }
            changed_.notify_all();
            if (!chunk.ok) return;
        }
    }

    static void fillPieces(Chunk& chunk, std::span<const uint8_t> bytes,
                           const std::vector<std::pair<size_t, size_t>>& read,
                           const std::vector<uint64_t>& readOffsets) {
        chunk.stored = withoutZeroRuns(bytes, read);
        // Each piece left lies inside one piece read; its file offset follows from that one.
        chunk.fileOffsets.clear();
        size_t source = 0;
        for (auto [offset, length] : chunk.stored) {
            while (read[source].first + read[source].second <= offset) ++source;
            const uint64_t base = readOffsets[source];
            chunk.fileOffsets.push_back(base == readWriteInterface::kNotInContainer
                                            ? base
                                            : base + (offset - read[source].first));
        }
    }

    const readWriteInterface& reader_;
    const uint64_t totalBytes_;
    std::array<Chunk, kDepth> slots_;
    bool allocated_ = true;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t readCount_ = 0;  // chunks read, in order
    uint64_t taken_ = 0;      // chunks the writer has released
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

std::string exportDestinationName(const std::string& folder, const std::string& imagePath,
                                  const std::function<bool(const std::string&)>& exists) {
    std::string base = folder;
    if (base.empty() || base.back() != '/') base += '/';
    size_t slash = imagePath.find_last_of('/');
    std::string name = slash == std::string::npos ? std::string("Recovered_diskimg.img")
                                                  : imagePath.substr(slash + 1) + ".img";
    std::string candidate = base + name;
    for (uint64_t n = 1; exists(candidate); ++n) candidate = base + std::to_string(n) + name;
    return candidate;
}

std::string exportStatusText(uint64_t doneBytes, uint64_t totalBytes) {
    char done[64], total[64];
    std::snprintf(done, sizeof done, "%Lf", static_cast<long double>(doneBytes) / (1ull << 30));
    std::snprintf(total, sizeof total, "%Lf", static_cast<long double>(totalBytes) / (1ull << 30));
    return std::to_string(doneBytes / 1048576) + " MB of " + std::to_string(totalBytes / 1048576) +
           " MB or " + done + " GB of " + total + " GB Saved";
}

ExportResult runDiskExport(Session& session, const ExportRequest& request, Progress& progress) {
    ExportResult result;
    auto finish = [&](ExportOutcome outcome) {
        session.reader.reset();
        result.outcome = outcome;
        return result;
    };

    if (request.freshReader) session.makeReaderFor(request.kind);
    if (!session.reader) {
        result.message = "Information lost, please click Back button and parse again";
        return result;
    }
    if (!session.reader->open(request.imagePath)) {
        result.message = session.reader->userMessage();
        result.status = "The image cannot be read: " + session.reader->lastError();
        return finish(ExportOutcome::Failed);
    }

    uint64_t totalSectors = session.totalSectors() != 0
                                ? session.totalSectors()
                                : session.reader->containerLength / kSectorBytes;
    // A sector count from a header can be anything; the byte total must not wrap.
    uint64_t totalBytes = checkedMul(totalSectors, kSectorBytes).value_or(0);
    if (totalBytes == 0 && totalSectors != 0) {
        result.status = "The image declares " + std::to_string(totalSectors) +
                        " sectors, more than any disk can hold";
        return finish(ExportOutcome::Failed);
    }

    {
        // Exclusive creates: a file or link that appeared under the name is never written through.
        auto probe = FileHandle::createNew(request.destination);
        if (!probe) {
            result.message = "File cannot be Created";
            return finish(ExportOutcome::Failed);
        }
        bool enough = freeBytesAt(request.destination) >= totalBytes;
        probe.value().close();
        ::unlink(request.destination.c_str());
        if (!enough) {
            result.message = "Insufficient Disk Space in saving Location";
            return finish(ExportOutcome::Failed);
        }
    }

    auto destination = FileHandle::createNew(request.destination);
    if (!destination) {
        result.message = "Disk Image file cannot be created";
        return finish(ExportOutcome::Failed);
    }
    const FileHandle& out = destination.value();

    readWriteInterface& reader = *session.reader;
    ChunkReader chunks(reader, totalBytes);
    if (!chunks.allocated()) {
        result.message = "Not enough memory for the export buffer";
        return finish(ExportOutcome::Failed);
    }
    progress.progressRange(0, totalSectors);
    progress.progressPos(0);
    // Memory sources have no file to copy from.
    KernelCopy kernelCopy(reader.fileName(), request.destination);
    chunks.start();

    ExportOutcome outcome = ExportOutcome::Saved;
    std::string failureStatus;
    uint64_t position = 0;
    while (position < totalBytes) {
        const Chunk& chunk = chunks.next();
        if (!chunk.ok) {
            const int number = reader.lastErrorNumber() != 0 ? reader.lastErrorNumber() : EIO;
            failureStatus = "Exit with error number " + std::to_string(number) + " (" +
                            reader.lastError() + ")";
            progress.status(failureStatus);
            outcome = ExportOutcome::Failed;
            break;
        }
        // One writer: writes to one file serialise on its inode, so a second thread only
        // adds contention.
        Status written;
        for (size_t i = 0; i < chunk.stored.size(); ++i) {
            const auto [offset, length] = chunk.stored[i];
            if (chunk.fileOffsets[i] != readWriteInterface::kNotInContainer &&
                kernelCopy.copy(chunk.fileOffsets[i], position + offset, length))
                continue;
            written = out.writeAt(position + offset, chunk.bytes.bytes().subspan(offset, length));
            if (!written) break;
        }
        if (!written) {
            const int number = written.error().code;
            result.message = number == ENOSPC
                                 ? std::string("Insufficient Disk Space in saving Location")
                                 : "Error " + std::to_string(number) + " while writing in File";
            failureStatus = written.error().message;
            outcome = ExportOutcome::Failed;
            break;
        }
        position += chunk.bytes.size();
        chunks.release();
        if (!progress.checkpoint()) {
            outcome = ExportOutcome::Stopped;
            break;
        }
        if (position % kExportProgressStepBytes == 0) progress.progressPos(position / kSectorBytes);
        progress.status(exportStatusText(position, totalBytes));
    }
    // Chunks read ahead of a stop or an error are dropped once their reads have ended.
    chunks.stop();

    // Holes at the end are not written; the length says where the disk ends.
    auto sized = out.truncate(position);
    if (!sized && outcome != ExportOutcome::Failed) {
        failureStatus = sized.error().message;
        outcome = ExportOutcome::Failed;
    }
    destination.value().close();
    // Damage read as zeros (a chunk whose checksum failed) must not pass for a clean copy.
    const auto warnings = reader.readWarnings();
    if (outcome == ExportOutcome::Saved && !warnings.empty()) {
        std::string text = "Parts of the image are damaged and were saved as zeros:";
        for (size_t i = 0; i < warnings.size() && i < 10; ++i) text += "\n" + warnings[i];
        if (warnings.size() > 10)
            text += "\n... and " + std::to_string(warnings.size() - 10) + " more";
        result.message = text;
    }
    // An error stays in the status line instead of being covered by "Image Saved".
    result.status = outcome == ExportOutcome::Failed ? failureStatus : kImageSavedText;
    return finish(outcome);
}

}  // namespace prendle

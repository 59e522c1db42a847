/*
 * Implements the shared base of the disk readers. Every disk read is split through the reader's
 * mapRun into runs that are stored in the container file, decoded by readDecoded, or unstored.
 * readDiskAt walks those runs, merges stored runs that are adjacent in both buffer and file into
 * single reads, and can report which parts of the buffer hold data. kernelSourceAt maps the
 * container once with mmap and hands out plain stored ranges as KernelSource views, and each view
 * tracks the pages it may later give back to the kernel. Errors and capped warnings sit under
 * errorMutex_ so const read paths can record them. openContainer resets all of this state and must
 * succeed before any read.
 */
#include "disk/read_write_interface.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "common/checked.h"
#include "disk/image_kind.h"

using namespace prendle;

// The mapping lives as long as the reader; unmapContainer releases it under the mutex.
readWriteInterface::~readWriteInterface() {
    unmapContainer();
}

// Clearing mapTried_ lets the next kernelSourceAt map the container again, as after a reopen.
void readWriteInterface::unmapContainer() {
    std::lock_guard lock(mapMutex_);
    if (mapBase_ != nullptr) ::munmap(const_cast<uint8_t*>(mapBase_), mapLength_);
    mapBase_ = nullptr;
    mapLength_ = 0;
    mapTried_ = false;
}

namespace {
// madvise takes page-aligned addresses; pages are 16 or 64 KiB on some kernels.
const uint64_t kPageBytes = [] {
    // When sysconf fails, 4096 is used.
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<uint64_t>(size) : uint64_t{4096};
}();
}  // namespace

// The start is rounded down to a page for madvise; for example, with 4096-byte pages, held bytes
// from base+5000 start the advice at base+4096. The result is ignored because the advice only
// releases pages.
void KernelSource::drop() {
    if (heldBegin_ == heldEnd_) return;
    const auto start = reinterpret_cast<uintptr_t>(heldBegin_) / kPageBytes * kPageBytes;
    const auto end = reinterpret_cast<uintptr_t>(heldEnd_);
    (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
    heldBegin_ = heldEnd_ = nullptr;
    heldBytes_ = 0;
}

// The held ranges merge only when both come from the same mapping, this one holds something, and
// the total stays within limit. Otherwise this one's pages are dropped first. The merged range is
// the hull and may span a gap. Either way, next ends up holding nothing, so its own drop does
// nothing.
void KernelSource::gather(KernelSource&& next, uint64_t limit) {
    const bool together = mapping_ != nullptr && mapping_ == next.mapping_ &&
                          heldBegin_ != heldEnd_ && heldBytes_ + next.heldBytes_ <= limit;
    if (together) {
        // std::less gives a total order on pointers, which the built-in < does not promise.
        heldBegin_ = std::min(heldBegin_, next.heldBegin_, std::less<>());
        heldEnd_ = std::max(heldEnd_, next.heldEnd_, std::less<>());
        heldBytes_ += next.heldBytes_;
    } else {
        drop();
        heldBegin_ = next.heldBegin_;
        heldEnd_ = next.heldEnd_;
        heldBytes_ = next.heldBytes_;
    }
    bytes_ = std::exchange(next.bytes_, {});
    mapping_ = std::exchange(next.mapping_, nullptr);
    next.heldBegin_ = next.heldEnd_ = nullptr;
    next.heldBytes_ = 0;
}

std::optional<KernelSource> readWriteInterface::kernelSourceAt(uint64_t diskPosition,
                                                               uint64_t length) const {
    // Written as a subtraction so diskPosition + length cannot overflow; an empty or out-of-disk
    // range gives nullopt.
    if (length == 0 || diskPosition >= mappedBytes_ || length > mappedBytes_ - diskPosition)
        return std::nullopt;
    auto run = mapRun(diskPosition, length);
    // Only one plain stored run covering the whole range qualifies; decoded, unstored or split
    // ranges go through normal reads.
    if (!run || !run.value().stored || run.value().decoded || run.value().length < length)
        return std::nullopt;
    const uint64_t fileOffset = run.value().fileOffset;
    std::lock_guard lock(mapMutex_);
    // Mapping is attempted once per open. A missing descriptor, an empty file, a length too large
    // for size_t or an mmap failure is not retried until unmapContainer clears mapTried_. The
    // mutex makes concurrent callers map only once.
    if (!mapTried_) {
        mapTried_ = true;
        const int fd = container_.descriptor();
        if (fd >= 0 && containerLength > 0 && containerLength <= SIZE_MAX) {
            void* base =
                ::mmap(nullptr, static_cast<size_t>(containerLength), PROT_READ, MAP_SHARED, fd, 0);
            if (base != MAP_FAILED) {
                mapBase_ = static_cast<const uint8_t*>(base);
                mapLength_ = containerLength;
            }
        }
    }
    if (mapBase_ == nullptr || fileOffset > mapLength_ || length > mapLength_ - fileOffset)
        return std::nullopt;
    // The whole range is read in and mapped in one call, as one large read would, instead
    // of a page or a few at each fault; older kernels are asked to read it ahead.
    const uint64_t page = fileOffset / kPageBytes * kPageBytes;
    void* start = const_cast<uint8_t*>(mapBase_) + page;
    const auto span = static_cast<size_t>(fileOffset + length - page);
#ifndef MADV_POPULATE_READ
    // Defined here when the system headers lack it, so the call is still made, and a kernel that
    // does not know it fails with EINVAL and falls back below.
    constexpr int MADV_POPULATE_READ = 22;
#endif
    // Any error other than EINVAL gives nullopt, so the caller reads the range the ordinary way.
    if (::madvise(start, span, MADV_POPULATE_READ) != 0) {
        // EFAULT: part of the file cannot be read; the writes then fail and read it instead.
        if (errno != EINVAL) return std::nullopt;
        (void)::madvise(start, span, MADV_WILLNEED);
    }
    // The view gets the exact data span, the mapping base that gather compares, and the whole-page
    // byte count it holds.
    return KernelSource({mapBase_ + fileOffset, static_cast<size_t>(length)}, mapBase_,
                        (span + kPageBytes - 1) / kPageBytes * kPageBytes);
}

// Every piece of per-open state is reset first, so a reader can be reopened and nothing from a
// previous file, its parent or its warnings survives.
bool readWriteInterface::openContainer(const std::string& fileName) {
    unmapContainer();
    container_.close();
    parent_.reset();
    fileName_ = fileName;
    userMessage_.clear();
    mappedBytes_ = 0;
    totalSectors_ = 0;
    logicalPosition_ = 0;
    {
        std::lock_guard lock(errorMutex_);
        readWarnings_.clear();
        droppedWarnings_ = 0;
    }
    blockAllocated = true;
    auto opened = FileHandle::openRead(fileName);
    if (!opened) return failOpen(opened.error(), "invalid handle ...");
    container_ = std::move(opened.value());
    auto length = container_.size();
    if (!length) return failOpen(length.error(), "invalid handle ...");
    containerLength = length.value();
    return true;
}

// With mappedBytes_ at zero, every later seek and read fails as lying outside the disk.
bool readWriteInterface::failOpen(const Error& error, std::string userMessage) {
    recordError(error);
    userMessage_ = std::move(userMessage);
    mappedBytes_ = 0;
    return false;
}

void readWriteInterface::recordError(const Error& error) const {
    std::lock_guard lock(errorMutex_);
    lastError_ = error.message;
    lastErrorNumber_ = error.code;
}

// Warnings beyond kMaxReadWarnings are only counted; readWarnings appends one "... and N more"
// line for them.
void readWriteInterface::addReadWarning(std::string text) const {
    std::lock_guard lock(errorMutex_);
    if (readWarnings_.size() < kMaxReadWarnings) {
        readWarnings_.push_back(std::move(text));
    } else {
        ++droppedWarnings_;
    }
}

std::vector<std::string> readWriteInterface::readWarnings() const {
    std::lock_guard lock(errorMutex_);
    std::vector<std::string> out = readWarnings_;
    if (droppedWarnings_ > 0)
        out.push_back("... and " + std::to_string(droppedWarnings_) + " more");
    return out;
}

std::string readWriteInterface::lastError() const {
    std::lock_guard lock(errorMutex_);
    return lastError_;
}

int readWriteInterface::lastErrorNumber() const {
    std::lock_guard lock(errorMutex_);
    return lastErrorNumber_;
}

// The origin mode is ignored, and positions are always relative to readerOrigin. logicalPosition_
// moves even when the seek fails. blockAllocated comes from mapping one byte at the target.
bool readWriteInterface::seek(uint64_t position, uint32_t /*originMode*/) {
    logicalPosition_ = position;
    auto absolute = checkedAdd(position, readerOrigin);
    if (!absolute || *absolute >= mappedBytes_) {
        recordError(corruptError("seek to disk byte " + std::to_string(position) + " + origin " +
                                 std::to_string(readerOrigin) + " lies outside the " +
                                 std::to_string(mappedBytes_) + "-byte disk"));
        return false;
    }
    auto run = mapRun(*absolute, 1);
    if (!run) {
        recordError(run.error());
        return false;
    }
    blockAllocated = run.value().stored;
    return true;
}

bool readWriteInterface::read(void* buffer, uint32_t byteCount) {
    std::span<uint8_t> out(static_cast<uint8_t*>(buffer), byteCount);
    bool ok = readAt(logicalPosition_, out);
    // Map the following position afresh, as a seek to it would.
    uint64_t next = logicalPosition_ + byteCount;
    logicalPosition_ = next;
    auto absolute = checkedAdd(next, readerOrigin);
    if (absolute && *absolute < mappedBytes_) {
        auto run = mapRun(*absolute, 1);
        blockAllocated = run ? run.value().stored : true;
    } else {
        blockAllocated = true;
    }
    return ok;
}

bool readWriteInterface::readAt(uint64_t position, std::span<uint8_t> out) const {
    auto absolute = checkedAdd(position, readerOrigin);
    // On overflow the buffer is zeroed, so callers never see stale bytes.
    if (!absolute) {
        std::memset(out.data(), 0, out.size());
        recordError(corruptError("disk position " + std::to_string(position) + " + origin " +
                                 std::to_string(readerOrigin) + " overflows"));
        return false;
    }
    return readDiskAt(*absolute, out);
}

bool readWriteInterface::readStored(uint64_t fileOffset, std::span<uint8_t> out) const {
    auto got = container_.readAt(fileOffset, out);
    if (!got) {
        std::memset(out.data(), 0, out.size());
        recordError(got.error());
        return false;
    }
    // Example: reading 512 bytes at offset 800 of a 1000-byte container gets 200; bytes 200 to 511
    // are zeroed and the error names offset 1000.
    if (got.value() < out.size()) {
        std::memset(out.data() + got.value(), 0, out.size() - got.value());
        recordError(corruptError(
            "stored data at file offset " + std::to_string(fileOffset + got.value()) +
            " lies past the end of the " + std::to_string(containerLength) + "-byte container"));
        return false;
    }
    return true;
}

// Reads only the ranges that lseek reports as data and zeroes the holes between them. dataPiece is
// called only for data ranges, so holes are never reported as pieces.
bool readWriteInterface::readStoredDataOnly(
    uint64_t fileOffset, std::span<uint8_t> out,
    const std::function<void(size_t, size_t, uint64_t)>& dataPiece) const {
    const int fd = container_.descriptor();
    const uint64_t end = fileOffset + out.size();
    uint64_t at = fileOffset;
    bool ok = true;
    auto readData = [&](uint64_t from, uint64_t to) {
        const auto start = static_cast<size_t>(from - fileOffset);
        const auto length = static_cast<size_t>(to - from);
        if (!readStored(from, out.subspan(start, length))) ok = false;
        dataPiece(start, length, from);
    };
    while (at < end) {
        const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
        if (data < 0) {
            // ENXIO: a hole up to the file's end. Past the end, or with no hole support,
            // the read itself says what is wrong.
            // The file's length now, not at open: a file cut since must still fail the read.
            struct stat info {};
            // ENXIO means there is no data at or after this point. The current fstat size bounds
            // the hole, so a file cut since open still reads and fails past its new end. Any other
            // failure leaves holeEnd at at, and the whole rest is read normally.
            const bool hole = errno == ENXIO && ::fstat(fd, &info) == 0;
            const uint64_t fileEnd = hole ? static_cast<uint64_t>(info.st_size) : at;
            const uint64_t holeEnd = std::max(at, std::min(end, fileEnd));
            std::memset(out.data() + (at - fileOffset), 0, static_cast<size_t>(holeEnd - at));
            if (holeEnd < end) readData(holeEnd, end);
            return ok;
        }
        const uint64_t dataStart = std::min(end, static_cast<uint64_t>(data));
        std::memset(out.data() + (at - fileOffset), 0, static_cast<size_t>(dataStart - at));
        if (dataStart >= end) break;
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        // Without a hole position, the rest of the range counts as data.
        const uint64_t dataEnd = hole < 0 ? end : std::min(end, static_cast<uint64_t>(hole));
        // Reading at least one byte ensures the loop advances even if the hole and data positions
        // coincide.
        readData(dataStart, std::max(dataEnd, dataStart + 1));
        at = std::max(dataEnd, dataStart + 1);
    }
    return ok;
}

bool readWriteInterface::readDiskAt(uint64_t diskPosition, std::span<uint8_t> out) const {
    return readDiskAt(diskPosition, out, nullptr);
}

bool readWriteInterface::readDiskAt(uint64_t diskPosition, std::span<uint8_t> out,
                                    std::vector<std::pair<size_t, size_t>>* storedPieces) const {
    return readDiskAt(diskPosition, out, storedPieces, nullptr);
}

bool readWriteInterface::readDiskAt(uint64_t diskPosition, std::span<uint8_t> out,
                                    std::vector<std::pair<size_t, size_t>>* storedPieces,
                                    std::vector<uint64_t>* pieceFileOffsets) const {
    if (storedPieces) storedPieces->clear();
    if (pieceFileOffsets) pieceFileOffsets->clear();
    // A piece of the span that holds data: joined to the previous one when both are next
    // to each other in the span and (when file offsets are wanted) in the file.
    auto addPiece = [&](size_t start, size_t length, uint64_t fileOffset) {
        if (!storedPieces) return;
        if (!storedPieces->empty() &&
            storedPieces->back().first + storedPieces->back().second == start) {
            bool joins = !pieceFileOffsets;
            if (pieceFileOffsets) {
                const uint64_t last = pieceFileOffsets->back();
                joins = last != kNotInContainer && fileOffset != kNotInContainer &&
                        last + storedPieces->back().second == fileOffset;
                joins = joins || (last == kNotInContainer && fileOffset == kNotInContainer);
            }
            if (joins) {
                storedPieces->back().second += length;
                return;
            }
        }
        storedPieces->emplace_back(start, length);
        if (pieceFileOffsets) pieceFileOffsets->push_back(fileOffset);
    };
    bool ok = true;
    size_t done = 0;
    // A stored run waiting to be read, extended while the next run follows it in the file.
    uint64_t pendingFileOffset = 0;
    size_t pendingStart = 0;
    size_t pendingLength = 0;
    auto flush = [&] {
        if (pendingLength == 0) return;
        // A caller that takes the pieces is told where the container file has holes: they
        // read as zeros, so they are zeros without a read (qemu-img leaves a VHDX's zeros so).
        if (storedPieces && pendingLength >= kHoleProbeBytes && container_.descriptor() >= 0) {
            if (!readStoredDataOnly(pendingFileOffset, out.subspan(pendingStart, pendingLength),
                                    [&](size_t start, size_t length, uint64_t fileOffset) {
                                        addPiece(pendingStart + start, length, fileOffset);
                                    }))
                ok = false;
        } else {
            if (!readStored(pendingFileOffset, out.subspan(pendingStart, pendingLength)))
                ok = false;
            addPiece(pendingStart, pendingLength, pendingFileOffset);
        }
        pendingLength = 0;
    };

    while (done < out.size()) {
        uint64_t position = diskPosition + done;
        // Pending data is flushed before the error, so bytes already mapped are still read; the
        // rest is zeroed.
        if (diskPosition >= mappedBytes_ || done >= mappedBytes_ - diskPosition) {
            flush();
            std::memset(out.data() + done, 0, out.size() - done);
            recordError(corruptError("read of " + std::to_string(out.size()) +
                                     " bytes at disk byte " + std::to_string(diskPosition) +
                                     " runs past the end of the " + std::to_string(mappedBytes_) +
                                     "-byte disk"));
            return false;
        }
        // mapRun may return a longer run; it is clipped to what remains of both the buffer and the
        // disk.
        uint64_t want = std::min<uint64_t>(out.size() - done, mappedBytes_ - position);
        auto mapped = mapRun(position, want);
        // A zero-length run would make the loop spin forever, so it ends the read as an error.
        if (!mapped || mapped.value().length == 0) {
            flush();
            std::memset(out.data() + done, 0, out.size() - done);
            recordError(mapped ? corruptError("empty run at disk byte " + std::to_string(position))
                               : mapped.error());
            return false;
        }
        const StoredRun& run = mapped.value();
        size_t length = static_cast<size_t>(std::min<uint64_t>(run.length, want));
        if (run.decoded) {
            flush();
            if (!readDecoded(run, position, out.subspan(done, length))) ok = false;
            addPiece(done, length, kNotInContainer);
        } else if (run.stored) {
            // Example: pending covers buffer bytes 0 to 4095 at file offset 8192, and the next run
            // starts at buffer byte 4096, file offset 12288; it extends the pending run to 8192
            // bytes, read in one call.
            bool continues = pendingLength > 0 && pendingStart + pendingLength == done &&
                             pendingFileOffset + pendingLength == run.fileOffset;
            if (!continues) {
                flush();
                pendingFileOffset = run.fileOffset;
                pendingStart = done;
            }
            pendingLength += length;
        } else {
            flush();
            // A caller that takes the pieces copies only them: the zeros would be wasted.
            if (!storedPieces) std::memset(out.data() + done, 0, length);
        }
        done += length;
    }
    // The last pending run is read only here.
    flush();
    return ok;
}

// The default for readers that never produce decoded runs: zeros and an unsupported error.
bool readWriteInterface::readDecoded(const StoredRun&, uint64_t diskPosition,
                                     std::span<uint8_t> out) const {
    std::memset(out.data(), 0, out.size());
    recordError(
        unsupportedError("no decoder for the run at disk byte " + std::to_string(diskPosition)));
    return false;
}

// On failure, the opener's message becomes both the recorded error and the user message, and
// mappedBytes_ drops to zero through failOpen.
bool readWriteInterface::attachParent(const std::string& recordedName) {
    auto opened = openParentImage(fileName_, recordedName, chainDepth_ + 1);
    if (!opened) {
        return failOpen(opened.error(), opened.error().message);
    }
    parent_ = std::move(opened.value());
    return true;
}

// With no parent, the range reads as zeros. Bytes past the parent's disk also read as zeros: with
// a 1 MiB parent, 4096 bytes at 1 MiB minus 1024 take 1024 bytes from the parent and zero the
// rest.
bool readWriteInterface::readParent(uint64_t diskPosition, std::span<uint8_t> out) const {
    if (!parent_) {
        std::memset(out.data(), 0, out.size());
        return true;
    }
    const uint64_t parentBytes = parent_->mappedBytes();
    size_t inside = 0;
    if (diskPosition < parentBytes)
        inside = static_cast<size_t>(std::min<uint64_t>(out.size(), parentBytes - diskPosition));
    std::memset(out.data() + inside, 0, out.size() - inside);
    if (inside == 0) return true;
    if (parent_->readDiskAt(diskPosition, out.first(inside))) return true;
    recordError(corruptError("parent " + parent_->fileName() + ": " + parent_->lastError()));
    return false;
}

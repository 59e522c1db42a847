#include "fs/common/recover.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "common/file_handle.h"
#include "common/page_buffer.h"
#include "fs/common/file_time.h"
#include "fs/common/output_files.h"
#include "fs/common/safe_name.h"
#include "fs/common/tree_walk.h"

namespace prendle::fs {

namespace {

// A folder made by the save, whose times are set once its contents are written.
struct PlannedFolder {
    size_t slot;  // into SavePlan's folders
    uint64_t accessed, modified;
};

// A file to write. Its path is built when it is written, from its folder's and its name;
// the name is kept only where it differs from the file's own safe name (a clash took a
// number), and its times are asked of the file system when it is closed: a plan of a
// million files stays a few bytes per file.
struct PlannedFile {
    Index id;  // entries are counted by 32-bit indexes
    uint32_t folder;  // into SavePlan's folders
    uint32_t renamed;  // into SavePlan::renamed; kNoIndex: the entry's own safe name
};

struct SavePlan {
    explicit SavePlan(const FileSystem& fileSystem) : fs(fileSystem) {}
    const FileSystem& fs;
    // The output folders, the first the output folder itself, each as its parent's slot
    // and its own name: a deep tree of 100 000 folders keeps each name once, not each path.
    struct FolderName {
        uint32_t parent;  // kNoIndex for the output folder, whose name is its path
        size_t nameEnd;   // in folderNames, after the folder before
    };
    std::string folderNames;
    std::vector<FolderName> folderParts;
    std::vector<bool> deletedFolders;  // per folder: a deleted folder or one inside it
    std::vector<std::string> renamed;
    std::vector<PlannedFile> files;

    void add(EntryId id, size_t folder, std::string name) {
        uint32_t renamedAt = kNoIndex;
        if (name != safeFileName(fs.saveName(id))) {
            renamedAt = static_cast<uint32_t>(renamed.size());
            renamed.push_back(std::move(name));
        }
        files.push_back({static_cast<Index>(id), static_cast<uint32_t>(folder), renamedAt});
    }
    // Files are counted by 32-bit indexes, as the entries they come from.
    bool full() const { return files.size() >= kMaxEntries || renamed.size() >= kMaxEntries; }
    std::string name(size_t file) const {
        const PlannedFile& planned = files[file];
        return planned.renamed == kNoIndex ? safeFileName(fs.saveName(planned.id))
                                           : renamed[planned.renamed];
    }
    std::string_view folderName(size_t slot) const {
        const size_t start = slot == 0 ? 0 : folderParts[slot - 1].nameEnd;
        return std::string_view(folderNames).substr(start, folderParts[slot].nameEnd - start);
    }
    // The folder's path: the output folder's and the names down to it.
    std::string folder(size_t slot) const {
        std::vector<size_t> chain;
        // A folder's parent was added before it: the chain always ends at the output folder.
        for (size_t at = slot; at < folderParts.size(); at = folderParts[at].parent) {
            chain.push_back(at);
            if (folderParts[at].parent == kNoIndex) break;
        }
        std::string out;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            if (it != chain.rbegin()) out += '/';
            out += folderName(*it);
        }
        return out;
    }
    size_t addFolder(uint32_t parent, std::string_view name) {
        folderNames += name;
        folderParts.push_back({parent, folderNames.size()});
        return folderParts.size() - 1;
    }
    size_t folderCount() const { return folderParts.size(); }
    std::string path(size_t file) const {
        std::string out(folder(files[file].folder));
        out += '/';
        out += name(file);
        return out;
    }
};

// Reads run through gaps up to this size: one call costs more than copying that much.
constexpr uint64_t kReadGap = 64 * 1024;
// One read never asks for more than this, so a group needs one buffer of this size.
constexpr uint64_t kWindowBytes = 1024 * 1024;
// Files planned together: metadata read for them in one pass, or data read in one pass.
constexpr size_t kGroupFiles = 128;
constexpr uint64_t kGroupBytes = 32 * 1024 * 1024;
// Metadata larger than this is not a layout's source; such entries go through extract().
constexpr uint64_t kMaxSourceBytes = 1024 * 1024;

// One read over neighbouring ranges; ranges are sorted by offset, [first, last), last <= limit.
// The limit keeps a group's scan inside the group: many ranges inside one window would
// otherwise be walked again for every group.
template <class Range>
size_t windowEnd(const std::vector<Range>& ranges, size_t first, size_t limit) {
    const uint64_t start = ranges[first].offset;
    uint64_t end = start + ranges[first].length;
    size_t last = first + 1;
    while (last < limit && ranges[last].offset <= end + kReadGap &&
           ranges[last].offset + ranges[last].length - start <= kWindowBytes) {
        end = std::max(end, ranges[last].offset + ranges[last].length);
        ++last;
    }
    return last;
}

// Writes the planned files. The metadata that locates them is read in disk order and in
// large runs; files whose bytes the metadata holds are written at once; the others are
// sorted by where their data lies and read many files to a run; what has no layout
// (compressed, damaged) goes through extract().
class FileSaver {
public:
    FileSaver(FileSystem& fileSystem, const SavePlan& plan, Progress& progress, unsigned threads,
              std::chrono::milliseconds statusInterval)
        : fs_(fileSystem),
          plan_(plan),
          files_(plan.files),
          progress_(progress),
          threads_(std::max(1u, threads)),
          interval_(statusInterval),
          openFolders_(openFoldersPerWriter(threads_)) {}

    void run() {
        size_t sourcedCount = 0;
        for (size_t i = 0; i < files_.size(); ++i) {
            auto source = fs_.layoutSource(files_[i].id);
            if (source && source->length != 0 && source->length <= kMaxSourceBytes) ++sourcedCount;
        }
        sourced_.reserve(sourcedCount);
        unsourced_.reserve(files_.size() - sourcedCount);
        for (size_t i = 0; i < files_.size(); ++i) {
            auto source = fs_.layoutSource(files_[i].id);
            if (source && source->length != 0 && source->length <= kMaxSourceBytes)
                sourced_.push_back({source->offset, static_cast<uint32_t>(source->length),
                                    static_cast<uint32_t>(i)});
            else
                unsourced_.push_back(static_cast<uint32_t>(i));
        }
        std::sort(sourced_.begin(), sourced_.end(),
                  [](const Source& a, const Source& b) { return a.offset < b.offset; });
        for (size_t first = 0; first < sourced_.size(); first += kGroupFiles)
            sourceGroups_.push_back({first, std::min(sourced_.size(), first + kGroupFiles)});
        for (size_t first = 0; first < unsourced_.size(); first += kGroupFiles)
            unsourcedGroups_.push_back({first, std::min(unsourced_.size(), first + kGroupFiles)});
        Lanes planned = Lanes::even(sourceGroups_.size() + unsourcedGroups_.size(), threads_);
        laidOut_.reserve(files_.size());
        pieces_.reserve(files_.size());
        inParallel([&](Worker& worker) { planGroups(worker, planned); });
        std::vector<Source>().swap(sourced_);
        std::vector<uint32_t>().swap(unsourced_);
        if (stopped()) return;

        // Each writer takes a stretch of the walk's order, so folders of its own: creating a
        // file takes its folder's lock in the kernel, and writers in different folders never
        // wait for each other. Within a stretch, folder by folder (the kernel keeps the
        // directory it adds to at hand), each folder's data in disk order, so neighbouring
        // files share reads.
        // The layouts are sorted in place (their pieces stay where they are): no second
        // list of keys beside them.
        auto lane = [&](const LaidOut& file) { return size_t{file.file} * threads_ / files_.size(); };
        std::sort(laidOut_.begin(), laidOut_.end(), [&](const LaidOut& a, const LaidOut& b) {
            return std::make_tuple(lane(a), files_[a.file].folder, stored(a).first, a.file) <
                   std::make_tuple(lane(b), files_[b.file].folder, stored(b).first, b.file);
        });
        std::vector<std::pair<size_t, size_t>> laneGroups(threads_);
        for (size_t first = 0; first < laidOut_.size();) {
            const size_t laneOfGroup = lane(laidOut_[first]);
            size_t last = first;
            uint64_t bytes = 0;
            while (last < laidOut_.size() && lane(laidOut_[last]) == laneOfGroup &&
                   last - first < kGroupFiles &&
                   (last == first || bytes + stored(laidOut_[last]).second <= kGroupBytes))
                bytes += stored(laidOut_[last++]).second;
            if (laneGroups[laneOfGroup].second == 0)
                laneGroups[laneOfGroup].first = dataGroups_.size();
            dataGroups_.push_back({first, last});
            laneGroups[laneOfGroup].second = dataGroups_.size();
            first = last;
        }
        Lanes written(laneGroups);
        inParallel([&](Worker& worker) { writeDataGroups(worker, written); });
        if (stopped()) return;

        std::sort(extractList_.begin(), extractList_.end());
        next_ = 0;
        inParallel([&](Worker& worker) { extractFiles(worker); });
        // The writer on the caller's thread reports, but may have found nothing left to
        // take: the last file written is told here in any case.
        if (const size_t file = lastFile_; file < files_.size() && !stopped()) {
            progress_.progressPos(done_);
            progress_.status("saving File  " + plan_.path(file));
            progress_.savingEntry(files_[file].id);
        }
    }

    uint64_t written() const { return written_; }
    std::vector<RecoverFailure>& failures() { return failures_; }
    std::vector<RecoverFailure>& lostDeleted() { return lostDeleted_; }
    void listFiles() { listFiles_ = true; }
    std::vector<RecoverOutcome>& outcomes() { return outcomes_; }

private:
    struct Source {
        uint64_t offset;
        uint32_t length;  // at most kMaxSourceBytes
        uint32_t file;
    };
    // A file's layout as the save keeps it until the file is written: most files are one
    // piece as long as the file, held here; others have their pieces in one list shared by
    // all files, the rare bytes stored beside pieces in a map of their own.
    struct LaidOut {
        uint64_t size;
        uint64_t firstPiece;  // into pieces_; with no pieceCount the one piece's volume offset
        uint32_t pieceCount;
        uint32_t file;
    };
    struct PieceList {
        DataPiece one;
        std::span<const DataPiece> many;
        const DataPiece* begin() const { return many.empty() ? &one : many.data(); }
        const DataPiece* end() const { return many.empty() ? &one + 1 : many.data() + many.size(); }
    };
    PieceList piecesOf(const LaidOut& file) const {
        if (file.pieceCount == 0) return {{file.firstPiece, file.size}, {}};
        return {{}, std::span(pieces_).subspan(file.firstPiece, file.pieceCount)};
    }
    // Where the file's stored data begins on the volume, and how much of it there is.
    std::pair<uint64_t, uint64_t> stored(const LaidOut& file) const {
        uint64_t first = kHole, bytes = 0;
        for (const DataPiece& piece : piecesOf(file))
            if (piece.volumeOffset != kHole) {
                first = std::min(first, piece.volumeOffset);
                bytes += piece.length;
            }
        return {first, bytes};
    }
    struct Slice {
        uint64_t offset;  // on the volume
        uint64_t length;
        size_t member;    // index into the group's files
        uint64_t fileAt;  // where the bytes go in the file
    };
    // A file of a data group while its pieces arrive.
    struct Member {
        const LaidOut* file = nullptr;
        std::span<const uint8_t> inlineBytes;
        size_t slicesLeft = 0;
        std::optional<FileHandle> handle;
        std::string name;  // as created, in its output folder
        std::optional<Error> failure;
        uint64_t writtenEnd = 0;
    };
    using Span = std::pair<size_t, size_t>;

    // What one writer keeps from file to file.
    struct Worker {
        unsigned lane = 0;  // lane 0 reports progress: it runs on the caller's thread
        PageBuffer buffer, retry;
        explicit Worker(size_t openFolders) : folders(openFolders) {}
        OpenFolders folders;
        // Image pages mapped for the writes, dropped many windows at a time.
        std::optional<KernelSource> mapped;
        // Planned files not yet handed over, their pieces numbered from 0.
        std::vector<LaidOut> laidOut;
        std::vector<DataPiece> pieces;
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> inlineBytes;
        std::vector<uint32_t> toExtract;
        uint64_t done = 0, written = 0;
        size_t lastFile = ~size_t{0};
    };
    // Windows of the image at least this large are written from a mapping of it.
    static constexpr uint64_t kMapFrom = 64 * 1024;
    // The most pieces the plan holds: they are counted by 32-bit indexes.
    static constexpr size_t kPiecesHeld = UINT32_MAX;
    // Pages of the image held mapped by one writer before they are dropped.
    static constexpr uint64_t kMappedHeld = 2 * 1024 * 1024;

    bool stopped() const { return progress_.stopRequested(); }

    template <class Body>
    void inParallel(Body body) {
        auto run = [&](unsigned lane) {
            Worker worker(openFolders_);
            worker.lane = lane;
            body(worker);
            tally(worker);
            handOver(worker);
        };
        std::vector<std::thread> helpers;
        for (unsigned t = 1; t < threads_; ++t) {
            // Without a thread to spare, the writers running take over its stretch.
            try {
                helpers.emplace_back(run, t);
            } catch (const std::system_error&) {
                break;
            }
        }
        run(0);
        for (auto& helper : helpers) helper.join();
    }

    void planGroups(Worker& worker, Lanes& lanes) {
        for (auto g = lanes.take(worker.lane); g; g = lanes.take(worker.lane)) {
            if (!progress_.checkpoint()) return;
            if (*g < sourceGroups_.size())
                planSourced(worker, sourceGroups_[*g]);
            else
                planUnsourced(worker, unsourcedGroups_[*g - sourceGroups_.size()]);
            handOver(worker);
            report(worker);
        }
    }

    // A writer's planned files go into the shared lists a group at a time, so no writer
    // holds a second copy of its share of the plan.
    void handOver(Worker& worker) {
        if (worker.laidOut.empty() && worker.toExtract.empty()) return;
        std::lock_guard lock(mutex_);
        if (worker.pieces.size() > kPiecesHeld - pieces_.size()) {
            for (const LaidOut& file : worker.laidOut) extractList_.push_back(file.file);
            worker.laidOut.clear();
            worker.pieces.clear();
        }
        const uint64_t base = pieces_.size();
        for (LaidOut& file : worker.laidOut) {
            if (file.pieceCount != 0) file.firstPiece += base;
            laidOut_.push_back(file);
        }
        pieces_.insert(pieces_.end(), worker.pieces.begin(), worker.pieces.end());
        for (auto& [file, bytes] : worker.inlineBytes) inlineBytes_.emplace(file, std::move(bytes));
        extractList_.insert(extractList_.end(), worker.toExtract.begin(), worker.toExtract.end());
        worker.laidOut.clear();
        worker.pieces.clear();
        worker.inlineBytes.clear();
        worker.toExtract.clear();
    }

    void planSourced(Worker& worker, Span group) {
        PageBuffer& buffer = worker.buffer;
        for (size_t first = group.first; first < group.second;) {
            const size_t last = windowEnd(sourced_, first, group.second);
            const uint64_t start = sourced_[first].offset;
            uint64_t end = start;
            for (size_t i = first; i < last; ++i)
                end = std::max(end, sourced_[i].offset + sourced_[i].length);
            buffer.resize(static_cast<size_t>(end - start));
            const bool whole = static_cast<bool>(fs_.readVolume(start, buffer.bytes()));
            for (size_t i = first; i < last; ++i) {
                const Source& source = sourced_[i];
                std::span<uint8_t> bytes(buffer.data() + (source.offset - start), source.length);
                // A damaged run is read again piece by piece; what still fails is extract()'s
                // to report.
                if (!whole && !fs_.readVolume(source.offset, bytes)) {
                    worker.toExtract.push_back(source.file);
                    continue;
                }
                plan(worker, source.file, fs_.layout(files_[source.file].id, bytes));
            }
            first = last;
        }
    }

    void planUnsourced(Worker& worker, Span group) {
        for (size_t i = group.first; i < group.second; ++i) {
            const uint32_t file = unsourced_[i];
            plan(worker, file, fs_.layout(files_[file].id, {}));
        }
    }

    void plan(Worker& worker, uint32_t file, std::optional<DataLayout> layout) {
        if (!layout) return worker.toExtract.push_back(file);
        uint64_t stored = 0;
        for (const DataPiece& piece : layout->pieces)
            if (piece.volumeOffset != kHole) stored += piece.length;
        if (stored == 0) return writeWithoutReads(worker, file, *layout);
        // Pieces are counted by 32-bit indexes; a file past that is left to extract().
        if (layout->pieces.size() > kPiecesHeld - worker.pieces.size())
            return worker.toExtract.push_back(file);
        if (layout->inlineBytes.empty() && layout->pieces.size() == 1 &&
            layout->pieces[0].volumeOffset != kHole && layout->pieces[0].length == layout->size) {
            worker.laidOut.push_back({layout->size, layout->pieces[0].volumeOffset, 0, file});
            return;
        }
        worker.laidOut.push_back({layout->size, worker.pieces.size(),
                                  static_cast<uint32_t>(layout->pieces.size()), file});
        worker.pieces.insert(worker.pieces.end(), layout->pieces.begin(), layout->pieces.end());
        if (!layout->inlineBytes.empty())
            worker.inlineBytes.emplace_back(file, std::move(layout->inlineBytes));
    }

    // Creates a planned file in its output folder.
    void create(Worker& worker, Member& member, size_t file) {
        const uint32_t folder = files_[file].folder;
        const int fd = worker.folders.get(folder, plan_.folder(folder));
        if (fd < 0) {
            const int error = errno;
            member.failure = ioError(
                "cannot open the folder " + plan_.folder(folder) + ": " + std::strerror(error),
                error);
            return;
        }
        auto created = createUniqueAt(fd, "", plan_.name(file));
        if (!created) {
            member.failure = created.error();
            return;
        }
        member.handle = std::move(created.value().first);
        member.name = std::move(created.value().second);
    }

    // Closes a file once its bytes are written: its length and times set, or, when it is
    // not whole, kept under a name that says so.
    Status finish(Member& member, size_t file, uint64_t size, Status written) {
        const PlannedFile& planned = files_[file];
        // The file's length covers holes at its end and cuts the last cluster's tail.
        if (written && member.writtenEnd != size) written = member.handle->truncate(size);
        const bool whole = static_cast<bool>(written);
        const EntryFacts facts = fs_.facts(planned.id);
        Status closed =
            closeFile(*member.handle, facts.accessed, facts.modified, std::move(written));
        member.handle.reset();
        if (!whole) keepAsPartial(plan_.folder(planned.folder) + '/' + member.name);
        return closed;
    }

    // Resident, empty and all-hole files: their bytes are known without a read.
    void writeWithoutReads(Worker& worker, size_t file, const DataLayout& layout) {
        Member member;
        create(worker, member, file);
        if (!member.handle) return finished(worker, file, Status{*member.failure});
        Status written = member.handle->writeAt(0, layout.inlineBytes);
        member.writtenEnd = layout.inlineBytes.size();
        finished(worker, file, finish(member, file, layout.size, std::move(written)));
    }

    void writeDataGroups(Worker& worker, Lanes& lanes) {
        for (auto g = lanes.take(worker.lane); g; g = lanes.take(worker.lane)) {
            writeDataGroup(worker, dataGroups_[*g]);
            report(worker);
            if (stopped()) return;
        }
    }

    void writeDataGroup(Worker& worker, Span group) {
        std::vector<Member> members(group.second - group.first);
        std::vector<Slice> slices;
        for (size_t m = 0; m < members.size(); ++m) {
            const LaidOut& file = laidOut_[group.first + m];
            members[m].file = &file;
            if (!inlineBytes_.empty())
                if (auto found = inlineBytes_.find(file.file); found != inlineBytes_.end())
                    members[m].inlineBytes = found->second;
            uint64_t at = members[m].inlineBytes.size();
            for (const DataPiece& piece : piecesOf(file)) {
                if (piece.volumeOffset != kHole) {
                    // A piece larger than one read is read in several.
                    for (uint64_t done = 0; done < piece.length; done += kWindowBytes) {
                        const uint64_t length = std::min(kWindowBytes, piece.length - done);
                        slices.push_back({piece.volumeOffset + done, length, m, at + done});
                        ++members[m].slicesLeft;
                    }
                }
                at += piece.length;
            }
        }
        std::sort(slices.begin(), slices.end(),
                  [](const Slice& a, const Slice& b) { return a.offset < b.offset; });
        PageBuffer& buffer = worker.buffer;
        for (size_t first = 0; first < slices.size();) {
            if (!progress_.checkpoint()) break;
            const size_t last = windowEnd(slices, first, slices.size());
            const uint64_t start = slices[first].offset;
            uint64_t end = start;
            for (size_t i = first; i < last; ++i)
                end = std::max(end, slices[i].offset + slices[i].length);
            // Where the image's file holds the window as it is, the writes take the bytes
            // straight from it: no copy into a buffer first. A small window is copied:
            // mapping a page or two and dropping them again costs more.
            auto mapped =
                end - start < kMapFrom ? std::nullopt : fs_.kernelSourceAt(start, end - start);
            bool whole = true;
            const uint8_t* window = nullptr;
            if (mapped) {
                window = mapped->bytes().data();
            } else {
                buffer.resize(static_cast<size_t>(end - start));
                whole = static_cast<bool>(fs_.readVolume(start, buffer.bytes()));
                window = buffer.data();
            }
            for (size_t i = first; i < last; ++i) {
                const Slice& slice = slices[i];
                Member& member = members[slice.member];
                std::span<const uint8_t> bytes(window + (slice.offset - start), slice.length);
                Status read;
                if (!whole) {
                    std::span<uint8_t> own(buffer.data() + (slice.offset - start), slice.length);
                    read = fs_.readVolume(slice.offset, own);
                }
                if (!member.handle && !member.failure) open(worker, member);
                if (!read && !member.failure) member.failure = readFailure(slice, read);
                if (read && member.handle && !member.failure) {
                    Status wrote = member.handle->writeAt(slice.fileAt, bytes);
                    // A write from the image's file fails where the image cannot be read:
                    // read it then, for the bytes that can be and the read's own error.
                    if (!wrote && mapped) {
                        std::span<uint8_t> own =
                            worker.retry.resize(static_cast<size_t>(slice.length));
                        read = fs_.readVolume(slice.offset, own);
                        wrote = read ? member.handle->writeAt(slice.fileAt, own)
                                     : Status{readFailure(slice, read)};
                    }
                    if (!wrote)
                        member.failure = wrote.error();
                    else
                        member.writtenEnd =
                            std::max(member.writtenEnd, slice.fileAt + slice.length);
                }
                if (--member.slicesLeft == 0) close(worker, member);
            }
            if (mapped) {
                if (worker.mapped)
                    worker.mapped->gather(std::move(*mapped), kMappedHeld);
                else
                    worker.mapped.emplace(std::move(*mapped));
            }
            first = last;
        }
        // Stopped part-way: what was begun is closed as not whole.
        for (Member& member : members)
            if (member.slicesLeft != 0 && member.handle) {
                member.failure = Error{ErrorKind::Stopped, "stopped"};
                close(worker, member);
            }
    }

    static Error readFailure(const Slice& slice, const Status& read) {
        return Error{read.error().kind, "bytes at volume offset " + std::to_string(slice.offset) +
                                            ": " + read.error().message};
    }

    void open(Worker& worker, Member& member) {
        const LaidOut& file = *member.file;
        create(worker, member, file.file);
        if (member.handle && !member.inlineBytes.empty()) {
            if (Status wrote = member.handle->writeAt(0, member.inlineBytes); !wrote)
                member.failure = wrote.error();
            member.writtenEnd = member.inlineBytes.size();
        }
    }

    void close(Worker& worker, Member& member) {
        const LaidOut& file = *member.file;
        Status written = member.failure ? Status{*member.failure} : Status{};
        if (!member.handle) return finished(worker, file.file, std::move(written));
        finished(worker, file.file, finish(member, file.file, file.size, std::move(written)));
    }

    void extractFiles(Worker& worker) {
        for (size_t i = next_++; i < extractList_.size(); i = next_++) {
            if (!progress_.checkpoint()) return;
            const size_t file = extractList_[i];
            finished(worker, file, recoverFile(fs_, files_[file].id, plan_.path(file), progress_));
            report(worker);
        }
    }

    // Counted by the writer, added to the totals a group at a time.
    void finished(Worker& worker, size_t file, Status status) {
        ++worker.done;
        worker.lastFile = file;
        if (status) {
            ++worker.written;
            if (listFiles_) {
                std::lock_guard lock(mutex_);
                outcomes_.push_back(
                    {files_[file].id, plan_.path(file), RecoverOutcome::Kind::Saved, {}});
            }
            return;
        }
        // A stop is not a failure of the file; it says so by its .partial name.
        if (status.error().kind == ErrorKind::Stopped) return;
        const PlannedFile& planned = files_[file];
        const bool deleted = plan_.deletedFolders[planned.folder] || fs_.isDeleted(planned.id);
        std::lock_guard lock(mutex_);
        const bool lost = deleted && dataGoneWithTheFile(status.error());
        if (lost)
            lostDeleted_.push_back({plan_.path(file), status.error().message});
        else
            failures_.push_back({plan_.path(file), status.error().message});
        if (listFiles_)
            outcomes_.push_back(
                {planned.id, plan_.path(file),
                 lost ? RecoverOutcome::Kind::LostDeleted : RecoverOutcome::Kind::Failed,
                 status.error().message});
    }

    void tally(Worker& worker) {
        done_ += std::exchange(worker.done, 0);
        written_ += std::exchange(worker.written, 0);
        if (worker.lastFile != ~size_t{0}) lastFile_ = worker.lastFile;
    }

    // Every writer adds its counts; the progress object is the interface's, so only the
    // writer on the caller's thread tells it.
    void report(Worker& worker) {
        tally(worker);
        if (worker.lane != 0) return;
        const uint64_t count = done_;
        progress_.progressPos(count);
        const auto now = std::chrono::steady_clock::now();
        if (now - lastStatus_ >= interval_ || count == files_.size()) {
            lastStatus_ = now;
            const size_t file = lastFile_;
            if (file < files_.size()) {
                progress_.status("saving File  " + plan_.path(file));
                progress_.savingEntry(files_[file].id);
            }
        }
    }

    FileSystem& fs_;
    const SavePlan& plan_;
    const std::vector<PlannedFile>& files_;
    Progress& progress_;
    const unsigned threads_;
    const std::chrono::milliseconds interval_;
    const size_t openFolders_;
    std::vector<Source> sourced_;
    std::vector<uint32_t> unsourced_;
    std::vector<Span> sourceGroups_, unsourcedGroups_, dataGroups_;
    // By writer, folder and disk order once planned; the data groups index it.
    std::vector<LaidOut> laidOut_;
    std::vector<DataPiece> pieces_;
    std::unordered_map<uint32_t, std::vector<uint8_t>> inlineBytes_;
    std::vector<uint32_t> extractList_;
    std::atomic<size_t> next_{0};
    std::atomic<uint64_t> done_{0};
    std::atomic<uint64_t> written_{0};
    std::atomic<size_t> lastFile_{~size_t{0}};
    std::mutex mutex_;
    std::vector<RecoverFailure> failures_;
    std::vector<RecoverFailure> lostDeleted_;
    std::vector<RecoverOutcome> outcomes_;
    bool listFiles_ = false;
    std::chrono::steady_clock::time_point lastStatus_ =
        std::chrono::steady_clock::now() - std::chrono::hours(1);
};

}  // namespace

uint64_t countFiles(const FileSystem& fileSystem, const std::vector<EntryId>& entries) {
    uint64_t count = 0;
    for (EntryId entry : entries) {
        if (!fileSystem.usable(entry)) continue;
        if (!fileSystem.isFolder(entry)) {
            ++count;
            continue;
        }
        if (isSelfOrParentLink(fileSystem.name(entry))) continue;
        walkEntries(fileSystem, entry, [&](EntryId child, EntryId) {
            if (!fileSystem.isFolder(child)) ++count;
            return true;
        });
    }
    return count;
}

Status recoverFile(FileSystem& fileSystem, EntryId id, const std::string& targetPath,
                   Progress& progress) {
    auto created = createUnique(targetPath);
    if (!created) return created.error();
    auto& [file, path] = created.value();
    Status written = fileSystem.extract(id, file, progress);
    const EntryFacts facts = fileSystem.facts(id);
    return finishFile(file, path, facts.accessed, facts.modified, std::move(written));
}

RecoverReport recoverEntries(FileSystem& fileSystem, const std::vector<EntryId>& entries,
                             const std::string& outputFolder, Progress& progress,
                             const RecoverOptions& options) {
    RecoverReport report;
    SavePlan plan(fileSystem);
    std::vector<PlannedFolder> folders;
    auto fail = [&](const std::string& path, const std::string& message) {
        report.failures.push_back({path, message});
    };

    // First the folders, in the walk's order, and the list of files to write. Names from
    // the disk are made safe and unique within each output folder.
    // The walk lists one folder's children in one stretch and never comes back to them, so
    // only the names of the output folder and of the folder being filled are kept.
    FolderNames topNames, names;
    size_t namesSlot = 0;
    auto namesIn = [&](size_t slot) -> FolderNames& {
        if (slot == 0) return topNames;
        if (slot != namesSlot) {
            names = FolderNames();
            namesSlot = slot;
        }
        return names;
    };
    std::unordered_map<EntryId, size_t> folderIndex;  // entry -> its output folder's slot
    plan.addFolder(kNoIndex, outputFolder);
    plan.deletedFolders.push_back(false);
    // A folder or link already in the way is never entered: the recovered folder takes the
    // next free name, so nothing lands through a link outside the output folder or among a
    // folder of the user's own, whose times would be overwritten.
    auto createFolder = [&](EntryId id, size_t slot, const std::string& nameFromDisk,
                            std::string safe) {
        for (int attempt = 0;; ++attempt) {
            const std::string path = plan.folder(slot) + "/" + safe;
            if (::mkdir(path.c_str(), 0777) == 0) {
                ++report.foldersCreated;
                const EntryFacts facts = fileSystem.facts(id);
                folders.push_back({plan.folderCount(), facts.accessed, facts.modified});
                folderIndex[id] = plan.folderCount();
                plan.deletedFolders.push_back(plan.deletedFolders[slot] ||
                                              fileSystem.isDeleted(id));
                plan.addFolder(static_cast<uint32_t>(slot), safe);
                return true;
            }
            if (errno != EEXIST || attempt >= kMaxFolderNameTries) {
                fail(path, std::string("cannot create the folder: ") + std::strerror(errno));
                return false;
            }
            safe = namesIn(slot).claim(nameFromDisk);
        }
    };
    // Plans a file or creates a folder in the output folder of slot; whether to go inside.
    auto place = [&](EntryId id, size_t slot) {
        const std::string_view name = fileSystem.name(id);
        if (!fileSystem.isFolder(id)) {
            std::string safe = namesIn(slot).claim(fileSystem.saveName(id));
            if (fileSystem.skippedOnSave(id)) return false;
            if (plan.full() || id >= kMaxEntries) {
                fail(plan.folder(slot) + "/" + safe, "too many files for one save");
                return false;
            }
            plan.add(id, slot, std::move(safe));
            return false;
        }
        const std::string safe = namesIn(slot).claim(std::string(name));
        if (isSelfOrParentLink(name)) return false;
        return createFolder(id, slot, std::string(name), safe);
    };
    for (EntryId entry : entries) {
        if (!progress.checkpoint()) break;
        if (!fileSystem.usable(entry) || !place(entry, 0)) continue;
        const bool complete = walkEntries(
            fileSystem, entry,
            [&](EntryId child, EntryId parent) {
                auto slot = folderIndex.find(parent);
                return slot != folderIndex.end() && place(child, slot->second);
            },
            &progress);
        if (!complete) break;
    }

    // Then the files, several writers where the file system allows: creating many small
    // files is kernel work that runs side by side.
    unsigned threads = options.threads != 0
                           ? options.threads
                           : std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    if (!options.parallelExtract) threads = 1;
    FileSaver saver(fileSystem, plan, progress, threads,
                    std::chrono::milliseconds(options.statusIntervalMilliseconds));
    if (options.listFiles) saver.listFiles();
    plan.files.shrink_to_fit();
    saver.run();
    report.filesWritten = saver.written();
    for (RecoverFailure& failure : saver.failures()) report.failures.push_back(std::move(failure));
    report.lostDeleted = std::move(saver.lostDeleted());
    report.files = std::move(saver.outcomes());

    // Folder times last, deepest first, once their contents are written.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        const std::string path = plan.folder(it->slot);
        if (auto timed = restoreTimes(path, it->accessed, it->modified); !timed)
            fail(path, timed.error().message);
    }
    report.stopped = progress.stopRequested();

    if (!report.failures.empty() || !report.lostDeleted.empty()) {
        // The whole list beside the saved files; the closing message names the first few.
        std::string listPath = outputFolder + "/Prendle failures.txt";
        for (int n = 2; pathExists(listPath) && n < 1000; ++n)
            listPath = outputFolder + "/Prendle failures (" + std::to_string(n) + ").txt";
        if (auto list = FileHandle::createWrite(listPath)) {
            std::string text;
            for (const RecoverFailure& failure : report.failures)
                text += failure.path + "\t" + failure.message + "\n";
            for (const RecoverFailure& lost : report.lostDeleted)
                text += lost.path + "\t" + kLostDeletedMark + lost.message + "\n";
            if (list.value().writeAt(0,
                                     {reinterpret_cast<const uint8_t*>(text.data()), text.size()}))
                report.failureListPath = listPath;
        }
    }
    return report;
}

std::string failureSummary(const RecoverReport& report, size_t namesShown) {
    auto names = [namesShown](const std::vector<RecoverFailure>& list) {
        std::string text;
        for (size_t i = 0; i < list.size() && i < namesShown; ++i) {
            if (i > 0) text += ", ";
            text += list[i].path.substr(list[i].path.find_last_of('/') + 1);
        }
        if (list.size() > namesShown) text += " ...";
        return text;
    };
    std::string text;
    if (const size_t count = report.failures.size(); count > 0)
        text = std::to_string(count) + (count == 1 ? " file" : " files") +
               " could not be saved: " + names(report.failures);
    if (const size_t count = report.lostDeleted.size(); count > 0) {
        if (!text.empty()) text += "\n";
        text += std::to_string(count) + (count == 1 ? " deleted file was" : " deleted files were") +
                " not recovered whole, their data being gone or taken by other files (not a "
                "failure of the save): " +
                names(report.lostDeleted);
    }
    if (!text.empty() && !report.failureListPath.empty())
        text += "\nThe full list is in " + report.failureListPath;
    return text;
}

}  // namespace prendle::fs

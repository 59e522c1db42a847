/*
 * Runs one file system's whole-volume code over fuzz input, aborting where a result breaks a rule
 * the fuzzer checks. fuzzVolume finds the file system by name and wraps the raw bytes as a volume
 * source. fuzzVolumeSource then runs each parse mode the type lists, each on a freshly opened file
 * system. After a parse succeeds it checks the analyst outputs and the free-space ranges, then
 * walks the tree and extracts up to 64 files into one in-memory file that is truncated before each
 * write. Inputs that name no known type, or a type without an opener, return 0 untouched.
 */
#include "volume_fuzz.h"

#include "analyst_fuzz.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "disk/memory_sector_source.h"
#include "fs/common/tree_walk.h"
#include "fs/file_systems.h"

namespace prendle::fuzz {

int fuzzVolume(const std::string& fileSystemName, const uint8_t* data, size_t size) {
    const fs::FileSystemType* type = nullptr;
    // When two types share a name, the last one in the table wins, because the loop never breaks.
    for (const fs::FileSystemType& candidate : fs::fileSystemTypes())
        if (fileSystemName == candidate.name) type = &candidate;
    if (type == nullptr || type->open == nullptr) return 0;
    MemorySectorSource source(std::vector<uint8_t>(data, data + size));
    VolumeInfo info;
    info.sizeText = "1";
    // The volume is described as the type's first listed kind, or Unknown when it lists none.
    info.kind = type->volumeKinds.empty() ? FileSystemKind::Unknown : type->volumeKinds.front();
    return fuzzVolumeSource(*type, std::make_shared<const ContainerSource>(borrowReader(source)),
                            info);
}

int fuzzVolumeSource(const fs::FileSystemType& fileSystemType, const SourcePtr& bytes,
                     const VolumeInfo& info) {
    const fs::FileSystemType* type = &fileSystemType;
    const uint64_t size = bytes->size();
    // An in-memory file receives the extracted bytes; if it cannot be made (-1), the walk still
    // runs but extracts nothing.
    const int outFd = ::memfd_create("prendle-fuzz-out", MFD_CLOEXEC);
    for (fs::ParseMode mode : type->modes) {
        // Each mode opens its own file system, so no mode parses on top of another's state.
        auto fileSystem = type->open(VolumeView(bytes), info, fs::OpenOptions{});
        Progress quiet;
        // The advanced mode parses from the first candidate its search finds.
        if (mode == fs::ParseMode::Advanced) {
            auto search = fileSystem->searchCandidates(3, quiet);
            // The advanced mode is skipped when the search fails, finds nothing, or the first
            // candidate is refused.
            if (!search || search.value().candidates.empty() ||
                !fileSystem->useCandidate({0, 0, 0}))
                continue;
        }
        if (!fileSystem->parse(mode, quiet)) continue;
        fuzzAnalystOutputs(*fileSystem);
        // The free space: in order, apart, inside the volume, whatever the record says.
        const fs::FreeSpace free = fileSystem->unallocatedRanges();
        if (free.ranges) {
            uint64_t end = 0;
            for (const fs::ByteRange& range : *free.ranges) {
                if (range.length == 0 || range.offset < end || range.offset + range.length < range.offset ||
                    range.offset + range.length > size)
                    std::abort();
                // The +1 makes the next range start at least one byte past this one, so touching
                // ranges abort too: a range at 100 of length 50 sets end to 151, and a next range
                // at 150 aborts while one at 151 passes.
                end = range.offset + range.length + 1;
            }
        }
        // The count restarts for each mode, so each mode extracts at most 64 files.
        uint64_t extracted = 0;
        fs::walkTree(
            *fileSystem, fs::kNoEntry, "", [&](fs::EntryId id, const std::string&, fs::EntryId) {
                (void)fileSystem->displayText(id);
                (void)fileSystem->sizeText(id);
                if (!fileSystem->isFolder(id) && extracted < 64 && outFd >= 0) {
                    ++extracted;
                    // Truncating first keeps the in-memory file from growing with every
                    // extraction; if truncating fails, the walk goes on without extracting this
                    // file.
                    if (::ftruncate(outFd, 0) != 0) return true;
                    auto sink = FileHandle::createWrite("/proc/self/fd/" + std::to_string(outFd));
                    if (sink) (void)fileSystem->extract(id, sink.value(), quiet);
                }
                return true;
            });
    }
    if (outFd >= 0) ::close(outFd);
    return 0;
}

}  // namespace prendle::fuzz

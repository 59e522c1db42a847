// Digital Forensics XML reports: one <fileobject> per file found, with its byte runs on
// the image and its hashes. Used by prendle-cli carve (hits) and list --format dfxml (a
// volume's entries inside a <volume> element).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/file_handle.h"

namespace prendle {

struct DfxmlByteRun {
    DfxmlByteRun() = default;
    DfxmlByteRun(uint64_t file, uint64_t image, uint64_t bytes)
        : fileOffset(file), imageOffset(image), length(bytes) {}
    uint64_t fileOffset = 0;   // where the run lies in the file
    uint64_t imageOffset = 0;  // where it lies in the image (or volume) that was read
    uint64_t length = 0;
    bool imageOffsetKnown = true;      // false: the volume does not lie in one piece on it
    std::optional<uint64_t> fsOffset;  // where it lies in its file system's volume
};

// A <volume> of a listing: where it starts on the image and what reads it.
struct DfxmlVolume {
    std::optional<uint64_t> partitionOffset;  // bytes from the image's start
    uint64_t sectorSize = 512;
    std::string fileSystem;  // ftype_str: "ntfs", "ext4", ...
    uint64_t byteCount = 0;
    // Further elements in the report's own namespace, in order.
    std::vector<std::pair<std::string, std::string>> extra;
};

struct DfxmlFileObject {
    std::string filename;
    uint64_t filesize = 0;
    // DFXML's own elements of a listed entry (name_type, alloc, inode, meta_type, mode,
    // uid, gid, mtime, ctime, atime, crtime), written after filesize in this order.
    std::vector<std::pair<std::string, std::string>> properties;
    std::vector<DfxmlByteRun> byteRuns;
    bool byteRunsKnown = true;  // false: no <byte_runs> element (not the same as none)
    std::vector<std::pair<std::string, std::string>> hashes;  // ("md5", hex), before sha256
    std::string sha256;  // lower-case hex; empty to leave out
    // Further elements in the report's own namespace ("type", "name_hint"), in order.
    std::vector<std::pair<std::string, std::string>> extra;
};

class DfxmlWriter {
public:
    // Creates (or empties) path and writes the header: the program, its command line and
    // the image read.
    static Result<DfxmlWriter> create(const std::string& path, const std::string& program,
                                      const std::string& version, const std::string& commandLine,
                                      const std::string& imageFilename,
                                      const std::string& documentType = "Carve Report");
    // The same report written to an open stream (stdout), which it does not close.
    static Result<DfxmlWriter> createOn(std::FILE* stream, const std::string& program,
                                        const std::string& version, const std::string& commandLine,
                                        const std::string& imageFilename,
                                        const std::string& documentType);
    // Opens a <volume>; the file objects added until endVolume() lie inside it.
    Status beginVolume(const DfxmlVolume& volume);
    Status endVolume();
    Status add(const DfxmlFileObject& object);
    // Writes the closing element; the report is whole only after this.
    Status finish();

    static std::string escape(const std::string& text);

private:
    explicit DfxmlWriter(FileHandle file) : file_(std::move(file)) {}
    Status writeHeader(const std::string& program, const std::string& version,
                       const std::string& commandLine, const std::string& imageFilename,
                       const std::string& documentType);
    Status write(const std::string& text);
    Status flush();

    FileHandle file_;
    std::FILE* stream_ = nullptr;
    uint64_t written_ = 0;
    std::string buffer_;
};

}  // namespace prendle

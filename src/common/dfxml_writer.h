// Digital Forensics XML reports: one <fileobject> per file found, with its byte runs on
// the image and its SHA-256. Used by prendle-cli carve; any later report of found files
// writes through the same class.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/file_handle.h"

namespace prendle {

struct DfxmlByteRun {
    uint64_t fileOffset = 0;   // where the run lies in the file
    uint64_t imageOffset = 0;  // where it lies in the image (or volume) that was read
    uint64_t length = 0;
};

struct DfxmlFileObject {
    std::string filename;
    uint64_t filesize = 0;
    std::vector<DfxmlByteRun> byteRuns;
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
                                      const std::string& imageFilename);
    Status add(const DfxmlFileObject& object);
    // Writes the closing element; the report is whole only after this.
    Status finish();

    static std::string escape(const std::string& text);

private:
    explicit DfxmlWriter(FileHandle file) : file_(std::move(file)) {}
    Status write(const std::string& text);
    Status flush();

    FileHandle file_;
    uint64_t written_ = 0;
    std::string buffer_;
};

}  // namespace prendle

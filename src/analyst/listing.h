// What analysts take from a volume's listing: bodyfile lines (The Sleuth Kit's 3.x format
// that mactime, plaso and Timesketch read), CSV rows, the facts DFXML reports, and the
// MD5, SHA-1 and SHA-256 of every file computed in one read of it on every core.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fs/common/entry_reader.h"
#include "common/error.h"
#include "common/progress.h"
#include "fs/common/file_system.h"

namespace prendle::analyst {

// Which digests to compute, from "md5,sha1,sha256" (any of them, in any order).
struct HashChoice {
    bool md5 = false, sha1 = false, sha256 = false;
    bool any() const { return md5 || sha1 || sha256; }
};
Result<HashChoice> parseHashChoice(std::string_view text);

// Lower-case hex digests; empty when not asked for or not computed.
struct FileHashes {
    std::string md5, sha1, sha256;
    std::string failure;  // why the file could not be read whole; its hashes are then empty
};

// Reads every file of files once (on up to threads threads; 0: one per core, at most 8)
// and returns their hashes in the same order. Progress counts files; a stop leaves the
// rest empty with failure "stopped". A file longer than maxFileBytes is not read: on a
// damaged volume a size of petabytes over a few holes would take days of zeros.
std::vector<FileHashes> hashFiles(fs::EntryReader& reader, const std::vector<fs::EntryId>& files,
                                  const HashChoice& choice, Progress& progress,
                                  unsigned threads = 0, uint64_t maxFileBytes = UINT64_MAX);

// The longest file hashed on a volume of volumeBytes: four times the volume, at least 4 GiB
// (a sparse file may be longer than its volume, but not without end).
uint64_t hashLimitFor(uint64_t volumeBytes);

// The digests of a file already written (a recovered file), read front to back.
FileHashes hashWrittenFile(const std::string& path, const HashChoice& choice);

// The digests of bytes in memory, as hashFiles gives them (for tests and manifests).
FileHashes hashBytes(std::span<const uint8_t> bytes, const HashChoice& choice);

// A FILETIME as Unix seconds, with up to seven fraction digits where it has them ("0" for
// an unknown time, as bodyfiles write it).
std::string unixSecondsText(uint64_t fileTime);

// "r/rrw-r--r--" as fls writes it: the name's type, then the mode's type and permissions.
// Without a mode kept, files and folders read rwxrwxrwx (r-xr-xr-x when read-only).
std::string modeText(const fs::EntryFacts& facts, const fs::MetadataFacts& metadata);

// The entry's name in a bodyfile: its path from the root ("/a/b.txt"), marked
// " (deleted)" as fls -m marks deleted names; control characters and '|' (which would
// break the line into more fields) become '^'.
std::string bodyfileName(std::string_view path, bool deleted);

// One bodyfile line: MD5|name|inode|mode|UID|GID|size|atime|mtime|ctime|crtime. The inode
// is the file system's own number where it has one, otherwise the listing's record. A
// link's name is followed by " -> " and its target, as fls writes it.
void appendBodyfileLine(std::string& out, const fs::FileSystem& fileSystem, fs::EntryId id,
                        std::string_view path, const std::string& md5,
                        std::string_view linkTarget = {});

// A symbolic link's target, at most 4096 bytes (a longer one on a damaged volume is cut).
std::string readLinkTarget(fs::EntryReader& reader, fs::EntryId id);

// CSV (RFC 4180): a field with a comma, quote, CR or LF is quoted, quotes doubled.
void appendCsvField(std::string& out, std::string_view text);
std::string csvHeader(const HashChoice& choice);
void appendCsvRow(std::string& out, const fs::FileSystem& fileSystem, fs::EntryId id,
                  std::string_view path, const HashChoice& choice, const FileHashes* hashes);

// A FILETIME as "2024-03-01T12:34:56Z" (with a fraction where it has one); empty for 0.
std::string isoTime(uint64_t fileTime);

}  // namespace prendle::analyst

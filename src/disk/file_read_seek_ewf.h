// EWF (E01) evidence files as ewfacquire, EnCase, FTK Imager and linen write them: one or more
// segment files (.E01, .E02 ... .EAA, or .s01 for SMART) of sections, chunks of deflate or
// stored sectors found through table sections (table2 when table is damaged), media facts
// from the volume section, acquisition facts from header/header2 and the stored MD5/SHA-1.
// Tests compare with ewfexport and ewfverify.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "disk/read_write_interface.h"

namespace prendle {

inline constexpr size_t kEwfSectionDescriptorBytes = 76;

// The 76 bytes that start every section.
struct EwfSectionDescriptor {
    std::string type;         // 0: up to 16 bytes of text
    uint64_t nextOffset = 0;  // 16: where the next section starts in the segment file
    uint64_t sectionBytes = 0;  // 24: descriptor and data
    bool checksumOk = false;    // 72: Adler-32 of bytes 0-71
};

// The volume (or disk, or data) section: the media's geometry.
struct EwfVolume {
    uint8_t mediaType = 0;        // 0 (1052-byte form)
    uint32_t chunkCount = 0;      // 4
    uint32_t sectorsPerChunk = 0; // 8
    uint32_t bytesPerSector = 0;  // 12
    uint64_t sectorCount = 0;     // 16: 64 bits in the 1052-byte form, 32 in the 94-byte one
    uint8_t mediaFlags = 0;       // 36
    uint8_t compressionLevel = 0; // 52
    uint32_t errorGranularity = 0; // 56
    std::array<uint8_t, 16> setIdentifier{};  // 64
    bool shortForm = false;       // the 94-byte SMART form
    bool checksumOk = false;
};

// A table section: where each of its chunks is stored.
struct EwfTable {
    uint32_t entryCount = 0;  // 0
    uint64_t baseOffset = 0;  // 8 (EnCase 6 and later; 0 before)
    bool headerOk = false;    // 20: Adler-32 of bytes 0-19
    std::vector<uint32_t> entries;  // 24: 4 bytes each, bit 31 set for a deflated chunk
    bool entriesOk = false;   // the Adler-32 after the entries, where the format has one
};

Result<EwfSectionDescriptor> decodeEwfSectionDescriptor(std::span<const uint8_t> bytes);
Result<EwfVolume> decodeEwfVolume(std::span<const uint8_t> data);
// data: the section's bytes after its descriptor. footer: whether an Adler-32 follows the
// entries (every format but SMART's).
Result<EwfTable> decodeEwfTable(std::span<const uint8_t> data, bool footer);
// The acquisition values of a header or header2 text: identifier to value of the "main"
// category ("c" case number, "e" examiner, "m" acquired ...).
std::map<std::string, std::string> parseEwfHeaderText(std::string_view text);
// The name of segment `number` (1 is the first) beside `firstPath`: .E01 ... .E99, .EAA ...
// .EZZ, .FAA ... .ZZZ, in the case the first name uses; empty past the last name.
std::string ewfSegmentName(const std::string& firstPath, uint32_t number);

}  // namespace prendle

class FileReadSeekEwf : public readWriteInterface {
public:
    bool open(const std::string& fileName) override;
    prendle::ContainerInfo info() const override;
    // The volume section's bytes per sector where partition tables can count in it (a
    // power of two from 512 to 4096); 512 for any other value.
    uint32_t logicalSectorBytes() const override;

    uint64_t chunkBytes() const { return chunkBytes_; }
    uint64_t chunkCount() const { return chunkCount_; }
    size_t segmentCount() const { return segments_.size(); }
    // Lower-case hex, empty when the image stores none.
    const std::string& storedMd5() const { return storedMd5_; }
    const std::string& storedSha1() const { return storedSha1_; }
    const std::map<std::string, std::string>& acquisitionValues() const { return header_; }
    // Sector ranges the acquiring tool could not read (first sector, count).
    const std::vector<std::pair<uint64_t, uint64_t>>& acquisitionErrors() const {
        return acquisitionErrors_;
    }
    // Problems found while opening that did not stop it (a damaged table read from table2).
    const std::vector<std::string>& openWarnings() const { return openWarnings_; }
    // Chunks whose data failed its checksum or could not be decoded, so far.
    std::vector<uint64_t> badChunks() const;
    // Decodes on up to this many threads (1: on the caller's alone).
    void setDecodeThreads(unsigned threads) { decodeThreads_ = threads == 0 ? 1 : threads; }

protected:
    prendle::Result<prendle::StoredRun> mapRun(uint64_t diskPosition,
                                               uint64_t maxLength) const override;
    bool readDecoded(const prendle::StoredRun& run, uint64_t diskPosition,
                     std::span<uint8_t> out) const override;

private:
    struct Segment {
        std::string path;
        prendle::FileHandle file;
        uint64_t length = 0;
    };
    // The chunks of one table: its entries, in order from firstChunk.
    struct ChunkTable {
        uint64_t firstChunk = 0;
        uint32_t segment = 0;
        uint64_t baseOffset = 0;
        uint64_t dataEnd = 0;  // where the last chunk's bytes end in the segment file
        std::vector<uint32_t> entries;
        size_t overflowFrom = SIZE_MAX;  // entries from here use all 32 bits, stored plainly
    };
    struct ChunkPlace {
        uint32_t segment = 0;
        uint64_t offset = 0;
        uint64_t storedBytes = 0;
        bool compressed = false;
    };

    bool openSegments(const std::string& fileName);
    bool readSegment(uint32_t index, bool& last);
    prendle::Result<ChunkPlace> chunkPlace(uint64_t chunk) const;
    // Fills out (the chunk's bytes, chunkBytes_ or fewer for the last) or says what is wrong.
    prendle::Status decodeChunk(uint64_t chunk, std::span<uint8_t> out,
                                std::vector<uint8_t>& scratch) const;
    // Decodes a chunk; a bad one reads as zeros with a warning naming its sectors.
    void readChunk(uint64_t chunk, std::span<uint8_t> out, std::vector<uint8_t>& scratch) const;
    uint64_t chunkLength(uint64_t chunk) const;

    std::vector<Segment> segments_;
    std::vector<ChunkTable> tables_;
    prendle::EwfVolume volume_;
    bool haveVolume_ = false;
    uint64_t chunkBytes_ = 0;
    uint64_t chunkCount_ = 0;
    uint64_t mediaBytes_ = 0;
    uint64_t storedChunks_ = 0;
    std::map<std::string, std::string> header_;
    std::string headerSource_;
    std::vector<std::string> sectionTypes_;
    std::string storedMd5_, storedSha1_;
    std::vector<std::pair<uint64_t, uint64_t>> acquisitionErrors_;
    std::vector<std::string> openWarnings_;
    unsigned decodeThreads_ = 0;

    // A few chunks decoded last, for callers that read a sector at a time.
    mutable std::mutex cacheMutex_;
    mutable std::vector<std::pair<uint64_t, std::shared_ptr<const std::vector<uint8_t>>>> cache_;
    mutable std::vector<uint64_t> badChunks_;
};

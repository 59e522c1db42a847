// Apple disk images (UDIF .dmg): the "koly" trailer, block tables ("mish") from the XML
// plist or the resource fork, chunks stored, zero, ignored or compressed (ADC, zlib, bzip2,
// LZFSE, LZMA), over one file or several segments (.002.dmgpart ...). Encrypted images are
// refused. Tests compare with dmg2img and with images of our own builder.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "disk/read_write_interface.h"

namespace prendle {

inline constexpr uint32_t kUdifZero = 0x00000000;
inline constexpr uint32_t kUdifRaw = 0x00000001;
inline constexpr uint32_t kUdifIgnore = 0x00000002;
inline constexpr uint32_t kUdifAdc = 0x80000004;
inline constexpr uint32_t kUdifZlib = 0x80000005;
inline constexpr uint32_t kUdifBzip2 = 0x80000006;
inline constexpr uint32_t kUdifLzfse = 0x80000007;
inline constexpr uint32_t kUdifLzma = 0x80000008;
inline constexpr uint32_t kUdifComment = 0x7FFFFFFE;
inline constexpr uint32_t kUdifTerminator = 0xFFFFFFFF;

// The 512-byte trailer (big-endian).
struct UdifTrailer {
    uint32_t version = 0;             // 4
    uint32_t flags = 0;               // 12
    uint64_t runningDataForkOffset = 0;  // 16
    uint64_t dataForkOffset = 0;      // 24
    uint64_t dataForkLength = 0;      // 32
    uint64_t resourceForkOffset = 0;  // 40
    uint64_t resourceForkLength = 0;  // 48
    uint32_t segmentNumber = 0;       // 56
    uint32_t segmentCount = 0;        // 60
    uint32_t dataChecksumType = 0;    // 80
    uint32_t dataChecksum = 0;        // 88 (first word: CRC-32)
    uint64_t xmlOffset = 0;           // 216
    uint64_t xmlLength = 0;           // 224
    uint32_t imageVariant = 0;        // 488
    uint64_t sectorCount = 0;         // 492
};

// One chunk of a block table: sectors relative to the table's start, bytes in the data
// stream (relative to the table's data offset).
struct UdifChunk {
    uint32_t type = 0;         // 0
    uint64_t startSector = 0;  // 8
    uint64_t sectorCount = 0;  // 16
    uint64_t dataOffset = 0;   // 24
    uint64_t dataLength = 0;   // 32
};

struct UdifBlockTable {
    uint64_t startSector = 0;  // 8
    uint64_t sectorCount = 0;  // 16
    uint64_t dataOffset = 0;   // 24
    uint32_t checksumType = 0; // 64
    uint32_t checksum = 0;     // 72 (first word)
    std::vector<UdifChunk> chunks;  // 204: 40 bytes each
    std::string name;
};

Result<UdifTrailer> decodeUdifTrailer(std::span<const uint8_t> bytes);
Result<UdifBlockTable> decodeUdifBlockTable(std::span<const uint8_t> bytes);
// The "blkx" tables of an XML plist: each <data> of the array, base64-decoded, with the
// entry's Name (or CFName).
Result<std::vector<std::pair<std::string, std::vector<uint8_t>>>> udifPlistBlockTables(
    std::string_view xml);
// The same from a classic resource fork.
Result<std::vector<std::pair<std::string, std::vector<uint8_t>>>> udifResourceBlockTables(
    std::span<const uint8_t> fork);

}  // namespace prendle

class FileReadSeekUdif : public readWriteInterface {
public:
    bool open(const std::string& fileName) override;
    prendle::ContainerInfo info() const override;

    const prendle::UdifTrailer& trailer() const { return trailer_; }
    void setDecodeThreads(unsigned threads) { decodeThreads_ = threads == 0 ? 1 : threads; }

protected:
    prendle::Result<prendle::StoredRun> mapRun(uint64_t diskPosition,
                                               uint64_t maxLength) const override;
    bool readDecoded(const prendle::StoredRun& run, uint64_t diskPosition,
                     std::span<uint8_t> out) const override;

private:
    // A run of the disk: its bytes and where they come from in the data stream.
    struct Run {
        uint64_t diskStart = 0;
        uint64_t diskBytes = 0;
        uint32_t type = 0;
        uint64_t streamOffset = 0;
        uint64_t streamLength = 0;
    };
    struct Segment {
        std::string path;
        prendle::FileHandle file;
        uint64_t streamStart = 0;  // where its data fork lies in the data stream
        uint64_t dataForkOffset = 0;
        uint64_t dataForkLength = 0;
    };
    bool openImage(const std::string& fileName);
    bool readStream(uint64_t offset, std::span<uint8_t> out) const;
    prendle::Status decodeRun(size_t index, std::span<uint8_t> out) const;
    void readRun(size_t index, uint64_t from, std::span<uint8_t> out) const;

    prendle::UdifTrailer trailer_;
    std::vector<Segment> segments_;
    std::vector<Run> runs_;
    std::vector<std::string> tableNames_;
    std::vector<std::string> warnings_;
    uint64_t diskBytes_ = 0;
    unsigned decodeThreads_ = 0;
    mutable std::mutex cacheMutex_;
    mutable std::vector<std::pair<size_t, std::shared_ptr<const std::vector<uint8_t>>>> cache_;
};

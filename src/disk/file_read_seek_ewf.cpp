/*
 * Presents an EWF (E01) evidence set, which may span many segment files, as one readable disk.
 * open finds the first segment and follows each segment's chain of section descriptors, collecting
 * the volume geometry, the header texts, the stored hashes, the acquisition errors and the chunk
 * tables, each table keeping the number of its first chunk. A read maps a disk position to chunks;
 * chunkPlace finds a chunk's segment, offset and stored length from the tables, and decodeChunk
 * inflates it or checks its Adler-32. Chunks that fail read as zeros and are recorded once in
 * badChunks_ with a read warning. Chunks cut by a read's edges pass through a small cache shared
 * under cacheMutex_, and whole chunks decode on several threads.
 */
#include "disk/file_read_seek_ewf.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>

#include "common/byte_reader.h"
#include "common/checked.h"
#include "common/utf16.h"

using namespace prendle;

namespace prendle {

namespace {

constexpr uint8_t kEwfSignature[8] = {'E', 'V', 'F', 0x09, 0x0d, 0x0a, 0xff, 0x00};
// The EWF2 and logical signatures are compared only so those files are refused with a message of
// their own instead of a missing-signature error.
constexpr uint8_t kEwf2Signature[8] = {'E', 'V', 'F', '2', 0x0d, 0x0a, 0x81, 0x00};
constexpr uint8_t kLogicalSignature[8] = {'L', 'V', 'F', 0x09, 0x0d, 0x0a, 0xff, 0x00};
// Each segment starts with these bytes: the 8-byte signature, one byte, then the segment number as
// a little-endian 16-bit value at bytes 9 and 10.
constexpr size_t kFileHeaderBytes = 13;
// The volume data of full-form images, with its checksum at byte 1048; the short form of 94 bytes
// has it at byte 90.
constexpr size_t kVolumeBytes = 1052;
constexpr size_t kShortVolumeBytes = 94;
// EnCase stores up to 65534 entries in a table; a damaged count must not size a huge read.
constexpr uint64_t kMaxTableEntries = 1u << 20;
// ewfacquire's largest chunk is 32768 sectors of 512 bytes; 4 KiB sectors make it larger.
constexpr uint64_t kMaxChunkBytes = 64u * 1024 * 1024;
// Header texts are a few hundred bytes; a bound keeps a hostile stream from inflating far.
constexpr size_t kMaxHeaderTextBytes = 1024 * 1024;
// Together with the 520-byte error2 header this bounds that section's read to 520 + 65536 × 8
// bytes.
constexpr size_t kMaxErrorEntries = 1u << 16;
// The names run .E01 to .ZZZ: 99 + 22 × 676 segments at most.
constexpr uint32_t kMaxSegments = 99 + 22 * 676;
// Decoded chunks kept for reads that start or end inside a chunk, most recently used first.
constexpr size_t kCachedChunks = 4;

// adler32(0, Z_NULL, 0) gives the checksum's start value; feeding the bytes in parts of at most
// UINT_MAX gives the same result as one call over all of them.
uint32_t adler(std::span<const uint8_t> bytes) {
    uLong value = adler32(0L, Z_NULL, 0);
    // zlib takes lengths of at most UINT_MAX at a time.
    while (!bytes.empty()) {
        const size_t part = std::min<size_t>(bytes.size(), UINT_MAX);
        value = adler32(value, bytes.data(), static_cast<uInt>(part));
        bytes = bytes.subspan(part);
    }
    return static_cast<uint32_t>(value);
}

// Two lower-case digits per byte, high nibble first.
std::string hex(std::span<const uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

bool allZero(std::span<const uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// Inflates a whole zlib stream into out: the stream must end, with its Adler-32 right,
// exactly when out is full.
Status inflateExactly(std::span<const uint8_t> in, std::span<uint8_t> out) {
    if (in.size() > UINT_MAX || out.size() > UINT_MAX)
        return corruptError("compressed chunk of " + std::to_string(in.size()) + " bytes");
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return ioError("zlib: cannot start inflate");
    stream.next_in = const_cast<Bytef*>(in.data());
    stream.avail_in = static_cast<uInt>(in.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    int status = inflate(&stream, Z_FINISH);
    const size_t produced = out.size() - stream.avail_out;
    inflateEnd(&stream);
    if (status == Z_STREAM_END && produced == out.size()) return {};
    if (status == Z_STREAM_END)
        return corruptError("deflate stream holds " + std::to_string(produced) + " of " +
                            std::to_string(out.size()) + " bytes");
    if (status == Z_DATA_ERROR)
        return corruptError(std::string("deflate data is damaged (") +
                            (stream.msg ? stream.msg : "bad stream") + ")");
    return corruptError("deflate stream does not end where the chunk does (" +
                        std::to_string(produced) + " bytes decoded)");
}

// Inflates a header text of unknown size, starting with a 64 KiB buffer and doubling it up to
// kMaxHeaderTextBytes. At the cap the text is kept as far as it got; a stream that runs out of
// input also keeps what it produced, since Z_OK and Z_BUF_ERROR are accepted.
Result<std::vector<uint8_t>> inflateText(std::span<const uint8_t> in) {
    std::vector<uint8_t> out(std::min<size_t>(kMaxHeaderTextBytes, 64 * 1024));
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return ioError("zlib: cannot start inflate");
    stream.next_in = const_cast<Bytef*>(in.data());
    stream.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), UINT_MAX));
    int status = Z_OK;
    while (true) {
        // total_out is the count written over all passes, so each pass continues right after the
        // last one; the pointer is taken again because resize may move the buffer.
        stream.next_out = out.data() + stream.total_out;
        stream.avail_out = static_cast<uInt>(out.size() - stream.total_out);
        status = inflate(&stream, Z_NO_FLUSH);
        // Z_OK with room left in the output means the input is used up; any other status ends the
        // loop as well.
        if (status != Z_OK || stream.avail_out != 0) break;
        if (out.size() >= kMaxHeaderTextBytes) break;
        out.resize(std::min(out.size() * 2, kMaxHeaderTextBytes));
    }
    const size_t produced = stream.total_out;
    inflateEnd(&stream);
    if (status != Z_STREAM_END && status != Z_OK && status != Z_BUF_ERROR)
        return corruptError("header text does not inflate (zlib status " +
                            std::to_string(status) + ")");
    out.resize(produced);
    return out;
}

// "2002 3 4 10 19 59" (EnCase) or a POSIX time (linen, header2) as "2002-03-04 10:19:59".
std::string dateText(const std::string& value) {
    if (value.empty()) return value;
    if (std::all_of(value.begin(), value.end(), [](char c) { return std::isdigit(uint8_t(c)); })) {
        // Up to 12 digits stays well within what stoll and time_t hold; longer values come back as
        // they are.
        if (value.size() > 12) return value;
        const std::time_t seconds = static_cast<std::time_t>(std::stoll(value));
        std::tm parts{};
        if (!gmtime_r(&seconds, &parts)) return value;
        char text[40];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
        return text;
    }
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (std::sscanf(value.c_str(), "%d %d %d %d %d %d", &y, &mo, &d, &h, &mi, &s) == 6) {
        char text[48];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
        return text;
    }
    return value;
}

// An all-zero identifier gives an empty text, which info() then drops. Otherwise the bytes appear
// in stored order, grouped 8-4-4-4-12 hex digits.
std::string guidText(const std::array<uint8_t, 16>& bytes) {
    if (allZero(bytes)) return {};
    const std::string h = hex(bytes);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20);
}

}  // namespace

// The descriptor holds a 16-byte type padded with NULs, the next section's offset at byte 16, the
// section size at 24 and an Adler-32 of the first 72 bytes at 72. The type stops at its first NUL.
Result<EwfSectionDescriptor> decodeEwfSectionDescriptor(std::span<const uint8_t> bytes) {
    ByteReader reader(bytes);
    auto type = reader.bytes(16);
    EwfSectionDescriptor out;
    out.nextOffset = reader.le64();
    out.sectionBytes = reader.le64();
    reader.seek(72);
    const uint32_t checksum = reader.le32();
    if (!reader.ok()) return corruptError("EWF section descriptor: " + reader.error());
    out.type.assign(type.begin(), std::find(type.begin(), type.end(), uint8_t{0}));
    out.checksumOk = adler(bytes.first(72)) == checksum;
    return out;
}

// The form is chosen by size: 1052 or more bytes read the full layout with a 64-bit sector count
// and the set identifier; 94 to 1051 read the short SMART layout, whose sector count is 32-bit.
Result<EwfVolume> decodeEwfVolume(std::span<const uint8_t> data) {
    EwfVolume out;
    ByteReader reader(data);
    if (data.size() >= kVolumeBytes) {
        out.mediaType = reader.u8();
        reader.seek(4);
        out.chunkCount = reader.le32();
        out.sectorsPerChunk = reader.le32();
        out.bytesPerSector = reader.le32();
        out.sectorCount = reader.le64();
        reader.seek(36);
        out.mediaFlags = reader.u8();
        reader.seek(52);
        out.compressionLevel = reader.u8();
        reader.seek(56);
        out.errorGranularity = reader.le32();
        reader.seek(64);
        auto id = reader.bytes(16);
        if (id.size() == 16) std::copy(id.begin(), id.end(), out.setIdentifier.begin());
        reader.seek(1048);
        const uint32_t checksum = reader.le32();
        out.checksumOk = adler(data.first(1048)) == checksum;
    } else if (data.size() >= kShortVolumeBytes) {
        out.shortForm = true;
        reader.seek(4);
        out.chunkCount = reader.le32();
        out.sectorsPerChunk = reader.le32();
        out.bytesPerSector = reader.le32();
        out.sectorCount = reader.le32();
        reader.seek(90);
        const uint32_t checksum = reader.le32();
        out.checksumOk = adler(data.first(90)) == checksum;
    } else {
        return corruptError("EWF volume section of " + std::to_string(data.size()) +
                            " bytes, expected 94 or 1052");
    }
    if (!reader.ok()) return corruptError("EWF volume section: " + reader.error());
    return out;
}

// A 24-byte header (entry count at 0, base offset at 8, Adler-32 of the first 20 bytes at 20) is
// followed by 4-byte entries and, when `footer` is set, an Adler-32 of the entries.
Result<EwfTable> decodeEwfTable(std::span<const uint8_t> data, bool footer) {
    ByteReader reader(data);
    EwfTable out;
    out.entryCount = reader.le32();
    reader.seek(8);
    out.baseOffset = reader.le64();
    reader.seek(20);
    const uint32_t checksum = reader.le32();
    if (!reader.ok()) return corruptError("EWF table header: " + reader.error());
    out.headerOk = adler(data.first(20)) == checksum;
    // Checking count × 4 against the bytes left keeps a damaged count from sizing the entry vector
    // past the data read.
    if (out.entryCount > kMaxTableEntries || uint64_t{out.entryCount} * 4 > reader.remaining())
        return corruptError("EWF table of " + std::to_string(out.entryCount) + " entries in " +
                            std::to_string(data.size()) + " bytes");
    auto entryBytes = reader.bytes(size_t{out.entryCount} * 4);
    out.entries.resize(out.entryCount);
    ByteReader entries(entryBytes);
    for (auto& entry : out.entries) entry = entries.le32();
    if (footer) {
        // A footer that is missing is given a value that cannot match, so entriesOk comes out
        // false rather than true.
        const uint32_t stored = reader.remaining() >= 4 ? reader.le32() : ~adler(entryBytes);
        out.entriesOk = stored == adler(entryBytes);
    } else {
        out.entriesOk = true;
    }
    return out;
}

// Only the block after the first line that reads "main" is used: its next line holds tab-separated
// ids and the line after holds values, paired by position. For example the lines "main", "c\tn",
// "7\tA1" give {c: 7, n: A1}; a CR before each newline is dropped and empty ids are skipped.
std::map<std::string, std::string> parseEwfHeaderText(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    }
    auto split = [](std::string_view line) {
        std::vector<std::string> out;
        while (true) {
            size_t tab = line.find('\t');
            out.emplace_back(line.substr(0, tab));
            if (tab == std::string_view::npos) break;
            line.remove_prefix(tab + 1);
        }
        return out;
    };
    std::map<std::string, std::string> out;
    // i + 2 below the count makes sure both the id and the value line exist after "main".
    for (size_t i = 0; i + 2 < lines.size(); ++i) {
        if (lines[i] != "main") continue;
        const auto ids = split(lines[i + 1]);
        const auto values = split(lines[i + 2]);
        for (size_t k = 0; k < ids.size() && k < values.size(); ++k)
            if (!ids[k].empty()) out[ids[k]] = values[k];
        break;
    }
    return out;
}

// Builds the name of segment `number` from the first segment's path. Numbers 1 to 99 give E01 to
// E99; from 100 on, j = number − 100 picks three letters: 100 gives EAA, 101 gives EAB and 126
// gives EBA. After EZZ the first letter moves on to F, and so on, and the letter case follows the
// given extension.
std::string ewfSegmentName(const std::string& firstPath, uint32_t number) {
    const size_t dot = firstPath.find_last_of('.');
    const size_t slash = firstPath.find_last_of('/');
    // The extension must be exactly three characters after a dot in the last path part, and
    // segment 0 has no name.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        firstPath.size() - dot != 4 || number == 0)
        return {};
    const char first = firstPath[dot + 1];
    const bool lower = std::islower(static_cast<uint8_t>(first)) != 0;
    // SMART images are .s01 on; the others .E01, whatever segment was chosen.
    const char family = (first == 's' || first == 'S') ? 'S' : 'E';
    const char base = lower ? char(std::tolower(family)) : family;
    std::string ext;
    if (number <= 99) {
        char digits[4];
        std::snprintf(digits, sizeof digits, "%02u", number);
        ext = std::string(1, base) + digits;
    } else {
        const uint32_t j = number - 100;
        const uint32_t lead = j / 676;
        const char a = lower ? 'a' : 'A';
        const char z = lower ? 'z' : 'Z';
        // Stops once the first letter would pass Z: from E that allows 22 leads, which is where
        // kMaxSegments comes from.
        if (static_cast<uint32_t>(base) + lead > static_cast<uint32_t>(z)) return {};
        ext = std::string(1, char(base + lead)) + char(a + (j / 26) % 26) + char(a + j % 26);
    }
    return firstPath.substr(0, dot + 1) + ext;
}

}  // namespace prendle

// Every field is reset first so one object can be opened again; the cache and the bad-chunk list
// are cleared under cacheMutex_, which reads also take.
bool FileReadSeekEwf::open(const std::string& fileName) {
    segments_.clear();
    tables_.clear();
    volume_ = {};
    haveVolume_ = false;
    chunkBytes_ = chunkCount_ = mediaBytes_ = storedChunks_ = 0;
    header_.clear();
    headerSource_.clear();
    sectionTypes_.clear();
    storedMd5_.clear();
    storedSha1_.clear();
    acquisitionErrors_.clear();
    openWarnings_.clear();
    {
        std::lock_guard lock(cacheMutex_);
        cache_.clear();
        badChunks_.clear();
    }
    if (!openContainer(fileName)) return false;
    try {
        return openSegments(fileName);
    } catch (const std::bad_alloc&) {
        // The tables grow with the image; an allocation failure while they are built ends the open
        // with an error instead of escaping.
        return failOpen(corruptError(fileName + ": the EWF chunk tables do not fit in memory"));
    }
}

bool FileReadSeekEwf::openSegments(const std::string& fileName) {
    std::array<uint8_t, kFileHeaderBytes> head{};
    auto got = container_.readAt(0, head);
    if (!got) return failOpen(got.error());
    // The EWF2 and L01 signatures are tested before the E01 one so those files get a specific
    // message instead of "no signature".
    if (got.value() >= 8 && std::memcmp(head.data(), kEwf2Signature, 8) == 0)
        return failOpen(unsupportedError("EWF2 (Ex01) evidence files are not read"),
                        "EWF2 (Ex01) evidence files are not supported");
    if (got.value() >= 8 && std::memcmp(head.data(), kLogicalSignature, 8) == 0)
        return failOpen(unsupportedError("a logical evidence file (L01) holds files, not a disk"),
                        "Logical evidence files (L01) hold files, not a disk image");
    if (got.value() < kFileHeaderBytes || std::memcmp(head.data(), kEwfSignature, 8) != 0)
        return failOpen(corruptError("EWF: no \"EVF\" signature at the start of " + fileName));
    const uint16_t number = static_cast<uint16_t>(head[9] | (head[10] << 8));
    // Any segment may be chosen; the set is read from its first.
    std::string first = fileName;
    // When a later segment was chosen, the set is read from the name of its first segment, which
    // must exist.
    if (number != 1) {
        first = ewfSegmentName(fileName, 1);
        if (first.empty() || !pathExists(first))
            return failOpen(ioError("EWF: " + fileName + " is segment " + std::to_string(number) +
                                    ", and the first segment " +
                                    (first.empty() ? std::string("cannot be named") : first) +
                                    " is missing"),
                            "The first segment of this EWF image is missing");
    }
    // Segments are opened in turn by number from the first one's name; readSegment sets `last` on
    // a "done" section or when a segment cannot be read further, which ends the loop.
    for (uint32_t index = 1;; ++index) {
        const std::string path = index == 1 ? first : ewfSegmentName(first, index);
        if (index > kMaxSegments || path.empty())
            return failOpen(corruptError("EWF: more segments than the names .E01 to .ZZZ allow"));
        Segment segment;
        segment.path = path;
        auto opened = FileHandle::openRead(path);
        if (!opened) {
            const std::string previous = segments_.empty() ? fileName : segments_.back().path;
            return failOpen(ioError("EWF segment " + path + " is missing: " + previous +
                                    " ends with a \"next\" section"),
                            "The EWF segment file " + path + " is missing");
        }
        segment.file = std::move(opened.value());
        auto length = segment.file.size();
        if (!length) return failOpen(length.error());
        segment.length = length.value();
        segments_.push_back(std::move(segment));
        bool last = false;
        // segments_ is indexed from 0 and segment numbers from 1, hence index − 1.
        if (!readSegment(index - 1, last)) return false;
        if (last) break;
    }
    if (!haveVolume_)
        return failOpen(corruptError("EWF: no volume section with the media's size was found"));
    const uint64_t bytesPerSector = volume_.bytesPerSector;
    if (bytesPerSector == 0 || bytesPerSector > 65536 || volume_.sectorsPerChunk == 0)
        return failOpen(corruptError("EWF volume: " + std::to_string(volume_.sectorsPerChunk) +
                                     " sectors of " + std::to_string(bytesPerSector) +
                                     " bytes per chunk"));
    // For example 64 sectors of 512 bytes give 32768-byte chunks; 1000000 sectors then make
    // 512000000 media bytes and 15625 chunks.
    chunkBytes_ = uint64_t{volume_.sectorsPerChunk} * bytesPerSector;
    if (chunkBytes_ > kMaxChunkBytes)
        return failOpen(corruptError("EWF volume: chunks of " + std::to_string(chunkBytes_) +
                                     " bytes, more than the " + std::to_string(kMaxChunkBytes) +
                                     " any tool writes"));
    auto media = checkedMul(volume_.sectorCount, bytesPerSector);
    if (!media) return failOpen(corruptError("EWF volume: the media size overflows"));
    mediaBytes_ = *media;
    chunkCount_ = divideRoundingUp(mediaBytes_, chunkBytes_);
    // The count implied by the media size is the one used; a different stored count only adds a
    // warning.
    if (volume_.chunkCount != 0 && volume_.chunkCount != chunkCount_)
        openWarnings_.push_back("the volume section gives " +
                                std::to_string(volume_.chunkCount) + " chunks, its size " +
                                std::to_string(chunkCount_));
    // Chunks past the listed ones fail chunkPlace when read, and readChunk turns that into zeros.
    if (storedChunks_ < chunkCount_)
        openWarnings_.push_back("the tables list " + std::to_string(storedChunks_) + " of the " +
                                std::to_string(chunkCount_) +
                                " chunks; the rest read as zeros");
    setMappedBytes(mediaBytes_);
    setTotalSectors(mediaBytes_ / kSectorBytes);
    for (const auto& warning : openWarnings_) addReadWarning("EWF: " + warning);
    return true;
}

// Only powers of two from 512 to 4096 are passed on; 520, say, or 0 gives 512.
uint32_t FileReadSeekEwf::logicalSectorBytes() const {
    const uint32_t bytes = volume_.bytesPerSector;
    const bool powerOfTwo = bytes != 0 && (bytes & (bytes - 1)) == 0;
    return powerOfTwo && bytes >= 512 && bytes <= 4096 ? bytes : 512;
}

// Walks one segment's sections from just after its 13-byte header, following each descriptor's
// next offset. It records the volume, headers, hashes and error list and turns "table" and
// "table2" sections into chunk tables in tables_. A "done" section, a cut-off file, a damaged
// descriptor or an offset that points back sets `last`; a "next" section leaves it false so the
// caller opens the following segment.
bool FileReadSeekEwf::readSegment(uint32_t index, bool& last) {
    Segment& segment = segments_[index];
    const FileHandle& file = segment.file;
    const std::string& name = segment.path;
    std::array<uint8_t, kFileHeaderBytes> head{};
    auto got = file.readAt(0, head);
    if (!got) return failOpen(got.error());
    if (got.value() < kFileHeaderBytes || std::memcmp(head.data(), kEwfSignature, 8) != 0)
        return failOpen(corruptError("EWF segment " + name + " has no \"EVF\" signature"));
    // The stored number must match the position in the set, so a renamed or misplaced file is
    // caught.
    const uint32_t number = head[9] | (head[10] << 8);
    if (number != index + 1)
        return failOpen(corruptError("EWF segment " + name + " says it is segment " +
                                     std::to_string(number) + ", expected " +
                                     std::to_string(index + 1)));

    // A table is kept until its table2 copy has been seen, which stands in when it is damaged.
    std::optional<ChunkTable> pending;
    bool pendingGood = false;
    std::string pendingWhere;
    // The EnCase 6.7.1 test below: entries 0x7FFFF000 then 0x80001000 mask to 0x7FFFF000 and
    // 0x1000, a drop, so overflowFrom becomes that index and 0x80001000 is read whole as an
    // offset.
    auto commit = [&](ChunkTable table, bool good, const std::string& where) {
        if (!good)
            openWarnings_.push_back(where + " fails its checksum and has no good copy; its "
                                            "chunk offsets are used as found");
        // EnCase 6.7.1 let offsets pass 2 GiB: from where they wrap, all 32 bits are the
        // offset and the chunk is stored as it is.
        for (size_t k = 1; k < table.entries.size(); ++k) {
            if ((table.entries[k] & 0x7FFFFFFF) < (table.entries[k - 1] & 0x7FFFFFFF)) {
                table.overflowFrom = k;
                break;
            }
        }
        // firstChunk is the running total over all committed tables, so tables_ stays sorted by
        // first chunk, as the binary search in chunkPlace needs.
        table.firstChunk = storedChunks_;
        storedChunks_ += table.entries.size();
        tables_.push_back(std::move(table));
    };
    // Commits the held table, if any, and empties the slot so it is never committed twice.
    auto flushPending = [&] {
        if (pending) commit(std::move(*pending), pendingGood, pendingWhere);
        pending.reset();
    };

    uint64_t offset = kFileHeaderBytes;
    // Tables take their last chunk's end from here, so it must be the data end of the sectors
    // section the chunks lie in.
    uint64_t sectorsEnd = 0;  // end of the last sectors section not yet given to a table
    std::vector<uint8_t> descriptorBytes(kEwfSectionDescriptorBytes);
    while (true) {
        // Less room than a descriptor, or an offset past the end, means the file is cut off; the
        // set is then taken to end here.
        if (offset > segment.length || segment.length - offset < kEwfSectionDescriptorBytes) {
            openWarnings_.push_back("segment " + name + " ends at byte " +
                                    std::to_string(segment.length) +
                                    " without a \"done\" or \"next\" section (cut off?)");
            last = true;
            break;
        }
        auto read = file.readAt(offset, descriptorBytes);
        if (!read) return failOpen(read.error());
        auto decoded = decodeEwfSectionDescriptor(descriptorBytes);
        if (!decoded) return failOpen(decoded.error());
        const EwfSectionDescriptor& section = decoded.value();
        const std::string where =
            "the " + section.type + " section at byte " + std::to_string(offset) + " of " + name;
        if (!section.checksumOk) {
            // The next offset of a damaged descriptor cannot be trusted.
            openWarnings_.push_back(where + " has a damaged descriptor (checksum); the "
                                            "segment is read no further");
            last = true;
            break;
        }
        // Only the first segment's section types are kept; info() uses them to tell the formats
        // apart.
        if (index == 0) sectionTypes_.push_back(section.type);
        // The section's data, bounded by the section and the file.
        const uint64_t dataStart = offset + kEwfSectionDescriptorBytes;
        // The section size counts the descriptor too, so data is the size minus the descriptor, or
        // nothing for a smaller size, cut at the file's end.
        uint64_t dataBytes = section.sectionBytes > kEwfSectionDescriptorBytes
                                 ? section.sectionBytes - kEwfSectionDescriptorBytes
                                 : 0;
        dataBytes = std::min(dataBytes, segment.length - dataStart);
        // Reads at most `limit` bytes of the section's data and shortens the vector to what the
        // file actually held.
        auto readData = [&](uint64_t limit) -> Result<std::vector<uint8_t>> {
            std::vector<uint8_t> data(static_cast<size_t>(std::min(dataBytes, limit)));
            auto dataGot = file.readAt(dataStart, data);
            if (!dataGot) return dataGot.error();
            data.resize(dataGot.value());
            return data;
        };
        const std::string& type = section.type;
        if (type == "done") {
            flushPending();
            last = true;
            break;
        }
        if (type == "next") {
            flushPending();
            break;
        }
        if (type == "header2" || type == "header") {
            // header2 (UTF-16) says more than header; the first of each is enough.
            if (headerSource_ != "header2" && (type == "header2" || headerSource_.empty())) {
                auto data = readData(kMaxHeaderTextBytes);
                if (!data) return failOpen(data.error());
                auto text = inflateText(data.value());
                if (text) {
                    std::string utf8;
                    const auto& bytes = text.value();
                    // FF FE starts little-endian UTF-16. A leading FE is taken as big-endian, so
                    // each byte pair is swapped before the same conversion; any other text is used
                    // as bytes.
                    if (type == "header2" && bytes.size() >= 2 && bytes[0] == 0xFF &&
                        bytes[1] == 0xFE) {
                        utf8 = utf16LeToUtf8(std::span<const uint8_t>(bytes).subspan(2));
                    } else if (type == "header2" && bytes.size() >= 2 && bytes[0] == 0xFE) {
                        std::vector<uint8_t> swapped(bytes.begin() + 2, bytes.end());
                        for (size_t k = 0; k + 1 < swapped.size(); k += 2)
                            std::swap(swapped[k], swapped[k + 1]);
                        utf8 = utf16LeToUtf8(swapped);
                    } else {
                        utf8.assign(bytes.begin(), bytes.end());
                    }
                    header_ = parseEwfHeaderText(utf8);
                    headerSource_ = type;
                } else {
                    openWarnings_.push_back(where + ": " + text.error().message);
                }
            }
        } else if (type == "volume" || type == "disk" || type == "data") {
            // The first usable volume-like section wins. A "data" section counts only if its
            // checksum holds; a "volume" or "disk" section counts even with a bad checksum, with a
            // warning.
            if (!haveVolume_) {
                auto data = readData(kVolumeBytes);
                if (!data) return failOpen(data.error());
                auto volume = decodeEwfVolume(data.value());
                if (volume && (volume.value().checksumOk || type != "data")) {
                    if (!volume.value().checksumOk)
                        openWarnings_.push_back(where + " fails its checksum");
                    volume_ = volume.value();
                    haveVolume_ = true;
                } else if (!volume) {
                    openWarnings_.push_back(where + ": " + volume.error().message);
                }
            }
        } else if (type == "sectors") {
            // A table held from before belongs to earlier sectors, so it is committed before this
            // section's end replaces sectorsEnd.
            flushPending();
            sectorsEnd = dataStart + dataBytes;
        } else if (type == "table" || type == "table2") {
            // Enough for the largest table allowed, its header and footer, with room to spare.
            auto data = readData(kMaxTableEntries * 4 + 64);
            if (!data) return failOpen(data.error());
            // Short-form (SMART) volumes have no checksum after the entries; until a volume is
            // seen the footer is expected.
            const bool footer = !(haveVolume_ && volume_.shortForm);
            auto table = decodeEwfTable(data.value(), footer);
            // A new table means the one held before had no table2 copy, so it is committed first.
            if (type == "table") flushPending();
            if (table) {
                ChunkTable chunks;
                chunks.segment = index;
                chunks.baseOffset = table.value().baseOffset;
                // Chunks lie in the sectors section before the table, or (EnCase 1, SMART)
                // in the table section itself.
                chunks.dataEnd = sectorsEnd != 0 ? sectorsEnd : dataStart + dataBytes;
                chunks.entries = std::move(table.value().entries);
                const bool good = table.value().headerOk && table.value().entriesOk;
                // A "table" is held back until a possible "table2" arrives.
                if (type == "table") {
                    pending = std::move(chunks);
                    pendingGood = good;
                    pendingWhere = where;
                } else if (!pending || (!pendingGood && good)) {
                    if (pending)
                        openWarnings_.push_back(pendingWhere +
                                                " fails its checksum; its copy in table2 is used");
                    pending = std::move(chunks);
                    pendingGood = good;
                    pendingWhere = where;
                    flushPending();
                } else {
                    flushPending();
                }
            } else {
                openWarnings_.push_back(where + ": " + table.error().message);
            }
            // After a table2 the sectors end is used up; a later table without a new sectors
            // section then uses its own section's end.
            if (type == "table2") sectorsEnd = 0;
        } else if (type == "hash") {
            // MD5 in the first 16 bytes and an Adler-32 of the first 32 at byte 32; only the first
            // non-zero MD5 is kept.
            auto data = readData(36);
            if (!data) return failOpen(data.error());
            const auto& bytes = data.value();
            if (bytes.size() >= 36) {
                if (adler(std::span(bytes).first(32)) != le32At(bytes, 32))
                    openWarnings_.push_back(where + " fails its checksum");
                if (storedMd5_.empty() && !allZero(std::span(bytes).first(16)))
                    storedMd5_ = hex(std::span(bytes).first(16));
            }
        } else if (type == "digest") {
            // MD5 at 0, SHA-1 at 16 and an Adler-32 of the first 76 bytes at 76; a non-zero MD5
            // here replaces one found in a hash section.
            auto data = readData(80);
            if (!data) return failOpen(data.error());
            const auto& bytes = data.value();
            if (bytes.size() >= 80) {
                if (adler(std::span(bytes).first(76)) != le32At(bytes, 76))
                    openWarnings_.push_back(where + " fails its checksum");
                if (!allZero(std::span(bytes).first(16)))
                    storedMd5_ = hex(std::span(bytes).first(16));
                if (!allZero(std::span(bytes).subspan(16, 20)))
                    storedSha1_ = hex(std::span(bytes).subspan(16, 20));
            }
        } else if (type == "error2") {
            // A count at byte 0 and, from byte 520, pairs of 32-bit first sector and sector count,
            // bounded by the count, kMaxErrorEntries and the bytes present.
            auto data = readData(520 + kMaxErrorEntries * 8);
            if (!data) return failOpen(data.error());
            ByteReader reader(data.value());
            const uint32_t count = reader.le32();
            reader.seek(520);
            for (uint32_t k = 0; k < count && k < kMaxErrorEntries && reader.remaining() >= 8;
                 ++k) {
                const uint64_t start = reader.le32();
                const uint64_t sectors = reader.le32();
                acquisitionErrors_.emplace_back(start, sectors);
            }
        }
        // Sections follow one another; one pointing back or to itself ends the walk.
        if (section.nextOffset <= offset) {
            flushPending();
            openWarnings_.push_back(where + " points back to byte " +
                                    std::to_string(section.nextOffset) +
                                    "; the segment is read no further");
            last = true;
            break;
        }
        offset = section.nextOffset;
    }
    // Covers the exits above that leave a table held without flushing it.
    flushPending();
    return true;
}

// upper_bound finds the first table starting after the chunk, so the table before it holds the
// chunk if it has that many entries. An entry's high bit marks compression before overflowFrom;
// the low 31 bits plus the base give the offset, and the next entry's offset, or dataEnd for the
// last, bounds the stored bytes. For example base 0 with entries 0x80000100 and 0x900 places chunk
// 0, compressed, at 0x100 with 0x800 stored bytes.
Result<FileReadSeekEwf::ChunkPlace> FileReadSeekEwf::chunkPlace(uint64_t chunk) const {
    auto after = std::upper_bound(tables_.begin(), tables_.end(), chunk,
                                  [](uint64_t c, const ChunkTable& t) { return c < t.firstChunk; });
    if (after == tables_.begin()) return corruptError("is listed in no table");
    const ChunkTable& table = *(after - 1);
    const uint64_t k = chunk - table.firstChunk;
    if (k >= table.entries.size()) return corruptError("is listed in no table");
    auto placeOf = [&](uint64_t i, bool& compressed) {
        const uint32_t raw = table.entries[i];
        compressed = i < table.overflowFrom && (raw & 0x80000000u) != 0;
        return table.baseOffset + (i < table.overflowFrom ? (raw & 0x7FFFFFFFu) : raw);
    };
    ChunkPlace place;
    place.segment = table.segment;
    place.offset = placeOf(k, place.compressed);
    bool ignored = false;
    const uint64_t end =
        k + 1 < table.entries.size() ? placeOf(k + 1, ignored) : table.dataEnd;
    // Offsets that do not rise leave the chunk no stored bytes, which is reported as damage.
    if (end <= place.offset)
        return corruptError("has no stored bytes (its offset " + std::to_string(place.offset) +
                            " is not below the next one, " + std::to_string(end) + ")");
    place.storedBytes = end - place.offset;
    return place;
}

// Only the last chunk is shorter: with 100000 media bytes and 32768-byte chunks, chunk 3 starts at
// 98304 and is 1696 bytes. The chunk must start at or before the media's end.
uint64_t FileReadSeekEwf::chunkLength(uint64_t chunk) const {
    const uint64_t start = chunk * chunkBytes_;
    return std::min(chunkBytes_, mediaBytes_ - start);
}

// Reads the chunk's stored bytes into scratch and fills `out` exactly. Uncompressed chunks must
// hold the data plus a 4-byte Adler-32; compressed ones are read up to out + out/8 + 1024 bytes,
// 37888 for a 32768-byte chunk.
Status FileReadSeekEwf::decodeChunk(uint64_t chunk, std::span<uint8_t> out,
                                    std::vector<uint8_t>& scratch) const {
    auto place = chunkPlace(chunk);
    if (!place) return place.error();
    const ChunkPlace& p = place.value();
    const Segment& segment = segments_[p.segment];
    // Deflate grows data by a few bytes per block at worst; far more is damage.
    const uint64_t limit = p.compressed ? out.size() + out.size() / 8 + 1024 : out.size() + 4;
    if (!p.compressed && p.storedBytes < out.size() + 4)
        return corruptError("holds " + std::to_string(p.storedBytes) + " stored bytes, " +
                            std::to_string(out.size() + 4) + " expected");
    // The last chunk of a table is bounded only by dataEnd, which can lie well past its data, so
    // the read is capped at the limit.
    const uint64_t want = std::min(p.storedBytes, limit);
    if (p.offset > segment.length || want > segment.length - p.offset)
        return corruptError("lies past the end of " + segment.path + " (byte " +
                            std::to_string(p.offset + want) + " of " +
                            std::to_string(segment.length) + ")");
    scratch.resize(static_cast<size_t>(want));
    auto got = segment.file.readAt(p.offset, scratch);
    if (!got) return got.error();
    if (got.value() < scratch.size())
        return corruptError("was cut short reading " + segment.path);
    // inflateExactly needs the stream to end exactly at out.size(); bytes after the stream end in
    // scratch are not looked at.
    if (p.compressed) return inflateExactly(scratch, out);
    std::memcpy(out.data(), scratch.data(), out.size());
    if (adler(out) != le32At(scratch, out.size()))
        return corruptError("fails its Adler-32 checksum");
    return {};
}

// On failure the chunk reads as zeros, and only the first failure of each chunk is added to the
// sorted badChunks_ and reported. With 64 sectors per chunk, chunk 2 of 32768 bytes at 512 bytes
// per sector is reported as sectors 128-191.
void FileReadSeekEwf::readChunk(uint64_t chunk, std::span<uint8_t> out,
                                std::vector<uint8_t>& scratch) const {
    auto decoded = decodeChunk(chunk, out, scratch);
    if (decoded) return;
    std::memset(out.data(), 0, out.size());
    const uint64_t perChunk = volume_.sectorsPerChunk;
    const uint64_t first = chunk * perChunk;
    const uint64_t sectors = divideRoundingUp(out.size(), volume_.bytesPerSector);
    {
        std::lock_guard lock(cacheMutex_);
        auto at = std::lower_bound(badChunks_.begin(), badChunks_.end(), chunk);
        if (at != badChunks_.end() && *at == chunk) return;
        badChunks_.insert(at, chunk);
    }
    addReadWarning("EWF chunk " + std::to_string(chunk) + " (sectors " + std::to_string(first) +
                   "-" + std::to_string(first + sectors - 1) + ") " + decoded.error().message +
                   "; read as zeros");
}

// Returned as a copy taken under the lock, since decoding threads may add to the list.
std::vector<uint64_t> FileReadSeekEwf::badChunks() const {
    std::lock_guard lock(cacheMutex_);
    return badChunks_;
}

// The whole range, up to the media's end, is one decoded run; nothing is mapped to an offset in a
// container file.
Result<StoredRun> FileReadSeekEwf::mapRun(uint64_t diskPosition, uint64_t maxLength) const {
    // One decoded run: readDecoded splits it into chunks and decodes them side by side.
    return StoredRun{false, 0, std::min(maxLength, mediaBytes_ - diskPosition), true};
}

// For example with 32768-byte chunks, position 16384 and 65536 bytes: chunk 0 and chunk 2 are cut,
// so they go through the cache, and chunk 1 is decoded straight into out at byte 16384. Errors
// never fail the call: bad chunks become zeros with a warning.
bool FileReadSeekEwf::readDecoded(const StoredRun&, uint64_t diskPosition,
                                  std::span<uint8_t> out) const {
    if (out.empty()) return true;
    const uint64_t firstChunk = diskPosition / chunkBytes_;
    const uint64_t lastChunk = (diskPosition + out.size() - 1) / chunkBytes_;
    // Whole chunks inside out are decoded in place; a chunk cut by either end goes
    // through the cache.
    auto partial = [&](uint64_t chunk) {
        const uint64_t start = chunk * chunkBytes_;
        const uint64_t length = chunkLength(chunk);
        const uint64_t from = std::max(start, diskPosition);
        const uint64_t to = std::min(start + length, diskPosition + out.size());
        std::shared_ptr<const std::vector<uint8_t>> bytes;
        {
            std::lock_guard lock(cacheMutex_);
            for (size_t i = 0; i < cache_.size(); ++i) {
                if (cache_[i].first != chunk) continue;
                bytes = cache_[i].second;
                std::rotate(cache_.begin(), cache_.begin() + i, cache_.begin() + i + 1);
                break;
            }
        }
        if (!bytes) {
            auto decoded = std::make_shared<std::vector<uint8_t>>(length);
            std::vector<uint8_t> scratch;
            readChunk(chunk, *decoded, scratch);
            bytes = decoded;
            std::lock_guard lock(cacheMutex_);
            cache_.insert(cache_.begin(), {chunk, bytes});
            if (cache_.size() > kCachedChunks) cache_.pop_back();
        }
        std::memcpy(out.data() + (from - diskPosition), bytes->data() + (from - start), to - from);
    };
    uint64_t wholeFirst = firstChunk;
    uint64_t wholeLast = lastChunk + 1;  // exclusive
    if (firstChunk * chunkBytes_ < diskPosition) {
        partial(firstChunk);
        ++wholeFirst;
    }
    // When out lies inside one chunk, the first test has already taken it as partial and
    // wholeFirst passed it, so it is not read a second time.
    if (wholeLast > wholeFirst) {
        const uint64_t lastEnd = lastChunk * chunkBytes_ + chunkLength(lastChunk);
        if (lastEnd > diskPosition + out.size()) {
            partial(lastChunk);
            --wholeLast;
        }
    }
    if (wholeLast <= wholeFirst) return true;

    // Workers take chunk numbers from this shared counter; each writes its own part of out and
    // keeps its own scratch, so only readChunk's bad-chunk list needs the lock.
    std::atomic<uint64_t> next{wholeFirst};
    auto work = [&] {
        std::vector<uint8_t> scratch;
        for (uint64_t chunk = next++; chunk < wholeLast; chunk = next++) {
            const uint64_t start = chunk * chunkBytes_ - diskPosition;
            readChunk(chunk, out.subspan(start, chunkLength(chunk)), scratch);
        }
    };
    // One thread per four whole chunks, rounded up, at most 16 and at least 1: ten chunks give 3.
    // The calling thread is one of them, so helpers start from 1.
    unsigned threads = decodeThreads_ != 0 ? decodeThreads_ : std::thread::hardware_concurrency();
    threads = static_cast<unsigned>(std::min<uint64_t>({threads == 0 ? 1 : threads, 16,
                                                       (wholeLast - wholeFirst + 3) / 4}));
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // the others share its part
        }
    }
    work();
    for (auto& helper : helpers) helper.join();
    return true;
}

// Sums up the set for display: the format is guessed from the first segment's section types, the
// header source and its keys. Compressed chunks are counted only before each table's overflowFrom.
// Details left empty are dropped, except "MD5 stored", which shows "none".
ContainerInfo FileReadSeekEwf::info() const {
    ContainerInfo out;
    out.kind = "EWF (E01)";
    out.virtualBytes = mediaBytes_;
    out.blockBytes = chunkBytes_;
    out.blockCount = chunkCount_;
    out.allocatedBlocks = std::min(storedChunks_, chunkCount_);
    auto has = [&](const char* type) {
        return std::find(sectionTypes_.begin(), sectionTypes_.end(), type) != sectionTypes_.end();
    };
    std::string format;
    if (volume_.shortForm) {
        format = "SMART (EWF-S01)";
    } else if (!has("sectors")) {
        format = "EnCase 1";
    } else if (headerSource_ == "header2") {
        const bool base = std::any_of(tables_.begin(), tables_.end(),
                                      [](const ChunkTable& t) { return t.baseOffset != 0; });
        // A header2 text with an "md" key is EnCase 5, or EnCase 6 or later when a table has a
        // non-zero base offset; without "md" it is EnCase 4.
        format = header_.count("md") ? (base ? "EnCase 6 or later" : "EnCase 5") : "EnCase 4";
    } else {
        format = "EnCase 2/3, FTK Imager or linen";
    }
    uint64_t compressed = 0;
    for (const auto& table : tables_)
        for (size_t k = 0; k < table.entries.size() && k < table.overflowFrom; ++k)
            if (table.entries[k] & 0x80000000u) ++compressed;
    // Index 2 has no name, so media type 2 shows as "type 2", like every other unnamed type except
    // 0x10.
    static const char* const kMedia[] = {"removable", "fixed", "", "optical"};
    std::string media = volume_.mediaType < 4 ? kMedia[volume_.mediaType] : "";
    if (volume_.mediaType == 0x10) media = "memory";
    if (media.empty()) media = "type " + std::to_string(volume_.mediaType);
    static const char* const kLevels[] = {"none", "good (fast)", "best"};
    auto value = [&](const char* id) {
        auto found = header_.find(id);
        return found == header_.end() ? std::string() : found->second;
    };
    out.details = {
        {"format", format},
        {"segments", std::to_string(segments_.size())},
        {"bytes per sector", std::to_string(volume_.bytesPerSector)},
        {"compressed chunks", std::to_string(compressed)},
        {"compression", volume_.compressionLevel < 3 ? kLevels[volume_.compressionLevel]
                                                     : std::to_string(volume_.compressionLevel)},
        {"media type", media},
        {"media flags", (volume_.mediaFlags & 2) ? "physical" : "logical"},
        {"case number", value("c")},
        {"evidence number", value("n")},
        {"description", value("a")},
        {"examiner", value("e")},
        {"notes", value("t")},
        {"acquired", dateText(value("m"))},
        {"system date", dateText(value("u"))},
        {"software", value("av")},
        {"platform", value("ov")},
        {"model", value("md")},
        {"serial number", value("sn")},
        {"set identifier", guidText(volume_.setIdentifier)},
        {"MD5 stored", storedMd5_},
        {"SHA-1 stored", storedSha1_},
        {"acquisition errors", std::to_string(acquisitionErrors_.size())}};
    // At most 20 errors are listed, each from its first sector to first + count − 1.
    for (size_t i = 0; i < acquisitionErrors_.size() && i < 20; ++i)
        out.details.emplace_back(
            "acquisition error " + std::to_string(i + 1),
            "sectors " + std::to_string(acquisitionErrors_[i].first) + " to " +
                std::to_string(acquisitionErrors_[i].first + acquisitionErrors_[i].second - 1));
    for (const auto& warning : openWarnings_) out.details.emplace_back("warning", warning);
    // Acquisition values the tool left empty say nothing; a missing hash does.
    std::erase_if(out.details, [](const auto& detail) {
        return detail.second.empty() && detail.first != "MD5 stored";
    });
    for (auto& detail : out.details)
        if (detail.second.empty()) detail.second = "none";
    return out;
}

/*
 * Reads a UDIF disk image, either one file or a first file plus numbered .dmgpart segments, as a
 * flat disk. open checks the 512-byte trailer at the file's end, opens every segment, and takes
 * the block tables from the XML plist or else the resource fork. It turns each table's chunks into
 * runs_: disk byte ranges, sorted and without overlap, each pointing into the data stream formed
 * by the segments' data forks laid end to end. mapRun answers a disk position with zeros, a direct
 * copy from the container, or a run for readDecoded. readDecoded decodes compressed chunks on
 * several threads through readRun and a small cache shared under cacheMutex_. open must run before
 * any read.
 */
#include "disk/file_read_seek_udif.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/byte_reader.h"
#include "common/checked.h"
#include "disk/decompress.h"

using namespace prendle;

namespace prendle {

namespace {

constexpr uint32_t kKolyMagic = 0x6B6F6C79;   // "koly"
constexpr uint32_t kMishMagic = 0x6D697368;   // "mish"
constexpr size_t kTrailerBytes = 512;
// The chunk count is the header's last field, at byte 200. The chunk entries follow right after,
// each of 40 bytes: type, 4 skipped bytes, then four 64-bit fields.
constexpr size_t kTableHeaderBytes = 204;
constexpr size_t kChunkBytes = 40;
// The plist of a large image is a few MiB; a bound keeps a damaged length from a huge read.
constexpr uint64_t kMaxMetadataBytes = 64u * 1024 * 1024;
// hdiutil writes chunks of up to 2048 sectors; a decoded chunk is bounded well above that.
constexpr uint64_t kMaxDecodedChunkBytes = 64u * 1024 * 1024;
// segmentName writes segment numbers as three digits, .002 up to .999.
constexpr uint32_t kMaxSegments = 999;
// Decoded chunks kept for partial reads; readRun puts the newest first and drops the oldest beyond
// this count.
constexpr size_t kCachedChunks = 4;

// Maps the standard base64 alphabet to 0 through 63; any other character, '=' included, gives -1.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Gathers 6 bits per character and emits a byte whenever 8 or more are pending. Four characters
// give three bytes; three characters then '=' give two, with the last 2 bits dropped. Only bits
// below the pending count are read, so older bits pushed out of the 32-bit accum do not matter.
std::vector<uint8_t> base64Decode(std::string_view text) {
    std::vector<uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    uint32_t accum = 0;
    int bits = 0;
    for (char c : text) {
        const int value = base64Value(c);
        if (value < 0) {
            if (c == '=') break;
            continue;  // line breaks and indentation
        }
        accum = (accum << 6) | static_cast<uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(accum >> bits));
        }
    }
    return out;
}

// The text of the first <tag>...</tag> at or after `from`, within `end`.
std::string_view element(std::string_view xml, std::string_view tag, size_t from, size_t end,
                         size_t* after = nullptr) {
    // Matches the exact text "<tag>", so an opening tag with attributes is not found. The opening
    // tag must start before end and the closing tag no later than end, and the text runs to the
    // first closing tag after the opening one. A miss returns a default view, whose data() is
    // null, and leaves *after unchanged.
    std::string open(1, '<');
    open.append(tag).push_back('>');
    std::string close("</");
    close.append(tag).push_back('>');
    size_t start = xml.find(open, from);
    if (start == std::string_view::npos || start >= end) return {};
    start += open.size();
    size_t stop = xml.find(close, start);
    if (stop == std::string_view::npos || stop > end) return {};
    if (after) *after = stop + close.size();
    return xml.substr(start, stop - start);
}

// Names used in info and in decode warnings; unlisted types give "unknown".
const char* typeName(uint32_t type) {
    switch (type) {
        case kUdifZero:
            return "zero";
        case kUdifRaw:
            return "raw";
        case kUdifIgnore:
            return "ignore";
        case kUdifAdc:
            return "ADC";
        case kUdifZlib:
            return "zlib";
        case kUdifBzip2:
            return "bzip2";
        case kUdifLzfse:
            return "LZFSE";
        case kUdifLzma:
            return "LZMA";
    }
    return "unknown";
}

// The five compressed kinds. mapRun joins adjacent runs only of these, and only these are decoded
// by decodeRun.
bool isCompressed(uint32_t type) {
    return type == kUdifAdc || type == kUdifZlib || type == kUdifBzip2 || type == kUdifLzfse ||
           type == kUdifLzma;
}

// Segment 2 of "disk.dmg" is "disk.002.dmgpart". A name without a .dmg or .DMG ending keeps its
// whole text as the stem, and the name ".dmg" alone is not stripped.
std::string segmentName(const std::string& first, uint32_t number) {
    std::string stem = first;
    if (stem.size() > 4 && (stem.compare(stem.size() - 4, 4, ".dmg") == 0 ||
                            stem.compare(stem.size() - 4, 4, ".DMG") == 0))
        stem.resize(stem.size() - 4);
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%03u.dmgpart", number);
    return stem + suffix;
}

}  // namespace

// Reads big-endian fields at fixed offsets: flags at 12; the data fork's running offset, offset
// and length and the resource fork's offset and length as 64-bit values from 16 to 48; segment
// number and count at 56 and 60; checksum type and value at 80 and 88; the plist's offset and
// length at 216 and 224; the variant at 488; and the sector count at 492. A read error is reported
// ahead of a wrong magic.
Result<UdifTrailer> decodeUdifTrailer(std::span<const uint8_t> bytes) {
    ByteReader reader(bytes);
    const uint32_t magic = reader.be32();
    UdifTrailer out;
    out.version = reader.be32();
    reader.seek(12);
    out.flags = reader.be32();
    out.runningDataForkOffset = reader.be64();
    out.dataForkOffset = reader.be64();
    out.dataForkLength = reader.be64();
    out.resourceForkOffset = reader.be64();
    out.resourceForkLength = reader.be64();
    out.segmentNumber = reader.be32();
    out.segmentCount = reader.be32();
    reader.seek(80);
    out.dataChecksumType = reader.be32();
    reader.seek(88);
    out.dataChecksum = reader.be32();
    reader.seek(216);
    out.xmlOffset = reader.be64();
    out.xmlLength = reader.be64();
    reader.seek(488);
    out.imageVariant = reader.be32();
    out.sectorCount = reader.be64();
    if (!reader.ok()) return corruptError("UDIF trailer: " + reader.error());
    if (magic != kKolyMagic) return corruptError("UDIF: no \"koly\" trailer at the end");
    return out;
}

// Reads start sector at 8, sector count at 16 and data offset at 24, checksum type and value at 64
// and 72, and the chunk count at 200. The count is checked against the bytes left before
// reserving: 3 chunks need 120 bytes after the 204-byte header, so a shorter table than 324 bytes
// is refused. Comment chunks are dropped, and a terminator ends the list. The rest keep their
// order, with sectors and offsets relative to the table.
Result<UdifBlockTable> decodeUdifBlockTable(std::span<const uint8_t> bytes) {
    ByteReader reader(bytes);
    const uint32_t magic = reader.be32();
    UdifBlockTable out;
    reader.seek(8);
    out.startSector = reader.be64();
    out.sectorCount = reader.be64();
    out.dataOffset = reader.be64();
    reader.seek(64);
    out.checksumType = reader.be32();
    reader.seek(72);
    out.checksum = reader.be32();
    reader.seek(200);
    const uint32_t count = reader.be32();
    if (!reader.ok()) return corruptError("UDIF block table: " + reader.error());
    if (magic != kMishMagic) return corruptError("UDIF block table without its \"mish\" mark");
    if (uint64_t{count} * kChunkBytes > reader.remaining())
        return corruptError("UDIF block table of " + std::to_string(count) + " chunks in " +
                            std::to_string(bytes.size()) + " bytes");
    out.chunks.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        UdifChunk chunk;
        chunk.type = reader.be32();
        reader.skip(4);
        chunk.startSector = reader.be64();
        chunk.sectorCount = reader.be64();
        chunk.dataOffset = reader.be64();
        chunk.dataLength = reader.be64();
        if (chunk.type == kUdifTerminator) break;
        if (chunk.type == kUdifComment) continue;
        out.chunks.push_back(chunk);
    }
    return out;
}

// Searches the plist text instead of parsing it. After the first "blkx" key, it takes the next
// <array> and the first </array> after the key, and walks each <dict> inside in order. A dict's
// name is the string after its Name key, else after CFName, else empty. A dict without a Data key
// adds nothing.
Result<std::vector<std::pair<std::string, std::vector<uint8_t>>>> udifPlistBlockTables(
    std::string_view xml) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    const size_t key = xml.find("<key>blkx</key>");
    if (key == std::string_view::npos) return corruptError("UDIF plist has no \"blkx\" key");
    size_t arrayStart = xml.find("<array>", key);
    size_t arrayEnd = xml.find("</array>", key);
    if (arrayStart == std::string_view::npos || arrayEnd == std::string_view::npos ||
        arrayEnd < arrayStart)
        return corruptError("UDIF plist: the \"blkx\" array is not closed");
    size_t at = arrayStart;
    while (true) {
        size_t dictEnd = 0;
        std::string_view dict = element(xml, "dict", at, arrayEnd, &dictEnd);
        // A null view means no further dict starts before the array's end; at then moves past each
        // dict found.
        if (dict.data() == nullptr || dictEnd == 0) break;
        std::string name;
        // Name, else CFName: the value after the key.
        for (const char* nameKey : {"<key>Name</key>", "<key>CFName</key>"}) {
            size_t k = dict.find(nameKey);
            if (k == std::string_view::npos) continue;
            std::string_view value = element(dict, "string", k, dict.size());
            name.assign(value.begin(), value.end());
            break;
        }
        size_t dataKey = dict.find("<key>Data</key>");
        if (dataKey != std::string_view::npos) {
            std::string_view data = element(dict, "data", dataKey, dict.size());
            out.emplace_back(name, base64Decode(data));
        }
        at = dictEnd;
    }
    return out;
}

// Reads the tables from a resource fork. Its header holds data offset, map offset, data length and
// map length as 32-bit values. In the map, byte 24 gives the offsets of the type list and the name
// list. The type list starts with its count minus one, followed by 8-byte entries of type, count
// minus one, and a reference-list offset relative to the type list. Each 12-byte reference holds
// an ID, a name offset, and a 24-bit data offset below one attribute byte. The data there is a
// 32-bit length followed by the resource's bytes.
Result<std::vector<std::pair<std::string, std::vector<uint8_t>>>> udifResourceBlockTables(
    std::span<const uint8_t> fork) {
    ByteReader header(fork);
    const uint64_t dataOffset = header.be32();
    const uint64_t mapOffset = header.be32();
    const uint64_t dataLength = header.be32();
    const uint64_t mapLength = header.be32();
    // The bounds are compared by subtracting from fork.size(), so no sum can overflow; a map of
    // under 30 bytes is refused.
    if (!header.ok() || dataOffset > fork.size() || dataLength > fork.size() - dataOffset ||
        mapOffset > fork.size() || mapLength > fork.size() - mapOffset || mapLength < 30)
        return corruptError("UDIF resource fork: its data and map lie outside it");
    std::span<const uint8_t> data = fork.subspan(dataOffset, dataLength);
    std::span<const uint8_t> map = fork.subspan(mapOffset, mapLength);
    ByteReader reader(map);
    reader.seek(24);
    const uint16_t typesOffset = reader.be16();
    const uint16_t namesOffset = reader.be16();
    reader.seek(typesOffset);
    const uint32_t typeCount = uint32_t{reader.be16()} + 1;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    // Types other than blkx are passed over without reading their references. A short read in the
    // type list stops the loop and is reported after it.
    for (uint32_t t = 0; t < typeCount && reader.ok(); ++t) {
        const uint32_t type = reader.be32();
        const uint32_t count = uint32_t{reader.be16()} + 1;
        const uint16_t listOffset = reader.be16();
        if (type != 0x626C6B78) continue;  // "blkx"
        ByteReader list(map);
        list.seek(size_t{typesOffset} + listOffset);
        for (uint32_t i = 0; i < count && list.ok(); ++i) {
            list.skip(2);  // identifier
            const uint16_t nameOffset = list.be16();
            const uint32_t attributesAndOffset = list.be32();
            list.skip(4);
            const uint64_t at = attributesAndOffset & 0x00FFFFFF;
            // A short read in the list, or data starting within 4 bytes of the data's end, ends
            // this type's list but keeps the resources found so far. A length running past the
            // data fails the whole fork.
            if (!list.ok() || at + 4 > data.size()) break;
            ByteReader entry(data.subspan(at));
            const uint32_t length = entry.be32();
            if (length > entry.remaining())
                return corruptError("UDIF resource " + std::to_string(i) +
                                    " runs past the resource data");
            auto bytes = entry.bytes(length);
            // The resource's name, a Pascal string in the map's name list (none: 0xFFFF).
            std::string name;
            if (nameOffset != 0xFFFF) {
                ByteReader names(map);
                names.seek(size_t{namesOffset} + nameOffset);
                const uint8_t nameLength = names.u8();
                auto text = names.bytes(nameLength);
                // Bytes outside printable ASCII become '?', and a name that cannot be read stays
                // empty.
                if (names.ok())
                    for (uint8_t c : text) name += c >= 0x20 && c < 0x7F ? char(c) : '?';
            }
            out.emplace_back(std::move(name), std::vector<uint8_t>(bytes.begin(), bytes.end()));
        }
    }
    if (!reader.ok()) return corruptError("UDIF resource map: " + reader.error());
    return out;
}

}  // namespace prendle

// Clears every result of an earlier open, including the cache under its lock, before the container
// is opened, so a failed open leaves no stale runs. An allocation failure while openImage builds
// the tables becomes a failed open.
bool FileReadSeekUdif::open(const std::string& fileName) {
    segments_.clear();
    runs_.clear();
    tableNames_.clear();
    warnings_.clear();
    diskBytes_ = 0;
    {
        std::lock_guard lock(cacheMutex_);
        cache_.clear();
    }
    if (!openContainer(fileName)) return false;
    try {
        return openImage(fileName);
    } catch (const std::bad_alloc&) {
        return failOpen(corruptError(fileName + ": the UDIF block tables do not fit in memory"));
    }
}

bool FileReadSeekUdif::openImage(const std::string& fileName) {
    std::array<uint8_t, 8> head{};
    auto headGot = container_.readAt(0, head);
    // Encrypted images are refused at three checks before any table is read: a mark at the start
    // of the file, a mark in its last 8 bytes, and a trailer flag.
    if (headGot && headGot.value() == 8 && std::memcmp(head.data(), "encrcdsa", 8) == 0)
        return failOpen(unsupportedError("UDIF: the image is encrypted"),
                        "Encrypted disk images are not supported");
    if (containerLength < kTrailerBytes)
        return failOpen(corruptError("UDIF: the file is shorter than its trailer"));
    std::array<uint8_t, kTrailerBytes> tail{};
    auto got = container_.readAt(containerLength - kTrailerBytes, tail);
    if (!got) return failOpen(got.error());
    if (std::memcmp(tail.data() + kTrailerBytes - 8, "cdsaencr", 8) == 0)
        return failOpen(unsupportedError("UDIF: the image is encrypted"),
                        "Encrypted disk images are not supported");
    auto trailer = decodeUdifTrailer(tail);
    if (!trailer) return failOpen(trailer.error());
    trailer_ = trailer.value();
    if (trailer_.flags & 8)
        return failOpen(unsupportedError("UDIF: the image is marked encrypted"),
                        "Encrypted disk images are not supported");

    // The data forks of all segments form one stream; each trailer says where its fork lies.
    const uint32_t count = std::max<uint32_t>(1, trailer_.segmentCount);
    // A segment count of 0 is treated as one segment.
    if (count > kMaxSegments)
        return failOpen(corruptError("UDIF: " + std::to_string(count) + " segments"));
    // Segment 1 is the chosen file and uses the trailer already read. Each later segment is named
    // by segmentName and must hold its own trailer, whose segment number is 0 or its position.
    // Each trailer gives where that segment's fork lies in its file and where it begins in the
    // combined stream; readStream relies on both.
    for (uint32_t number = 1; number <= count; ++number) {
        Segment segment;
        UdifTrailer own = trailer_;
        if (number == 1) {
            segment.path = fileName;
            auto file = FileHandle::openRead(fileName);
            if (!file) return failOpen(file.error());
            segment.file = std::move(file.value());
        } else {
            segment.path = segmentName(fileName, number);
            auto file = FileHandle::openRead(segment.path);
            if (!file)
                return failOpen(ioError("UDIF segment " + segment.path + " is missing"),
                                "The disk image segment " + segment.path + " is missing");
            segment.file = std::move(file.value());
            auto length = segment.file.size();
            std::array<uint8_t, kTrailerBytes> bytes{};
            // A segment whose size cannot be taken, or that is too short for a trailer, gets a
            // zero-byte read and is reported as having no trailer.
            auto read = length && length.value() >= kTrailerBytes
                            ? segment.file.readAt(length.value() - kTrailerBytes, bytes)
                            : Result<size_t>(size_t{0});
            auto decoded = read && read.value() == kTrailerBytes
                               ? decodeUdifTrailer(bytes)
                               : Result<UdifTrailer>(corruptError("no trailer"));
            if (!decoded)
                return failOpen(corruptError("UDIF segment " + segment.path + ": " +
                                             decoded.error().message));
            own = decoded.value();
            if (own.segmentNumber != 0 && own.segmentNumber != number)
                return failOpen(corruptError("UDIF segment " + segment.path + " says it is " +
                                             "segment " + std::to_string(own.segmentNumber)));
        }
        segment.streamStart = own.runningDataForkOffset;
        segment.dataForkOffset = own.dataForkOffset;
        segment.dataForkLength = own.dataForkLength;
        segments_.push_back(std::move(segment));
    }

    // Block tables: the XML plist when there is one, else the resource fork.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> tables;
    // Metadata is read from the first file only. Bounds are checked by subtraction so offset +
    // length cannot wrap, and an oversized length is refused before the buffer is allocated.
    auto readMetadata = [&](uint64_t offset, uint64_t length) -> Result<std::vector<uint8_t>> {
        if (length > kMaxMetadataBytes || offset > containerLength ||
            length > containerLength - offset)
            return corruptError("UDIF metadata at byte " + std::to_string(offset) + " of " +
                                std::to_string(length) + " bytes lies outside the file");
        std::vector<uint8_t> bytes(static_cast<size_t>(length));
        auto read = container_.readAt(offset, bytes);
        if (!read) return read.error();
        if (read.value() < bytes.size()) return corruptError("UDIF metadata is cut off");
        return bytes;
    };
    // The plist is used whenever the trailer gives its length; the resource fork is used only when
    // it does not.
    if (trailer_.xmlLength != 0) {
        auto xml = readMetadata(trailer_.xmlOffset, trailer_.xmlLength);
        if (!xml) return failOpen(xml.error(), "The disk image's block table is damaged");
        auto found = udifPlistBlockTables(std::string_view(
            reinterpret_cast<const char*>(xml.value().data()), xml.value().size()));
        if (!found) return failOpen(found.error(), "The disk image's block table is damaged");
        tables = std::move(found.value());
    } else if (trailer_.resourceForkLength != 0) {
        auto fork = readMetadata(trailer_.resourceForkOffset, trailer_.resourceForkLength);
        if (!fork) return failOpen(fork.error(), "The disk image's block table is damaged");
        auto found = udifResourceBlockTables(fork.value());
        if (!found) return failOpen(found.error(), "The disk image's block table is damaged");
        tables = std::move(found.value());
    } else {
        return failOpen(corruptError("UDIF: the trailer names neither a plist nor a resource fork"));
    }
    if (tables.empty()) return failOpen(corruptError("UDIF: no block tables"));

    // An overflowing product gives 0, and the tables' end then becomes the disk size below.
    diskBytes_ = checkedMul(trailer_.sectorCount, kSectorBytes).value_or(0);
    // Where the tables say the disk ends: each table's own sector count (its chunks' end
    // where it gives none).
    uint64_t tablesEnd = 0;
    for (auto& [name, tableBytes] : tables) {
        auto table = decodeUdifBlockTable(tableBytes);
        if (!table)
            return failOpen(corruptError("UDIF block table \"" + name + "\": " +
                                         table.error().message),
                            "The disk image's block table is damaged");
        // The name prefers the plist or resource map name, then the table's own, then its 1-based
        // position: an unnamed third table shows as "3".
        tableNames_.push_back(!name.empty()               ? name
                              : !table.value().name.empty() ? table.value().name
                                                            : std::to_string(tableNames_.size() + 1));
        // A table with start sector 64 and 100 sectors moves tablesEnd to byte (64 + 100) times
        // the sector size.
        uint64_t tableSectors = table.value().sectorCount;
        if (tableSectors == 0)
            for (const UdifChunk& chunk : table.value().chunks)
                if (auto chunkEnd = checkedAdd(chunk.startSector, chunk.sectorCount))
                    tableSectors = std::max(tableSectors, *chunkEnd);
        if (auto tableEnd = checkedAdd(table.value().startSector, tableSectors)) {
            if (auto bytes = checkedMul(*tableEnd, kSectorBytes))
                tablesEnd = std::max(tablesEnd, *bytes);
        }
        // A chunk's disk place is the table's start sector plus its own, and its stream place is
        // the table's data offset plus its own. Any overflow in these fails the open, and chunks
        // of zero sectors are dropped.
        for (const UdifChunk& chunk : table.value().chunks) {
            auto start = checkedAdd(table.value().startSector, chunk.startSector);
            auto startBytes = start ? checkedMul(*start, kSectorBytes) : std::nullopt;
            auto bytes = checkedMul(chunk.sectorCount, kSectorBytes);
            auto stream = checkedAdd(table.value().dataOffset, chunk.dataOffset);
            if (!startBytes || !bytes || !stream || !checkedAdd(*startBytes, *bytes) ||
                !checkedAdd(*stream, chunk.dataLength))
                return failOpen(corruptError("UDIF block table \"" + name +
                                             "\": a chunk's place overflows"));
            if (*bytes == 0) continue;
            // A chunk reaching past its own table's sectors is damaged: what lies beyond
            // belongs to no table, so it is cut there rather than growing the disk.
            const UdifBlockTable& own = table.value();
            // In a table of 100 sectors, a chunk at sector 90 of 20 sectors keeps 10, and one at
            // sector 100 or later is dropped. The warning gives the absolute sector.
            if (own.sectorCount != 0 && chunk.startSector + chunk.sectorCount > own.sectorCount) {
                warnings_.push_back("block table \"" + tableNames_.back() +
                                    "\": a chunk at sector " + std::to_string(*start) +
                                    " runs past the table's " + std::to_string(own.sectorCount) +
                                    " sectors; cut there");
                if (chunk.startSector >= own.sectorCount) continue;
                *bytes = (own.sectorCount - chunk.startSector) * kSectorBytes;
            }
            const bool known = chunk.type == kUdifZero || chunk.type == kUdifRaw ||
                               chunk.type == kUdifIgnore || isCompressed(chunk.type);
            // An unknown chunk type fails the whole open instead of being read as zeros.
            if (!known)
                return failOpen(unsupportedError("UDIF chunk type 0x" + [&] {
                    char text[16];
                    std::snprintf(text, sizeof text, "%08x", chunk.type);
                    return std::string(text);
                }() + " at sector " + std::to_string(*start)),
                                "The disk image uses a chunk kind this program does not know");
            // readRun holds a compressed chunk's whole decoded size in memory, so that size is
            // bounded here.
            if (isCompressed(chunk.type) && *bytes > kMaxDecodedChunkBytes)
                return failOpen(corruptError("UDIF compressed chunk of " +
                                             std::to_string(*bytes) + " bytes at sector " +
                                             std::to_string(*start)));
            // The fields are disk start and length in bytes, chunk type, and the chunk's offset
            // and length in the combined stream.
            runs_.push_back({*startBytes, *bytes, chunk.type, *stream, chunk.dataLength});
        }
    }
    // Sorting by disk start lets mapRun search by bisection and lets the loop below meet overlaps
    // only between neighbours.
    std::sort(runs_.begin(), runs_.end(),
              [](const Run& a, const Run& b) { return a.diskStart < b.diskStart; });
    uint64_t end = 0;
    for (size_t i = 0; i < runs_.size(); ++i) {
        // end is where the last kept run stops. An overlapping raw or compressed run, or one
        // wholly covered, is dropped. A zero or ignore run is trimmed at its front: after a run
        // ending at byte 8192, a zero run at 4096 of 8192 bytes becomes 8192 to 12288. i-- makes
        // the next pass look at the run that moved into slot i.
        if (runs_[i].diskStart < end) {
            // Two chunks claim the same sectors: the later one is cut to what follows.
            const uint64_t overlap = end - runs_[i].diskStart;
            warnings_.push_back("chunks overlap at sector " +
                                std::to_string(runs_[i].diskStart / kSectorBytes));
            if (overlap >= runs_[i].diskBytes || isCompressed(runs_[i].type) ||
                runs_[i].type == kUdifRaw) {
                runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(i--));
                continue;
            }
            runs_[i].diskStart += overlap;
            runs_[i].diskBytes -= overlap;
        }
        end = runs_[i].diskStart + runs_[i].diskBytes;
    }
    // The trailer and the tables' own counts each give the disk's end; a sound image has
    // them agree. Where they do not, the smaller is taken, so that one damaged count cannot
    // make a disk of terabytes of zeros; chunks past it are cut.
    if (diskBytes_ == 0) {
        // With no usable trailer count, the tables alone decide the disk size.
        diskBytes_ = tablesEnd;
    } else if (tablesEnd != 0 && tablesEnd != diskBytes_) {
        warnings_.push_back("the trailer gives " + std::to_string(trailer_.sectorCount) +
                            " sectors, the block tables " + std::to_string(tablesEnd / kSectorBytes) +
                            "; the disk ends at the smaller");
        diskBytes_ = std::min(diskBytes_, tablesEnd);
    }
    // After the overlap pass, runs are in order and disjoint, so end is the furthest run end. Runs
    // starting at or past the disk's end are dropped, and the last one left is trimmed. With a
    // trailer of 1000 sectors and tables of 1200, a run over sectors 990 to 1100 keeps 10.
    if (end > diskBytes_) {
        while (!runs_.empty() && runs_.back().diskStart >= diskBytes_) runs_.pop_back();
        if (!runs_.empty())
            runs_.back().diskBytes =
                std::min(runs_.back().diskBytes, diskBytes_ - runs_.back().diskStart);
    }
    for (const auto& warning : warnings_) addReadWarning("UDIF: " + warning);
    setMappedBytes(diskBytes_);
    setTotalSectors(diskBytes_ / kSectorBytes);
    return true;
}

// Each pass finds the segment whose fork holds the current stream byte, taking the last match in
// order, and reads as much as that fork has left. With forks of 1000 bytes at stream offsets 0 and
// 1000, a 200-byte read at 900 takes 100 bytes from the first fork at its byte 900 and 100 from
// the second at byte 0. A byte in no fork, a read error or a short read returns false with the
// error recorded.
bool FileReadSeekUdif::readStream(uint64_t offset, std::span<uint8_t> out) const {
    size_t done = 0;
    while (done < out.size()) {
        const uint64_t at = offset + done;
        const Segment* segment = nullptr;
        for (const auto& s : segments_)
            if (at >= s.streamStart && at - s.streamStart < s.dataForkLength) segment = &s;
        if (!segment) {
            recordError(corruptError("UDIF data stream byte " + std::to_string(at) +
                                     " lies in no segment's data fork"));
            return false;
        }
        const uint64_t within = at - segment->streamStart;
        const size_t length =
            static_cast<size_t>(std::min<uint64_t>(out.size() - done, segment->dataForkLength - within));
        auto got = segment->file.readAt(segment->dataForkOffset + within, out.subspan(done, length));
        if (!got) {
            recordError(got.error());
            return false;
        }
        if (got.value() < length) {
            recordError(corruptError("UDIF segment " + segment->path + " is cut off at byte " +
                                     std::to_string(segment->dataForkOffset + within + got.value())));
            return false;
        }
        done += length;
    }
    return true;
}

// out is exactly the chunk's decoded size, and producing fewer bytes is an error. zlib chunks use
// the default ZlibWhole. Error texts start mid-sentence because readRun appends them after the
// chunk's description.
Status FileReadSeekUdif::decodeRun(size_t index, std::span<uint8_t> out) const {
    const Run& run = runs_[index];
    if (run.streamLength > kMaxDecodedChunkBytes)
        return corruptError("holds " + std::to_string(run.streamLength) + " compressed bytes");
    std::vector<uint8_t> in(static_cast<size_t>(run.streamLength));
    if (!readStream(run.streamOffset, in)) return corruptError(lastError());
    // A chunk's size is known: its stream must end there, its checksum checked.
    Compression method = Compression::ZlibWhole;
    switch (run.type) {
        case kUdifAdc:
            method = Compression::Adc;
            break;
        case kUdifBzip2:
            method = Compression::Bzip2;
            break;
        case kUdifLzfse:
            method = Compression::Lzfse;
            break;
        case kUdifLzma:
            method = Compression::Lzma;
            break;
        default:
            break;
    }
    auto produced = decompressInto(method, in, out);
    if (!produced) return produced.error();
    if (produced.value() < out.size())
        return corruptError("gives " + std::to_string(produced.value()) + " of its " +
                            std::to_string(out.size()) + " bytes");
    return {};
}

// Fills out with the run's bytes from `from` (bytes into the run) on.
void FileReadSeekUdif::readRun(size_t index, uint64_t from, std::span<uint8_t> out) const {
    // A read of the whole run decodes straight into out and neither uses nor fills the cache. A
    // partial read looks in the cache; on a miss it decodes the whole run into scratch, copies the
    // part asked for, and puts the decoded run first in the cache. The lock is not held while
    // decoding, so threads decode different runs at once.
    const Run& run = runs_[index];
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    const bool whole = from == 0 && out.size() == run.diskBytes;
    if (!whole) {
        std::lock_guard lock(cacheMutex_);
        for (size_t i = 0; i < cache_.size(); ++i)
            if (cache_[i].first == index) bytes = cache_[i].second;
    }
    if (bytes) {
        std::memcpy(out.data(), bytes->data() + from, out.size());
        return;
    }
    std::vector<uint8_t> scratch;
    std::span<uint8_t> target = out;
    if (!whole) {
        scratch.resize(static_cast<size_t>(run.diskBytes));
        target = scratch;
    }
    auto decoded = decodeRun(index, target);
    // A run covering sectors 8 through 15 is named "8-15" in the warning. In a partial read, the
    // zeros are then cached like decoded bytes.
    if (!decoded) {
        std::memset(target.data(), 0, target.size());
        addReadWarning("UDIF " + std::string(typeName(run.type)) + " chunk at sectors " +
                       std::to_string(run.diskStart / kSectorBytes) + "-" +
                       std::to_string((run.diskStart + run.diskBytes) / kSectorBytes - 1) + " " +
                       decoded.error().message + "; read as zeros");
    }
    if (!whole) {
        std::memcpy(out.data(), scratch.data() + from, out.size());
        auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(scratch));
        std::lock_guard lock(cacheMutex_);
        cache_.insert(cache_.begin(), {index, shared});
        if (cache_.size() > kCachedChunks) cache_.pop_back();
    }
}

// Finds the last run starting at or before diskPosition. A position in no run reads as zeros up to
// the next run or the disk's end, and zero and ignore runs read as zeros too. A raw run in a
// one-segment image, with its bytes inside both the stored chunk and the fork, is copied from the
// container at fork offset plus stream offset. Everything else goes to readDecoded with the run's
// index in the second field.
Result<StoredRun> FileReadSeekUdif::mapRun(uint64_t diskPosition, uint64_t maxLength) const {
    auto after = std::upper_bound(runs_.begin(), runs_.end(), diskPosition,
                                  [](uint64_t p, const Run& r) { return p < r.diskStart; });
    if (after == runs_.begin() || diskPosition >= (after - 1)->diskStart + (after - 1)->diskBytes) {
        // Sectors no chunk describes read as zeros.
        const uint64_t next = after == runs_.end() ? mappedBytes() : after->diskStart;
        return StoredRun{false, 0, std::min(maxLength, next - diskPosition)};
    }
    const auto index = static_cast<size_t>(after - runs_.begin() - 1);
    const Run& run = runs_[index];
    const uint64_t within = diskPosition - run.diskStart;
    uint64_t length = std::min(maxLength, run.diskBytes - within);
    if (run.type == kUdifZero || run.type == kUdifIgnore) return StoredRun{false, 0, length};
    if (run.type == kUdifRaw && segments_.size() == 1 && within + length <= run.streamLength &&
        run.streamOffset + run.streamLength <= segments_[0].dataForkLength)
        return StoredRun{true, segments_[0].dataForkOffset + run.streamOffset + within, length};
    // Compressed chunks that follow one another go as one run, decoded side by side.
    for (size_t next = index + 1; length < maxLength && next < runs_.size(); ++next) {
        const Run& r = runs_[next];
        if (!isCompressed(r.type) || r.diskStart != runs_[next - 1].diskStart +
                                                         runs_[next - 1].diskBytes)
            break;
        if (!isCompressed(run.type)) break;
        length = std::min(maxLength, length + r.diskBytes);
    }
    return StoredRun{false, index, length, true};
}

bool FileReadSeekUdif::readDecoded(const StoredRun& stored, uint64_t diskPosition,
                                   std::span<uint8_t> out) const {
    const size_t first = static_cast<size_t>(stored.fileOffset);
    const Run& firstRun = runs_[first];
    // Raw runs reach here when there are several segments or the bytes lie past the stored length
    // or the fork. The part within the stored length comes through readStream and the rest is
    // zeros: a raw run of 8 sectors stored in 4 sectors' bytes reads its last 4 as zeros.
    if (firstRun.type == kUdifRaw) {
        // A stored chunk whose bytes cross segments, or lie past the data fork.
        const uint64_t within = diskPosition - firstRun.diskStart;
        const uint64_t inside = within < firstRun.streamLength
                                    ? std::min<uint64_t>(out.size(), firstRun.streamLength - within)
                                    : 0;
        std::memset(out.data() + inside, 0, out.size() - inside);
        return inside == 0 ||
               readStream(firstRun.streamOffset + within, out.first(static_cast<size_t>(inside)));
    }
    // The runs this read covers, each with its part of out.
    struct Piece {
        size_t run;
        uint64_t from;
        std::span<uint8_t> out;
    };
    std::vector<Piece> pieces;
    // Splits out into one piece per run it crosses; this relies on out lying within the runs
    // mapRun joined.
    for (size_t index = first, done = 0; done < out.size(); ++index) {
        const Run& run = runs_[index];
        const uint64_t from = diskPosition + done - run.diskStart;
        const size_t length =
            static_cast<size_t>(std::min<uint64_t>(out.size() - done, run.diskBytes - from));
        pieces.push_back({index, from, out.subspan(done, length)});
        done += length;
    }
    // Each thread takes the next piece by incrementing next, so each piece is read once and only
    // into its own part of out.
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next++; i < pieces.size(); i = next++)
            readRun(pieces[i].run, pieces[i].from, pieces[i].out);
    };
    // The thread count is decodeThreads_, else the hardware's, and is at least 1, at most 16, and
    // at most half the pieces rounded up. 3 pieces give 2 threads; 1 or 2 pieces give 1, the
    // caller alone.
    unsigned threads = decodeThreads_ != 0 ? decodeThreads_ : std::thread::hardware_concurrency();
    threads = static_cast<unsigned>(
        std::min<size_t>({threads == 0 ? 1 : threads, 16, (pieces.size() + 1) / 2}));
    std::vector<std::thread> helpers;
    // A helper that fails to start leaves its share to the others; the caller always runs work, so
    // every piece is read even with no helpers.
    for (unsigned t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    for (auto& helper : helpers) helper.join();
    // Decode failures were turned into zeros and warnings inside readRun, so the read reports
    // success.
    return true;
}

// The kind lists the compression methods present, in a fixed order. allocatedBlocks counts all
// runs but zero and ignore ones.
ContainerInfo FileReadSeekUdif::info() const {
    ContainerInfo out;
    std::map<std::string, uint64_t> kinds;
    for (const Run& run : runs_) kinds[typeName(run.type)] += 1;
    std::string compression;
    for (const char* name : {"ADC", "zlib", "bzip2", "LZFSE", "LZMA"})
        if (kinds.count(name)) compression += (compression.empty() ? "" : ", ") + std::string(name);
    out.kind = compression.empty() ? "UDIF (uncompressed)" : "UDIF (" + compression + ")";
    out.virtualBytes = diskBytes_;
    out.blockCount = runs_.size();
    uint64_t stored = 0;
    for (const Run& run : runs_)
        if (run.type != kUdifZero && run.type != kUdifIgnore) ++stored;
    out.allocatedBlocks = stored;
    std::string chunkKinds;
    for (const auto& [name, count] : kinds)
        chunkKinds += (chunkKinds.empty() ? "" : ", ") + name + " " + std::to_string(count);
    std::string names;
    for (const auto& name : tableNames_) names += (names.empty() ? "" : "; ") + name;
    out.details = {{"version", std::to_string(trailer_.version)},
                   {"segments", std::to_string(segments_.size())},
                   {"chunks", chunkKinds},
                   {"block tables", names},
                   {"metadata", trailer_.xmlLength != 0 ? "XML plist" : "resource fork"},
                   {"image variant", trailer_.imageVariant == 2 ? "partition" : "device"}};
    for (const auto& warning : warnings_) out.details.emplace_back("warning", warning);
    return out;
}
